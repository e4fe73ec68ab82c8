/*
 * Runs the text helpers over tables of literal inputs and wanted results: splitting and joining
 * addresses, quoting and folding text, counting characters, and wording times, durations and errno
 * values. Most tests are pure calls, so their order does not matter. The time tests differ: they
 * share the process-wide TZ variable, so each sets its zone before formatting anything, and the
 * fixture clears it afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "lib/base/host_port.hpp"
#include "lib/base/quote.hpp"
#include "lib/base/sys_error.hpp"
#include "lib/base/time_format.hpp"
#include "lib/base/utf8.hpp"

namespace realtime::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  // The port is split off but not checked as a number: "host:http" succeeds, and either side of
  // the colon may be empty.
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:6379", "::1", "6379", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"host:http", "host", "http", ""},
      {"nonsense", "", "", "missing port in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a]b:1", "", "", "unexpected '[' or ']' in address"},
      {"1:2:3", "", "", "too many colons in address"},
  };
  for (const Case& c : cases) {
    auto got = text::SplitHostPort(c.in);
    // An empty error text marks a row that must split, so looking at its first character is
    // enough.
    if (*c.error != 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    // The round trip needs the brackets put back: "::1" and "6379" must join as "[::1]:6379",
    // since a bare "::1:6379" has too many colons to split again.
    EXPECT_EQ(text::SplitHostPort(text::JoinHostPort(got->host, got->port))->host, c.host) << c.in;
  }
  EXPECT_EQ(text::JoinHostPort("::1", "1"), "[::1]:1");
  EXPECT_EQ(text::JoinHostPort("h", "1"), "h:1");
}

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"with space", R"("with space")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff", R"("\xff")"},                    // invalid byte
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << c.want;
}

TEST(IsBareLogValue, Table) {
  for (std::string_view s : {"", "abcXYZ019", "-._/@^+", "info", "a/b@c"})
    EXPECT_TRUE(IsBareLogValue(s)) << s;
  // Anything that could blur a key=value line is refused, and so is valid text outside ASCII, such
  // as the é here.
  for (std::string_view s : {" ", "a b", "a=b", "\"", "x:y", "caf\xc3\xa9", "a\n", "a,b"}) {
    EXPECT_FALSE(IsBareLogValue(s)) << s;
  }
}

TEST(ToLower, FoldsAsciiAndUnicodeKeepsInvalidBytes) {
  EXPECT_EQ(ToLower("Log.LEVEL_x"), "log.level_x");
  EXPECT_EQ(ToLower("\xc3\x84\xc3\x96"), "\xc3\xa4\xc3\xb6");  // ÄÖ
  // An invalid byte is copied through and does not stop the folding of the Z after it.
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(RuneCount, CountsCharactersAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  // Characters of two, three and four bytes: nine bytes that count as 3.
  EXPECT_EQ(RuneCount("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
}

class TimeZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library may go on using the zone it read earlier until tzset reads TZ again.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeZone, Rfc3339Offsets) {
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  use("UTC0");
  EXPECT_EQ(Rfc3339Local(t), "2023-11-14T22:13:20Z");
  // POSIX zone strings count hours west of Greenwich, so the minus sign means ahead of UTC:
  // 22:13:20 plus 5:30 is 03:43:20 on the next day. By the same rule "XYZ+03" below prints as
  // -03:00.
  use("IST-05:30");
  EXPECT_EQ(Rfc3339Local(t), "2023-11-15T03:43:20+05:30");
  use("XYZ+03");
  EXPECT_EQ(Rfc3339Local(t), "2023-11-14T19:13:20-03:00");
}

TEST_F(TimeZone, PlainLocalTime) {
  use("UTC0");
  EXPECT_EQ(PlainLocalTime(1700000000), "2023/11/14 22:13:20");
  EXPECT_EQ(PlainLocalTime(0), "1970/01/01 00:00:00");
}

TEST(DurationText, WholeSecondsElseMilliseconds) {
  using std::chrono::milliseconds;
  // Only an exact multiple of 1000 ms is written in seconds, and seconds are not folded into
  // minutes: 1500 stays "1500ms" and 90000 gives "90s".
  const std::pair<milliseconds, const char*> cases[] = {{milliseconds(0), "0s"},
                                                        {milliseconds(250), "250ms"},
                                                        {milliseconds(1000), "1s"},
                                                        {milliseconds(1500), "1500ms"},
                                                        {milliseconds(90000), "90s"}};
  // The loop variable `text` does not hide the namespace, as a name before :: is looked up only
  // among namespaces and types.
  for (const auto& [d, text] : cases) EXPECT_EQ(text::DurationText(d), text) << d.count();
}

TEST(ErrnoText, LowerCasedReasons) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(PathErrorText("open", "/x/y", ENXIO), "open /x/y: no such device or address");
}

}  // namespace
}  // namespace realtime::text
