// Making payloads valid UTF-8: one U+FFFD per maximal subpart of an ill-formed sequence, valid
// text kept as it is.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/utf8.hpp"

namespace realtime::text {
namespace {

// A string literal, so it joins with its neighbours. Keep the space after R in the table, since R
// touching a quote would begin a raw string.
#define R "\xEF\xBF\xBD"  // U+FFFD

struct RepairCase {
  const char* name;
  std::string in;
  std::string want;  // the same as `in` when it is valid
};

// A cut-off sequence whose bytes fit so far is one subpart: E2 82 gives one mark. A byte that
// cannot follow its lead ends the subpart at once: 80 may not follow E0, so E0 80 AF gives three.
// "Edges" holds the first and last characters of each length and those on both sides of the
// surrogates, U+D7FF and U+E000.
const RepairCase kCases[] = {
    {"Empty", "", ""},
    {"Ascii", "plain text, longer than one word", "plain text, longer than one word"},
    {"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"TwoBytes", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"ThreeBytes", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
    {"FourBytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"Edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"Latin1", "caf\xE9 cr\xE8me", "caf" R " cr" R "me"},
    {"Latin1Run", "\xE9\xE8\xE0", R R R},
    {"LoneContinuations", "a\x80\xBF-b", "a" R R "-b"},
    {"NeverLeads", "\xC0\xC1\xF5\xFF", R R R R},
    {"Overlong2", "\xC0\xAF", R R},
    {"Overlong3", "\xE0\x80\xAF", R R R},
    {"Overlong4", "\xF0\x80\x80\xAF", R R R R},
    {"SurrogateHigh", "\xED\xA0\x80", R R R},
    {"SurrogateLow", "x\xED\xBF\xBFy", "x" R R R "y"},
    {"SurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", R R R R R R},
    {"AboveMax", "\xF4\x90\x80\x80", R R R R},
    {"TruncatedAtEnd2", "ab\xC3", "ab" R},
    {"TruncatedAtEnd3", "ab\xE2\x82", "ab" R},
    {"TruncatedAtEnd4", "ab\xF0\x9F\x98", "ab" R},
    {"TruncatedBeforeAscii", "\xE2\x82x\xF0\x9F\x98y", R "x" R "y"},
    {"TruncatedBeforeLead", "\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},
    // The example of the Unicode standard's section 3.9 (U+FFFD substitution of maximal subparts).
    {"UnicodeExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
    {"ErrorPastTheFirstWords", "0123456789abcdef\xFF-0123456789", "0123456789abcdef" R "-0123456789"},
    {"ReplacementCharKept", R "\xFF", R R},
};

class RepairUtf8Test : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairUtf8Test, ReplacesMaximalSubparts) {
  const RepairCase& c = GetParam();
  std::string s = c.in;
  const bool changed = RepairUtf8(s);
  EXPECT_EQ(s, c.want);
  // The result must be true exactly when the bytes changed. A U+FFFD already in the input is valid
  // text and does not count as a repair.
  EXPECT_EQ(changed, c.in != c.want);
  EXPECT_TRUE(IsValidUtf8(s));
  EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
  // A repaired text needs no second repair.
  EXPECT_FALSE(RepairUtf8(s));
}

INSTANTIATE_TEST_SUITE_P(Table, RepairUtf8Test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text is far too long for a string's internal buffer, so an unchanged data pointer shows that
// the valid text was neither copied nor reallocated, even with a multi-byte character at its end.
TEST(RepairUtf8, ValidInputKeepsItsStorage) {
  std::string s(100000, 'a');
  s += "\xF0\x9F\x98\x80";
  const char* before = s.data();
  EXPECT_FALSE(RepairUtf8(s));
  EXPECT_EQ(s.data(), before);
}

TEST(ValidUtf8Prefix, StopsAtTheFirstIllFormedByte) {
  // The result is a length in bytes: three letters and the two bytes of é give 5, and the cut-off
  // E2 82 is left out.
  EXPECT_EQ(ValidUtf8Prefix("abc\xC3\xA9\xE2\x82"), 5u);
  EXPECT_EQ(ValidUtf8Prefix("0123456789\x80"), 10u);
  // ED can begin a valid character, but A0 after it would make a surrogate, so not even the first
  // byte counts.
  EXPECT_EQ(ValidUtf8Prefix("\xED\xA0\x80"), 0u);
}

#undef R

}  // namespace
}  // namespace realtime::text
