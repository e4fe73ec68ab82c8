/*
 * Formats log entries and sends them to one descriptor, standard error unless a test changes it.
 * Write checks the level without a lock, then under gMutex picks the line's form, colored and
 * padded for a terminal or key=value text otherwise, and hands it to writeLocked. Plain shares the
 * mutex and the descriptor but skips both the level and the choice of form.
 */
#include "src/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/base/quote.hpp"
#include "lib/base/sys_error.hpp"
#include "lib/base/time_format.hpp"
#include "lib/base/utf8.hpp"

namespace realtime::log {
namespace {

// These three tables are indexed by the number of a Level, so their order and length must follow
// the enum.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
constexpr std::string_view kShortNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr int kColors[] = {31, 31, 31, 33, 36, 37, 37};
constexpr std::size_t kMessageWidth = 44;

enum class Terminal : int { Unknown, Yes, No };

std::atomic<uint32_t> gLevel{static_cast<uint32_t>(Level::Info)};
std::mutex gMutex;  // guards gFd, gTerminal and every write
int gFd = STDERR_FILENO;
Terminal gTerminal = Terminal::Unknown;
const auto gStart = std::chrono::steady_clock::now();

// A value outside the enum is shown as the last name, "trace", instead of reading past the tables.
std::size_t index(Level level) {
  const auto i = static_cast<std::size_t>(level);
  return i < std::size(kNames) ? i : std::size(kNames) - 1;
}

void appendValue(std::string& line, std::string_view v) {
  if (text::IsBareLogValue(v)) {
    line += v;
  } else {
    line += text::Quote(v);
  }
}

// The quoted time changes once a second; each thread keeps the last one it wrote.
const std::string& quotedNow() {
  thread_local std::time_t last = -1;
  thread_local std::string quoted;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    quoted = text::Quote(text::Rfc3339Local(now));
  }
  return quoted;
}

std::string textLine(Level level, std::string_view msg) {
  std::string line = "time=";
  line += quotedNow();
  line += " level=";
  line += kNames[index(level)];
  if (!msg.empty()) {
    line += " msg=";
    appendValue(line, msg);
  }
  line += '\n';
  return line;
}

std::string terminalLine(Level level, std::string_view msg) {
  const auto elapsed = std::chrono::steady_clock::now() - gStart;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  const std::size_t i = index(level);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] ", kColors[i], kShortNames[i], seconds);
  line += msg;
  const std::size_t width = text::RuneCount(msg);
  // The width is a minimum: shorter messages are padded, longer ones are not cut.
  if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
  line += " \n";
  return line;
}

// One write(2) for the whole line; the caller holds gMutex.
void writeLocked(std::string_view line) {
  ssize_t n;
  do {
    n = ::write(gFd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A short write is not continued. It is reported on standard error as EIO, since errno is not
  // set for it.
  if (n >= 0 && static_cast<std::size_t>(n) == line.size()) return;
  const int err = n < 0 ? errno : EIO;
  const std::string name = gFd == STDERR_FILENO ? "/dev/stderr" : fmt::format("/dev/fd/{}", gFd);
  const std::string failure = "Failed to write to log, " + text::PathErrorText("write", name, err) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, failure.data(), failure.size());
}

}  // namespace

void SetLevel(Level level) { gLevel.store(static_cast<uint32_t>(level)); }

Level GetLevel() { return static_cast<Level>(gLevel.load()); }

bool Enabled(Level level) { return static_cast<uint32_t>(level) <= gLevel.load(); }

void Write(Level level, std::string_view msg) {
  if (Enabled(level)) {
    std::lock_guard lock(gMutex);
    // isatty is asked at the first entry written, and the answer is kept until SetOutputForTesting
    // resets it.
    if (gTerminal == Terminal::Unknown) gTerminal = ::isatty(gFd) ? Terminal::Yes : Terminal::No;
    writeLocked(gTerminal == Terminal::Yes ? terminalLine(level, msg) : textLine(level, msg));
  }
  // Stands outside the level test: at level Panic (0) a Fatal entry (1) is not written but still
  // ends the process. _Exit runs no destructors or atexit handlers.
  if (level == Level::Fatal) std::_Exit(1);
}

void Fatal(std::string_view msg) {
  Write(Level::Fatal, msg);
  // Write has already exited by here, but it is not declared [[noreturn]]; this call lets the
  // compiler see that Fatal does not return.
  std::_Exit(1);
}

void Plain(std::string_view msg) {
  std::string line = text::PlainLocalTime(std::time(nullptr));
  line += ' ';
  line += msg;
  // line holds at least the space added above, so back() is valid even for an empty msg.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(gMutex);
  writeLocked(line);
}

void InitLog(Level level) { SetLevel(level); }

void SetOutputForTesting(int fd) {
  std::lock_guard lock(gMutex);
  gFd = fd;
  gTerminal = Terminal::Unknown;
}

}  // namespace realtime::log
