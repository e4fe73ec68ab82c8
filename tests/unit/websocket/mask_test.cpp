#include <gtest/gtest.h>

#include <string>

#include "src/websocket/internal.hpp"

namespace realtime::websocket {
namespace {

struct MaskCase {
  const char* name;
  std::string in;
  std::string want;
};

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, HidesTheToken) {
  const auto& c = GetParam();
  std::string got = maskCredentials(c.in);
  EXPECT_EQ(got, c.want);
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
        MaskCase{"everyDuplicate", R"({"auth":"SECRET1","Auth":"SECRET2"})", R"({"auth":"***","Auth":"***"})"},
        MaskCase{"escapedValue", R"({"auth":"SE\"CR\\ET}","b":2})", R"({"auth":"***","b":2})"},
        MaskCase{"nonStringValue", R"({"x":[1,{"y":"}"}],"auth":{"a":["SECRET",{"b":"]"}]},"z":null})",
                 R"({"x":[1,{"y":"}"}],"auth":"***","z":null})"},
        MaskCase{"numberValue", R"({"auth":-12.5e3})", R"({"auth":"***"})"},
        MaskCase{"emptyObject", "{}", "{}"},
        MaskCase{"notJson", "SECRET", "<not a JSON object: 6 bytes>"},
        MaskCase{"array", R"(["SECRET"])", "<not a JSON object: 10 bytes>"},
        MaskCase{"string", R"("SECRET")", "<not a JSON object: 8 bytes>"},
        MaskCase{"trailing", R"({"auth":"SECRET"} x)", "<not a JSON object: 19 bytes>"},
        MaskCase{"truncated", R"({"auth":"SECRET")", "<not a JSON object: 16 bytes>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the top level is the credentials record's own: nested "auth" members are not the token.
TEST(MaskTest, NestedAuthIsShown) {
  EXPECT_EQ(maskCredentials(R"({"register":{"auth":"x"},"auth":"SECRET"})"),
            R"({"register":{"auth":"x"},"auth":"***"})");
}

}  // namespace
}  // namespace realtime::websocket
