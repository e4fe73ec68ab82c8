#pragma once
#include <exception>
#include <string_view>

namespace realtime::websocket {

// Writes out the failure of a background task of a connection, if it failed.
void logTaskFailure(std::string_view task, std::exception_ptr e);

}  // namespace realtime::websocket
