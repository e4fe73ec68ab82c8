// Generic values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/json/json.hpp"

namespace realtime::json {
namespace {

TEST(ParseValue, Kinds) {
  Result<Value> v =
      Parse(R"( {"s":"x\u00e9","n":-1.25e2,"t":true,"f":false,"z":null,"a":[1,"2",[]],"o":{}} )");
  ASSERT_TRUE(v.ok()) << v.error().message;
  // Stops here on anything but an object, because the lookups below dereference what find()
  // returns without checking it.
  ASSERT_NE(v->asObject(), nullptr);
  EXPECT_EQ(*v->find("s")->asString(), "x\xC3\xA9");
  EXPECT_EQ(*v->find("n")->asNumber(), -125.0);
  EXPECT_EQ(*v->find("t")->asBool(), true);
  EXPECT_EQ(*v->find("f")->asBool(), false);
  EXPECT_TRUE(v->find("z")->isNull());
  const Array* a = v->find("a")->asArray();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ(*(*a)[0].asNumber(), 1.0);
  EXPECT_EQ(*(*a)[1].asString(), "2");
  EXPECT_TRUE((*a)[2].asArray()->empty());
  EXPECT_TRUE(v->find("o")->asObject()->empty());
  EXPECT_EQ(v->find("missing"), nullptr);
  // find() on a value that is not an object answers null, as it does for a missing member, so the
  // caller needs no kind check first.
  EXPECT_EQ(v->find("s")->find("x"), nullptr);
}

TEST(ParseValue, DuplicateMemberLastWins) {
  Result<Value> v = Parse(R"({"a":1,"a":"two"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->asObject()->size(), 1u);
  EXPECT_EQ(*v->find("a")->asString(), "two");
}

TEST(ParseValue, NumbersRoundCorrectly) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even one,
  // ending in 992. 2.2250738585072011e-308 lies just under the smallest normal double, so it must
  // come out as a subnormal. 1e-400 is too small for a double and becomes 0 without an error.
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993", 9007199254740992.0},
      {"-0", -0.0},
      {"1E2", 100.0},
      {"1e-400", 0.0},
      {"17976931348623157e292", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v->asNumber(), c.want) << c.text;
  }
  // -0.0 == 0.0 holds, so the table's comparison cannot tell whether the sign was kept.
  EXPECT_TRUE(std::signbit(*Parse("-0")->asNumber()));
  // Too large is an error, while too small merely gave 0 above.
  EXPECT_FALSE(Parse("1e400").ok());
}

TEST(ParseValue, StringsReplaceInvalidUtf8AndLoneSurrogates) {
  // A high surrogate with no partner and a raw 0xFF byte each become U+FFFD (EF BF BD); the proper
  // pair joins into one four-byte character.
  Result<Value> v = Parse("[\"\\ud83d\", \"a\xFF\", \"\\ud83d\\ude00\"]");
  ASSERT_TRUE(v.ok());
  const Array& a = *v->asArray();
  EXPECT_EQ(*a[0].asString(), "\xEF\xBF\xBD");
  EXPECT_EQ(*a[1].asString(), "a\xEF\xBF\xBD");
  EXPECT_EQ(*a[2].asString(), "\xF0\x9F\x98\x80");
  // Member names get the same replacement, so this one is stored and found under U+FFFD.
  Result<Value> k = Parse("{\"\\udc00\":1}");
  ASSERT_TRUE(k.ok());
  EXPECT_NE(k->find("\xEF\xBF\xBD"), nullptr);
}

TEST(ParseValue, Trailing) {
  const struct {
    const char* text;
    bool rejectOk;
    bool ignoreOk;
  } cases[] = {
      {R"({"a":1} )", true, true},
      {R"({"a":1}{"b")", false, true},
      {R"({"a":1} garbage)", false, true},
      {"123abc", false, true},
      {"[1] [", false, true},
      {R"({"a":)", false, false},
      {"", false, false},
      {"1.", false, false},
  };
  // Ignore lets Parse stop after the first complete value, whatever follows. It does not excuse an
  // incomplete one, so the last three rows fail both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).ok(), c.rejectOk) << c.text;
    EXPECT_EQ(Parse(c.text, Trailing::Ignore).ok(), c.ignoreOk) << c.text;
  }
  Result<Value> v = Parse(R"({"a":1}{"a":2})", Trailing::Ignore);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v->find("a")->asNumber(), 1.0);
  EXPECT_EQ(*Parse("123abc", Trailing::Ignore)->asNumber(), 123.0);
}

TEST(ParseValue, SyntaxErrors) {
  const char* bad[] = {"[1,]", "{\"a\"}",    "{1:2}",    "[1 2]", "tru",
                       "\"a",  "{\"a\":1,}", "[\"\t\"]", "01",    "nan"};
  for (const char* text : bad) {
    Result<Value> v = Parse(text);
    EXPECT_FALSE(v.ok()) << text;
    if (!v.ok()) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

TEST(ParseValue, DepthLimit) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(ok).ok());
  // The innermost 1 adds no level: 10000 nested objects around a number still pass.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(10000, '}');
  }();
  EXPECT_TRUE(Parse(objects).ok());
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message.find("exceeded max depth"), std::string::npos);
}

}  // namespace
}  // namespace realtime::json
