#pragma once
// Errors are values: an operation that can fail returns Result<T> (or Status), whose error
// carries the message shown to the caller. Wrapping keeps the cause's text after a prefix.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  explicit Error(const char* msg) : message(msg) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "prefix: cause" - the usual "%w" wrapping.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string m(prefix);
  m += ": ";
  m += cause.message;
  return Error(std::move(m));
}

inline Status Ok() { return {}; }

}  // namespace velmora
