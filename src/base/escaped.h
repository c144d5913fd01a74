#pragma once
// The boundary of a detached task: an exception that escapes it ends that task with one
// log line, never the process or anybody else's work. `onFault` ends what the task owned
// (its connection, say).
#include <exception>
#include <functional>
#include <string>

#include "base/log.h"

namespace velmora {

// Logs the exception held by `e` (if any) as "[ERROR] <what>: <reason>"; true when there was one.
inline bool LogEscaped(std::string_view what, const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("{}: {}", what, ex.what());
  } catch (...) {
    log::Error("{}: unknown exception", what);
  }
  return true;
}

// A completion handler for co_spawn of an awaitable<void>: logs an escaped exception and
// then runs `onFault`.
inline auto EndOnFault(std::string what, std::function<void()> onFault = nullptr) {
  return [what = std::move(what), onFault = std::move(onFault)](std::exception_ptr e) {
    if (LogEscaped(what, e) && onFault) onFault();
  };
}

}  // namespace velmora
