#pragma once
// The text of a caught exception, for the log line of a task that failed.
#include <exception>
#include <string>

namespace realtime::text {

inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace realtime::text
