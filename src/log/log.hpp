#pragma once
// The process logger (leveled, one whole line per write(2) on standard error) and the plain
// logger used for refused WebSocket upgrades.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "src/log/level.hpp"

namespace realtime::log {

void SetLevel(Level level);  // atomic store
Level GetLevel();            // atomic load
bool Enabled(Level level);

// Writes one entry. A Fatal entry ends the process with status 1 right after, also when the
// level keeps it from being written.
void Write(Level level, std::string_view msg);
[[noreturn]] void Fatal(std::string_view msg);

inline void Error(std::string_view msg) { Write(Level::Error, msg); }
inline void Warning(std::string_view msg) { Write(Level::Warning, msg); }
inline void Info(std::string_view msg) { Write(Level::Info, msg); }
inline void Debug(std::string_view msg) { Write(Level::Debug, msg); }

// Formatting variants; the text is only built when the entry will be written.
template <class... A>
void Logf(Level level, fmt::format_string<A...> f, A&&... a) {
  if (Enabled(level)) Write(level, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void Warningf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Logf(Level::Debug, f, std::forward<A>(a)...);
}

// The plain logger: "YYYY/MM/DD HH:MM:SS message\n" in local time, whatever the level.
void Plain(std::string_view msg);

// The start-up step that gives the process logger the configured level ("log.level").
void InitLog(Level level);

// Tests only: send lines to another descriptor and decide the terminal test anew.
void SetOutputForTesting(int fd);

}  // namespace realtime::log
