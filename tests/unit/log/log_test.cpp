/*
 * Drives the logger through real descriptors and checks the bytes that arrive, in both forms it
 * writes: key=value lines into a pipe, coloured and padded lines into a terminal. Each fixture
 * opens a descriptor pair, hands the write side to SetOutputForTesting and reads the other side
 * back through output(). Output and level are process-wide, so SetUp sets both, and TearDown
 * points the output back at standard error. Entries that end the process and failed writes run in
 * the child process of EXPECT_EXIT, where exit status and standard error are matched.
 */
#include "src/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace realtime::log {
namespace {

// Reads whatever is waiting on `fd` without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // Needs a non-blocking descriptor: read() then returns -1 once nothing is waiting, which ends
  // the loop. On a blocking one the last read would hang while the write end is open.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Log output into a pipe, in UTC, at the most verbose level.
class PipeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    SetOutputForTesting(fds_[1]);
    SetLevel(Level::Trace);
    // The time pattern in TextLines ends in Z, so local time must be UTC; tzset() makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    // Redirect before closing: a closed descriptor number can be given to another file.
    SetOutputForTesting(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
    unsetenv("TZ");
    tzset();
  }
  std::string output() { return drain(fds_[0]); }
  int fds_[2] = {-1, -1};
};

struct TextCase {
  Level level;
  std::string msg;
  std::string tail;  // what follows time="..."
};

TEST_F(PipeLog, TextLines) {
  // Letters, digits and marks such as / @ ^ + stay bare. A space, quote, equals sign, control
  // character or non-ASCII letter puts the message in quotes, and an empty message leaves out msg
  // altogether.
  const TextCase cases[] = {
      {Level::Info, "started", " level=info msg=started\n"},
      {Level::Error, "two words", " level=error msg=\"two words\"\n"},
      {Level::Warning, "a/b@c^d+e-f_g.h", " level=warning msg=a/b@c^d+e-f_g.h\n"},
      {Level::Debug, "say \"hi\"\n", " level=debug msg=\"say \\\"hi\\\"\\n\"\n"},
      {Level::Trace, "tab\there", " level=trace msg=\"tab\\there\"\n"},
      {Level::Panic, "caf\xc3\xa9", " level=panic msg=\"caf\xc3\xa9\"\n"},
      {Level::Info, "", " level=info\n"},
      {Level::Info, "key=value", " level=info msg=\"key=value\"\n"},
  };
  const std::regex time(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  for (const auto& c : cases) {
    Write(c.level, c.msg);
    const std::string line = output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, time)) << line;
    EXPECT_EQ(line.substr(m.length()), c.tail) << line;
  }
}

TEST_F(PipeLog, LevelFilter) {
  SetLevel(Level::Warning);
  Error("e");
  Warning("w");
  Info("i");
  Debugf("{}", "d");
  Infof("{} {}", "not", "built");
  const std::string out = output();
  EXPECT_NE(out.find("msg=e\n"), std::string::npos);
  EXPECT_NE(out.find("msg=w\n"), std::string::npos);
  EXPECT_EQ(out.find("level=info"), std::string::npos);
  EXPECT_EQ(out.find("level=debug"), std::string::npos);

  // Panic ranks above Fatal, so at this level even Fatal is filtered out.
  SetLevel(Level::Panic);
  Error("nothing");
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(Enabled(Level::Fatal));
  EXPECT_TRUE(Enabled(Level::Panic));
}

TEST_F(PipeLog, PlainLineIgnoresLevel) {
  SetLevel(Level::Panic);
  Plain("http: upgrade refused");
  Plain("ends in newline\n");
  const std::string out = output();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: upgrade refused\n)"
                                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends in newline\n)")))
      << out;
}

TEST_F(PipeLog, FormattedEntries) {
  Errorf("step failed: {}", "boom");
  const std::string out = output();
  EXPECT_NE(out.find(" level=error msg=\"step failed: boom\"\n"), std::string::npos) << out;
}

