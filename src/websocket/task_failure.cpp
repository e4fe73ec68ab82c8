#include "src/websocket/task_failure.hpp"

#include "lib/base/exception_text.hpp"
#include "src/log/log.hpp"

namespace realtime::websocket {

void logTaskFailure(std::string_view task, std::exception_ptr e) {
  if (e) log::Errorf("{} failed: {}", task, text::ExceptionText(e));
}

}  // namespace realtime::websocket
