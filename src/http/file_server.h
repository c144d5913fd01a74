#pragma once
// Serving file content with the ordinary web rules: content type from the file name,
// validators (ETag for embedded files, Last-Modified for files on disk), conditional
// requests (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range) and
// single byte ranges. Several ranges in one request are answered with the whole content.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/embedded_tree.h"
#include "base/error.h"
#include "http/message.h"

namespace velmora::http {

// Content type by extension ("" when unknown).
std::string_view ContentTypeByName(std::string_view name);

struct ContentSource {
  std::uint64_t size = 0;
  std::string etag;  // quoted, or empty
  // Whole seconds: a file may carry any date, and a nanosecond clock ends in 2262.
  std::optional<std::chrono::sys_seconds> modified;
  // Produces the body for [offset, offset + length).
  std::function<Body(std::uint64_t offset, std::uint64_t length)> slice;
  // The first bytes, for guessing the type of a file without a known extension.
  std::function<std::string(std::size_t max)> head;
};

void ServeContent(const Request& req, Response& resp, std::string_view name, const ContentSource& src);

void ServeEmbeddedFile(const Request& req, Response& resp, const EmbeddedFile& file);

// A regular file opened below a directory: names that would leave the directory (by "..",
// absolute paths or symbolic links pointing outside) are refused by the kernel
// (openat2 RESOLVE_BENEATH).
struct OpenedFile {
  FileSlice whole;  // fd, offset 0, length = size
  bool directory = false;
  std::chrono::sys_seconds modified;
};
Result<OpenedFile> OpenBeneath(const std::string& root, std::string_view relativeName);

void ServeOpenedFile(const Request& req, Response& resp, std::string_view name, const OpenedFile& file);

// "Mon, 02 Jan 2006 15:04:05 GMT"; years 0000 to 9999 (others have no such form).
std::string FormatHTTPDate(std::chrono::sys_seconds t);
// Any date of that form, in whole seconds (a client's "31 Dec 9999" included).
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s);

}  // namespace velmora::http
