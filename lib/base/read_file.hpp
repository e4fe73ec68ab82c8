#pragma once
#include <string>

#include "lib/base/result.hpp"

namespace realtime::sys {

// The whole content of the file at `path`; a failure names the step and the path
// ("open /etc/x: no such file or directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace realtime::sys