TEST(FatalEntry, ExitsWithStatusOneEvenWhenNotWritten) {
  EXPECT_EXIT(
      {
        SetLevel(Level::Trace);
        Fatal("listener failed");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"listener failed\"");
  // Filtering drops the text, not the exit: standard error stays empty and the status is still 1.
  EXPECT_EXIT(
      {
        SetLevel(Level::Panic);
        Write(Level::Fatal, "unseen");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(WriteFailure, ReportedOnStandardErrorAndLoggerGoesOn) {
  // Writing to the read end of a pipe fails with EBADF, hence the message text. Two lost entries
  // must give two reports, and the third, sent to standard error, must come through as usual.
  // Status 3 marks a pipe that could not be made.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        SetLevel(Level::Info);
        SetOutputForTesting(fds[0]);  // the read end: every write fails
        Info("lost");
        Info("lost again");
        SetOutputForTesting(STDERR_FILENO);
        Info("back");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Failed to write to log, write /dev/fd/[0-9]+: bad file descriptor\n"
      "Failed to write to log, write /dev/fd/[0-9]+: bad file descriptor\n"
      "time=.* level=info msg=back\n$");
}

// The terminal form, through a pseudo-terminal in raw mode (no CR added).
class TerminalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios t;
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    SetOutputForTesting(slave_);
    SetLevel(Level::Trace);
  }
  void TearDown() override {
    SetOutputForTesting(STDERR_FILENO);
    ::close(master_);
    ::close(slave_);
  }
  // tcdrain() waits until what was written to the slave has been passed on; the master does not
  // block, so reading too early could find nothing.
  std::string output() {
    ::tcdrain(slave_);
    return drain(master_);
  }
  int master_ = -1;
  int slave_ = -1;
};

struct TerminalCase {
  Level level;
  std::string msg;
  std::string head;  // colour and level text
  std::string body;  // after "[nnnn] "
};

TEST_F(TerminalLog, Lines) {
  const std::string pad40(40, ' ');
  // The body is padded to 44 characters, then a space and a newline follow, so "boom" takes 40
  // spaces. One trailing newline is removed: "boom\n\n" keeps the other, counts 5 and takes 39.
  // Width goes by characters, not bytes: the accented word is 5 bytes long but also takes 40.
  // Fifty x's are neither cut nor padded.
  const TerminalCase cases[] = {
      {Level::Panic, "boom", "\x1b[31mPANI\x1b[0m", "boom" + pad40 + " \n"},
      {Level::Error, "boom", "\x1b[31mERRO\x1b[0m", "boom" + pad40 + " \n"},
      {Level::Warning, "boom", "\x1b[33mWARN\x1b[0m", "boom" + pad40 + " \n"},
      {Level::Info, "boom\n", "\x1b[36mINFO\x1b[0m", "boom" + pad40 + " \n"},
      {Level::Debug, "boom\n\n", "\x1b[37mDEBU\x1b[0m", "boom\n" + std::string(39, ' ') + " \n"},
      {Level::Trace, "", "\x1b[37mTRAC\x1b[0m", std::string(44, ' ') + " \n"},
      {Level::Info, "caf\xc3\xa9", "\x1b[36mINFO\x1b[0m", "caf\xc3\xa9" + pad40 + " \n"},
      {Level::Info, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m", std::string(50, 'x') + " \n"},
      {Level::Info, "quote \"me\" = raw", "\x1b[36mINFO\x1b[0m",
       "quote \"me\" = raw" + std::string(28, ' ') + " \n"},
  };
  const std::regex seconds(R"(^\[\d{4,}\] )");
  for (const auto& c : cases) {
    Write(c.level, c.msg);
    const std::string line = output();
    ASSERT_EQ(line.substr(0, c.head.size()), c.head) << line;
    const std::string rest = line.substr(c.head.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, seconds)) << line;
    EXPECT_EQ(rest.substr(m.length()), c.body) << line;
  }
}

TEST_F(TerminalLog, TerminalTestIsMadeOnceAtFirstEntry) {
  Info("first");
  ASSERT_NE(output().find("INFO"), std::string::npos);
  // Output redirected without a new test: still the terminal form (the test is not repeated).
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // dup2() puts the pipe behind the descriptor number the logger already holds, so only a repeated
  // terminal check could notice the change.
  ASSERT_EQ(::dup2(fds[1], slave_), slave_);
  Info("second");
  EXPECT_EQ(drain(fds[0]).substr(0, 9), "\x1b[36mINFO");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace realtime::log
