#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace realtime::text {

// Local time to whole seconds, e.g. "2024-05-01T13:04:05+02:00"; "Z" when the offset is zero.
std::string Rfc3339Local(std::time_t t);

// Local time as "YYYY/MM/DD HH:MM:SS".
std::string PlainLocalTime(std::time_t t);

// A duration as the log lines and errors name it: whole seconds as "10s", else milliseconds,
// "250ms", "1500ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace realtime::text
