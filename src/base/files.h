#pragma once
// File helpers. Errors read like "open config.yaml: no such file or directory".
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::files {

// "op path: strerror(errno)" for the current errno.
Error SystemError(std::string_view op, std::string_view path, int err);

// Reads a whole regular file; refuses files larger than maxBytes.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = std::size_t(1) << 30);

// Replaces targetPath so that readers see either the old or the complete new content: a
// temporary ".tmp-<name>-<hex>" file in the same directory, written, chmod'ed, synced to
// the disk, closed, then renamed over the target (and the directory synced). Any failure
// removes the temporary file and leaves the old file untouched. A symbolic link at
// targetPath is followed: the file it names is replaced and the link stays.
// Callers that write the same file serialise themselves.
Status WriteFileAtomic(const std::string& targetPath, std::string_view data, mode_t perm);

// Removes the temporary files that WriteFileAtomic calls for targetPath left behind when
// the process was killed mid-write, and the unnamed copies of earlier builds beside it;
// returns how many. Only for a start-up, when no write in that directory can be under way.
Result<int> RemoveStaleTemporaries(const std::string& targetPath);

// Creates dir and its missing parents with the given permission bits (like mkdir -p).
Status MkdirAll(const std::string& dir, mode_t perm);

}  // namespace velmora::files
