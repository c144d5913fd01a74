#include "activity/day_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"

namespace velmora::activity {

DayReader::DayReader(int fd, std::uint64_t size, std::string path)
    : fd_(fd), remaining_(size), path_(std::move(path)) {}

DayReader::DayReader(DayReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      remaining_(std::exchange(other.remaining_, 0)),
      path_(std::move(other.path_)) {}

DayReader& DayReader::operator=(DayReader&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    remaining_ = std::exchange(other.remaining_, 0);
    path_ = std::move(other.path_);
  }
  return *this;
}

DayReader::~DayReader() { Close(); }

void DayReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  remaining_ = 0;
}

Result<std::size_t> DayReader::Read(std::span<char> buf) {
  if (fd_ < 0 || remaining_ == 0 || buf.empty()) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::SystemError("read", path_, errno));
    }
    // A file cut shorter than the snapshot simply ends early.
    if (n == 0) remaining_ = 0;
    remaining_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

namespace {

// Applies the keeping rule to one line; false when the line is to be skipped.
bool keep(std::string_view line, Entry& out) {
  auto e = DecodeEntry(line);
  if (!e) return false;
  if (isOperationalEvent(e->Event)) {
    e->Moderation.reset();
  } else if (e->Event != kEventFlaggedChat || !e->Moderation) {
    return false;
  }
  out = std::move(*e);
  return true;
}

}  // namespace

Status scanEntries(DayReader& reader, const std::function<Status(Entry&)>& visit) {
  std::string buf(kInitialReadBuffer, '\0');
  std::size_t start = 0;  // first byte not yet consumed
  std::size_t end = 0;    // end of the bytes read
  bool atEnd = false;
  // Inside a line longer than kMaxLineBytes: its bytes are thrown away up to its line feed,
  // and the records after it are read as usual.
  bool skipping = false;
  auto handle = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Entry e;
    if (!keep(line, e)) return {};
    return visit(e);
  };
  for (;;) {
    const std::string_view data(buf.data() + start, end - start);
    if (const std::size_t nl = data.find('\n'); nl != std::string_view::npos) {
      start += nl + 1;
      if (std::exchange(skipping, false)) continue;
      if (auto st = handle(data.substr(0, nl)); !st) return st;
      continue;
    }
    if (atEnd) {
      if (!data.empty() && !skipping) return handle(data);
      return {};
    }
    // Need more bytes: move the partial line to the front, grow the buffer if it is full.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxLineBytes) {
        skipping = true;
        end = 0;
      } else {
        buf.resize(std::min(buf.size() * 2, kMaxLineBytes));
      }
    }
    auto n = reader.Read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) atEnd = true;
    end += *n;
  }
}

}  // namespace velmora::activity
