// String escaping of the writer.
#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.hpp"

namespace realtime::json {
namespace {

TEST(AppendQuoted, Escapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"/'\x7F", "\"/'\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
    // Plain runs are copied several bytes at a time: the same text at every offset within them.
    if (c.in.empty()) continue;
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    for (size_t k = 0; k <= 17; ++k) {
      const std::string before(k, 'a'), after(17 - k, 'b');
      out.clear();
      AppendQuoted(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + inner + after + "\"") << c.in << " at " << k;
    }
  }
}

TEST(Parse, StringContentAtEveryOffset) {
  // The reader skips plain runs several bytes at a time; what stops it must be seen wherever it is.
  const struct {
    std::string raw;   // as written inside the quotes
    std::string want;  // decoded; empty: a syntax error
  } cases[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {"<>&", "<>&"},
      {"\x01", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    for (size_t k = 0; k <= 17; ++k) {
      const std::string before(k, 'a'), after(17 - k, 'b');
      Result<Value> v = Parse("\"" + before + c.raw + after + "\"");
      if (c.want.empty()) {
        EXPECT_FALSE(v.ok()) << c.raw << " at " << k;
        continue;
      }
      ASSERT_TRUE(v.ok()) << c.raw << " at " << k << ": " << v.error().message;
      EXPECT_EQ(*v->asString(), before + c.want + after) << c.raw << " at " << k;
    }
    // Unterminated, ending right after a run.
    EXPECT_FALSE(Parse("\"" + std::string(16, 'a') + c.raw).ok());
  }
}

TEST(AppendQuoted, EveryStringReadsBack) {
  // Encoding then decoding gives the text with invalid bytes replaced.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  AppendQuoted(out, all);
  Result<Value> v = Parse(out);
  ASSERT_TRUE(v.ok()) << v.error().message;
  std::string want(all, 0, 128);
  for (int c = 128; c < 256; ++c) want += "\xEF\xBF\xBD";
  EXPECT_EQ(*v->asString(), want);
}

}  // namespace
}  // namespace realtime::json
