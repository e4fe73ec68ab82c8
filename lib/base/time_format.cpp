#include "lib/base/time_format.hpp"

#include <fmt/format.h>

namespace realtime::text {

std::string Rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offsetMinutes = tm.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    const long abs = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    out += fmt::format("{}{:02d}:{:02d}", offsetMinutes < 0 ? '-' : '+', abs / 60, abs % 60);
  }
  return out;
}

std::string PlainLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace realtime::text
