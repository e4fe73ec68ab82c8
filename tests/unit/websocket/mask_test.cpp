#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "src/websocket/mask.hpp"

namespace realtime::websocket {
namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

// `head`, padding and `tail`, `size` bytes in all.
std::string padTo(const std::string& head, const std::string& tail, size_t size) {
  return std::string(head).append(size - head.size() - tail.size(), 'x').append(tail);
}

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, HidesTheToken) {
  const auto& c = GetParam();
  std::string got = maskCredentials(c.in);
  // An empty `want`: the input with the first "SECRET" string replaced.
  std::string want = c.want;
  if (want.empty()) want = std::string(c.in).replace(c.in.find("\"SECRET\""), 8, "\"***\"");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    testing::Values(
        MaskCase{"plain", R"({"auth":"SECRET"})", R"({"auth":"***"})"},
        MaskCase{"spaces", " {\n \"auth\" : \"SECRET\" ,\"x\":1 } ", " {\n \"auth\" : \"***\" ,\"x\":1 } "},
        MaskCase{"anyCase", R"({"aUtH":"SECRET","register":{"trunks":{"b":"1"}}})",
                 R"({"aUtH":"***","register":{"trunks":{"b":"1"}}})"},
        MaskCase{"escapedName", R"({"\u0061U\u0074h":"SECRET"})", R"({"\u0061U\u0074h":"***"})"},
        MaskCase{"everyDuplicate", R"({"auth":"SECRET1","Auth":"SECRET2"})",
                 R"({"auth":"***","Auth":"***"})"},
        MaskCase{"escapedValue", R"({"auth":"SE\"CR\\ET}","b":2})", R"({"auth":"***","b":2})"},
        MaskCase{"nonStringValue", R"({"x":[1,{"y":"}"}],"auth":{"a":["SECRET",{"b":"]"}]},"z":null})",
                 R"({"x":[1,{"y":"}"}],"auth":"***","z":null})"},
        MaskCase{"numberValue", R"({"auth":-12.5e3})", R"({"auth":"***"})"},
        MaskCase{"emptyObject", "{}", "{}"}, MaskCase{"notJson", "SECRET", "<not a JSON object: 6 bytes>"},
        MaskCase{"array", R"(["SECRET"])", "<not a JSON object: 10 bytes>"},
        MaskCase{"string", R"("SECRET")", "<not a JSON object: 8 bytes>"},
        MaskCase{"trailing", R"({"auth":"SECRET"} x)", "<not a JSON object: 19 bytes>"},
        MaskCase{"truncated", R"({"auth":"SECRET")", "<not a JSON object: 16 bytes>"},
        MaskCase{"badNestedValue", R"({"auth":"SECRET","x":[1,}]})", "<not a JSON object: 27 bytes>"},
        MaskCase{"badLaterName", R"({"auth":"SECRET",x:1})", "<not a JSON object: 21 bytes>"},
        MaskCase{"numberOutOfRange", R"({"auth":"SECRET","n":1e999})", "<not a JSON object: 27 bytes>"},
        MaskCase{"nestedAtTheBound",
                 padTo(std::string(R"({"auth":"SECRET","x":)")
                           .append(2000, '[')
                           .append(2000, ']')
                           .append(R"(,"p":")"),
                       R"("})", 16 * 1024),
                 ""},
        MaskCase{"overTheBound", padTo(R"({"auth":"SECRET","p":")", R"("})", 16 * 1024 + 1),
                 "<not shown: 16385 bytes>"},
        MaskCase{"hugeArray", std::string("[").append(1 << 20, '1').append("]"),
                 "<not shown: 1048578 bytes>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A string of a token's shape is masked wherever it stands; other strings are shown as they are.
struct ShapeCase {
  const char* name;
  std::string in;
  std::string want;
};

class TokenShapeTest : public testing::TestWithParam<ShapeCase> {};

constexpr const char* kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln-_0";

// `pattern` with every "JWT" replaced by the token.
std::string withJwt(std::string pattern) {
  for (size_t at; (at = pattern.find("JWT")) != std::string::npos;) pattern.replace(at, 3, kJwt);
  return pattern;
}

TEST_P(TokenShapeTest, Masks) {
  const auto& c = GetParam();
  const std::string got = maskCredentials(withJwt(c.in));
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(got.find("eyJ"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenShapeTest,
    testing::Values(
        ShapeCase{"otherMember", R"({"token":"JWT"})", R"({"token":"***"})"},
        ShapeCase{"besideAuth", R"({"auth":"JWT","token":"JWT","n":1})",
                  R"({"auth":"***","token":"***","n":1})"},
        ShapeCase{"insideRegister", R"({"register":{"trunks":{"b":"JWT"},"t":"1"}})",
                  R"({"register":{"trunks":{"b":"***"},"t":"1"}})"},
        ShapeCase{"inArrays", R"({"x":[1,["a","JWT"],{"y":["JWT"]}]})",
                  R"({"x":[1,["a","***"],{"y":["***"]}]})"},
        ShapeCase{"asMemberName", R"({"JWT":1,"b":{"JWT":"c"}})", R"({"***":1,"b":{"***":"c"}})"},
        ShapeCase{"withScheme", R"({"token":"Bearer JWT"})", R"({"token":"***"})"},
        ShapeCase{"escaped", R"({"t":"eyJhbGciOiJSUzI1NiJ9\u002eeyJzdWIiOiJ4In0.c2ln"})", R"({"t":"***"})"},
        ShapeCase{"lineBreaks", R"({"t":"eyJhbGciOiJS\r\nUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln"})", R"({"t":"***"})"},
        ShapeCase{"unsigned", R"({"t":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0."})", R"({"t":"***"})"},
        ShapeCase{"spaces", " {\n \"a\" : [ \"JWT\" ] } ", " {\n \"a\" : [ \"***\" ] } "},
        // Not of the shape: shown as they are.
        ShapeCase{"pattern", R"({"register":{"trunks":{"b":"trunks:1:*"}}})",
                  R"({"register":{"trunks":{"b":"trunks:1:*"}}})"},
        ShapeCase{"twoSegments", R"({"t":"a.b","u":"1.5"})", R"({"t":"a.b","u":"1.5"})"},
        ShapeCase{"fourSegments", R"({"t":"a.b.c.d"})", R"({"t":"a.b.c.d"})"},
        ShapeCase{"emptySegment", R"({"t":"a..c","u":".b.c"})", R"({"t":"a..c","u":".b.c"})"},
        ShapeCase{"otherCharacters", R"({"t":"a.b.c!","u":"a.b+.c"})", R"({"t":"a.b.c!","u":"a.b+.c"})"},
        ShapeCase{"numbersAndEscapes", R"({"n":1.2e3,"s":"\"x.y.z\\"})", R"({"n":1.2e3,"s":"\"x.y.z\\"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the top level is the credentials record's own: nested "auth" members are not the token.
TEST(MaskTest, NestedAuthIsShown) {
  EXPECT_EQ(maskCredentials(R"({"register":{"auth":"x"},"auth":"SECRET"})"),
            R"({"register":{"auth":"x"},"auth":"***"})");
}

// The mask walks the members with json::ObjectMembers: it must accept exactly the texts that the
// reader takes as an object, and each span must be that member's value.
TEST(MaskTest, MembersAgreeWithTheReader) {
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  const std::string tooDeep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::string> texts = {"{}",
                                          " { } ",
                                          R"({"a":1})",
                                          R"({"a":{"b":[1,2,{"c":null}]},"a":"x"})",
                                          R"({"a\u00e9\ud800":true})",
                                          R"({"n":-0.5e-3,"t":true,"f":false})",
                                          std::string("{\"x\":").append(deep).append("}"),
                                          std::string("{\"x\":").append(tooDeep).append("}"),
                                          R"({"n":1e999})",
                                          R"({"n":1e-999})",
                                          R"({"a":1,})",
                                          R"({"a" 1})",
                                          R"({"a":01})",
                                          R"({"a":"\x"})",
                                          "{\"a\":\"\x01\"}",
                                          R"({"a":[1 2]})",
                                          R"({"a":1}})",
                                          R"({"a":1} x)",
                                          R"({"a")",
                                          "[]",
                                          "null",
                                          "",
                                          R"({"a":tru})",
                                          R"({"a":{"b":1,}})",
                                          R"({"a":[,]})",
                                          R"({1:2})"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto parsed = json::Parse(text);
    auto members = json::ObjectMembers(text);
    const bool isObject = parsed.ok() && parsed->asObject();
    ASSERT_EQ(members.ok(), isObject) << (members.ok() ? "" : members.error().message);
    if (!isObject) {
      if (!parsed.ok()) {
        EXPECT_EQ(members.error().message, parsed.error().message);
      }
      continue;
    }
    std::vector<std::string> names;
    for (const auto& m : *members) {
      names.push_back(m.name);
      auto value = json::Parse(std::string_view(text).substr(m.begin, m.end - m.begin));
      EXPECT_TRUE(value.ok()) << m.name;
      EXPECT_NE(text[m.begin], ' ');
      EXPECT_NE(text[m.end - 1], ' ');
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : *parsed->asObject()) keys.push_back(k);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, keys);
  }
}

}  // namespace
}  // namespace realtime::websocket
