#pragma once
#include <string>
#include <string_view>

namespace realtime::text {

// The system's reason for an errno value in lower case, e.g. "permission denied".
std::string ErrnoText(int err);

// "<op> <path>: <reason>", e.g. "open /etc/x: permission denied".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace realtime::text
