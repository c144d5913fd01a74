#pragma once
// Reading one day file: a reader over a snapshot of its bytes and the line scanner that
// decodes the records in it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "activity/entry.h"
#include "base/error.h"

namespace velmora::activity {

// The longest line the scan decodes, its line feed included; a longer one is skipped.
inline constexpr std::size_t kMaxLineBytes = 524288;
inline constexpr std::size_t kInitialReadBuffer = 65536;

// Reads a day file up to the size it had when it was opened, so that records appended
// later are not part of what is read. A default-constructed reader is empty (no file).
// Owns the file descriptor; closing it (or destroying the reader) closes the file.
class DayReader {
 public:
  DayReader() = default;
  DayReader(int fd, std::uint64_t size, std::string path);
  DayReader(DayReader&& other) noexcept;
  DayReader& operator=(DayReader&& other) noexcept;
  DayReader(const DayReader&) = delete;
  DayReader& operator=(const DayReader&) = delete;
  ~DayReader();

  // Up to buf.size() bytes; 0 at the end of the snapshot.
  Result<std::size_t> Read(std::span<char> buf);
  // The bytes still to read.
  std::uint64_t Remaining() const { return remaining_; }
  void Close();

 private:
  int fd_ = -1;
  std::uint64_t remaining_ = 0;
  std::string path_;
};

// Decodes the records of a day and hands each one to `visit`, in file order: operational
// events (without any moderation value) and "flagged_chat" records that carry one. Other
// lines are skipped, lines longer than kMaxLineBytes among them: one such line must not
// hide the rest of the day. An error from `visit` stops the scan and is returned; so does
// a read error, after the records before it.
Status scanEntries(DayReader& reader, const std::function<Status(Entry&)>& visit);

}  // namespace velmora::activity
