/*
 * Compares the output of maskCredentials with expected text byte for byte, so spacing, member
 * order and escapes outside the masked strings count too. Three parameterized suites supply the
 * inputs: the top-level auth member together with refused texts, short token-shaped strings, and a
 * full-length token in many placements. In the last two, the inputs are patterns whose
 * placeholders a helper fills in inside the test body. The placement test also parses the masked
 * text again and asks holdsToken about every string left in it. Two plain tests follow: a nested
 * auth member stays visible, and json::ObjectMembers agrees with json::Parse on what an object is.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/json.hpp"
#include "src/websocket/mask.hpp"

namespace realtime::websocket {
namespace {

struct MaskCase {
  // Becomes the last part of the test's name, so it must be unique within the list and hold only
  // letters, digits and underscores; googletest rejects other names.
  const char* name;
  std::string in;
  std::string want;
};

// `head`, padding and `tail`, `size` bytes in all. The padding is spaces: a long run of letters
// would be masked as a possible signature.
std::string padTo(const std::string& head, const std::string& tail, size_t size) {
  // `size` must be at least the length of `head` plus `tail`: the subtraction is unsigned and
  // would wrap to a huge count. For nestedAtTheBound the head has 21 + 4000 + 6 = 4027 bytes and
  // the tail 2, so 12355 spaces bring it to 16384.
  return std::string(head).append(size - head.size() - tail.size(), ' ').append(tail);
}

// Ties the parameter type to the suite for TEST_P. The plain TEST(MaskTest, ...) cases further
// down share only the name: they do not use this fixture and take no parameter, and the
// instantiated cases run under the prefix "Cases/".
class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, HidesTheToken) {
  const auto& c = GetParam();
  std::string got = maskCredentials(c.in);
  // An empty `want`: the input with the first "SECRET" string replaced.
  std::string want = c.want;
  // The input of such a case must contain "SECRET" with both quotes, 8 characters in all;
  // otherwise find returns npos and replace throws std::out_of_range. The copy is needed because
  // the parameter is const.
  if (want.empty()) want = std::string(c.in).replace(c.in.find("\"SECRET\""), 8, "\"***\"");
  EXPECT_EQ(got, want);
  // Stands apart from the comparison above so that a wrong `want` cannot approve a leak. It also
  // covers the refused texts, whose replacement may give a byte count but nothing of the input.
  EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
}

// The name is matched in any case and after unescaping, but printed as the input spelled it; a
// value of any type becomes the string "***". One error anywhere, even after a well-formed auth
// member, turns the whole line into a byte count. The size limit is inclusive: 16384 bytes are
// masked as usual, 16385 are not shown. Size also wins over form: hugeArray is no object, yet it
// gets the "not shown" text, with 1048576 digits and 2 brackets making 1048578 bytes.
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
  // Compared as written, without passing through withJwt, so a "JWT" here would stay three plain
  // letters.
  std::string want;
};

class TokenShapeTest : public testing::TestWithParam<ShapeCase> {};

// The last segment includes '-' and '_', the two characters of the base64url alphabet that are
// neither letters nor digits, so a mask that knew only alphanumerics would miss this token.
constexpr const char* kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln-_0";

// `pattern` with every "JWT" replaced by the token.
std::string withJwt(std::string pattern) {
  // Each search starts again from the beginning, so the loop ends only because the token itself
  // does not contain "JWT". A replacement token that did would be expanded forever.
  for (size_t at; (at = pattern.find("JWT")) != std::string::npos;) pattern.replace(at, 3, kJwt);
  return pattern;
}

TEST_P(TokenShapeTest, Masks) {
  const auto& c = GetParam();
  const std::string got = maskCredentials(withJwt(c.in));
  EXPECT_EQ(got, c.want);
  // The header and the claims of the test tokens both begin with "eyJ", so this catches a mask
  // that removes just one segment and leaves another behind.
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

// A token as the platform issues it (RS256, a 2048-bit key: a 342-character signature), its parts,
// and the same header and claims with a short signature, which only the token's shape gives away.
const std::string kHeader = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";  // {"alg":"RS256","typ":"JWT"}
// Header (36 letters) and claims (66) are both below the 86-letter run that gets masked by itself.
// Longer claims would be masked alone too, and cases such as splitOverMembers and splitInArray,
// which expect them to be shown, would fail.
const std::string kClaims = "eyJ1c2VybmFtZSI6ImFsaWNlIiwicm9sZXMiOlsiUk9MRV9TVVBFUl9BRE1JTiJdfQ";  // 66
// A generator with a fixed seed, so every run tests the same signature and a failure can be
// repeated. The length follows from the key size: 2048 bits at 6 bits a letter is 341.3, rounded
// up to 342.
const std::string kSignature = [] {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string sig;
  uint32_t x = 12345;
  for (int i = 0; i < 342; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition; with a signed type the overflow would
    // be undefined behaviour.
    x = x * 1103515245 + 12345;
    // Uses bits 16 to 21, because the lowest bits of such a generator repeat after very few steps.
    // The result, 0 to 63, matches the 64 letters of the alphabet exactly.
    sig += kAlphabet[(x >> 16) % 64];
  }
  return sig;
}();

// `pattern` with the placeholders replaced: <JWT> the whole token, <JWS> the token with a short
// signature, <HDR> <CLM> <SIG> its parts, <SIGA> <SIGB> the signature's halves, <RUNn> n letters.
std::string expand(std::string pattern) {
  // The closing '>' keeps the names distinct: "<SIG>" does not match inside "<SIGA>", so the order
  // of the entries does not matter. Both signature halves have 171 letters, well over the
  // 86-letter bound. The two runs are read from the signature backwards on purpose:
  // runUnderTheBound leaves its run in the output, and a forward piece of 85 letters would trip
  // the signature check in PlacementTest.
  const std::pair<std::string, std::string> parts[] = {
      {"<JWT>", kHeader + "." + kClaims + "." + kSignature},
      {"<JWS>", kHeader + "." + kClaims + ".c2ln-_0"},
      {"<HDR>", kHeader},
      {"<CLM>", kClaims},
      {"<SIGA>", kSignature.substr(0, 171)},
      {"<SIGB>", kSignature.substr(171)},
      {"<SIG>", kSignature},
      {"<RUN85>", std::string(kSignature.rbegin(), kSignature.rbegin() + 85)},
      {"<RUN86>", std::string(kSignature.rbegin(), kSignature.rbegin() + 86)},
  };
  for (const auto& [name, text] : parts) {
    // Ends because no replacement text contains '<', so an expanded part can never form a new
    // placeholder.
    for (size_t at; (at = pattern.find(name)) != std::string::npos;) pattern.replace(at, name.size(), text);
  }
  return pattern;
}

// Where a client might put a token, on purpose or by mistake, and what the debug line shows.
struct PlacementCase {
  const char* name;
  const char* in;
  // Goes through expand as well, so a case whose parts stay visible can name them with the same
  // placeholders as its input.
  const char* want;
};

class PlacementTest : public testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, Masks) {
  const auto& c = GetParam();
  const std::string in = expand(c.in);
  const std::string got = maskCredentials(in);
  EXPECT_EQ(got, expand(c.want));
  // The signature is the part that cannot be made again from what the log shows; none of it may
  // stand in the line, in any case.
  for (size_t at = 0; at + 43 <= kSignature.size(); at += 43) {
    // The windows start at 0, 43, 86 and so on up to 258, seven in all. Any stretch of 85 letters
    // within the first 301 contains one of them whole, wherever it begins, since 2 * 43 - 1 = 85.
    EXPECT_EQ(got.find(kSignature.substr(at, 43)), std::string::npos) << "signature at " << at;
  }
  // The masked line is still JSON, and no string left in it, member names included, holds a token.
  auto parsed = json::Parse(got);
  // Must be an ASSERT: the next line dereferences the result, which is only allowed after a
  // successful parse.
  ASSERT_TRUE(parsed.ok()) << got;
  // A work list in place of recursion. The pointers refer into `parsed`, which outlives the loop
  // and is not changed, so they stay valid while the list itself grows.
  std::vector<const json::Value*> todo = {&*parsed};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (const std::string* text = v->asString()) {
      // Runs for the near misses too, so holdsToken and maskCredentials have to agree: a string
      // that the mask leaves visible, such as the 85-letter run or header and claims without a
      // signature, must not count as a token here either.
      EXPECT_FALSE(holdsToken(*text)) << *text;
    }
    if (const json::Array* array = v->asArray()) {
      for (const json::Value& item : *array) todo.push_back(&item);
    }
    if (const json::Object* object = v->asObject()) {
      for (const auto& [name, item] : *object) {
        EXPECT_FALSE(holdsToken(name)) << name;
        todo.push_back(&item);
      }
    }
  }
}

// The cases come in pairs around each limit. A run of 86 letters is masked and one of 85 is shown;
// the line break after the 85 does not add to it. A header of 14 letters makes a token
// (shortestToken), one of 13 does not (headerTooShort), again without counting line breaks. A
// space after a dot breaks the token, a line break does not. Extra segments do not rescue a token,
// as moreSegments shows. A change to a limit in the mask needs both cases of its pair moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    testing::Values(
        // Whole tokens, wherever they stand.
        PlacementCase{"wholeValue", R"({"token":"<JWT>"})", R"({"token":"***"})"},
        PlacementCase{"authMember", R"({"auth":"<JWS>","register":{"trunks":{"b":"1"}}})",
                      R"({"auth":"***","register":{"trunks":{"b":"1"}}})"},
        PlacementCase{"insideText", R"({"t":"token=<JWS>;rest"})", R"({"t":"***"})"},
        PlacementCase{"insideTextLong", R"({"t":"token=<JWT>;rest"})", R"({"t":"***"})"},
        PlacementCase{"afterEscapedQuote", R"({"t":"say \"<JWS>\" now"})", R"({"t":"***"})"},
        PlacementCase{"afterSurrogatePair", R"({"t":"\ud83d\ude00<JWS>"})", R"({"t":"***"})"},
        PlacementCase{"afterUtf8", "{\"t\":\"\xF0\x9F\x98\x80<JWS>\"}", R"({"t":"***"})"},
        PlacementCase{"afterEscapedBackslash", R"({"t":"C:\\<JWS>"})", R"({"t":"***"})"},
        PlacementCase{"afterControlEscapes", R"({"t":"\n\t\u0000<JWS>"})", R"({"t":"***"})"},
        PlacementCase{"escapedDots", R"({"t":"<HDR>\u002e<CLM>\u002E<SIG>"})", R"({"t":"***"})"},
        PlacementCase{"escapedFirstLetter", R"({"t":"\u0065yJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.<CLM>.c2ln"})",
                      R"({"t":"***"})"},
        PlacementCase{"lineBreaksInside", R"({"t":"eyJhbGciOiJS\r\nUzI1NiIsInR5cCI6IkpXVCJ9.\n<CLM>.c2ln"})",
                      R"({"t":"***"})"},
        PlacementCase{"bearer", R"({"h":"Authorization: Bearer <JWS>"})", R"({"h":"***"})"},
        PlacementCase{"bearerWithoutSpace", R"({"h":"Bearer<JWS>"})", R"({"h":"***"})"},
        PlacementCase{"queryString", R"({"u":"https://api.example.com/v1?access_token=<JWS>&x=1"})",
                      R"({"u":"***"})"},
        PlacementCase{"cookie", R"({"c":"a=1; jwt=<JWS>; b=2"})", R"({"c":"***"})"},
        PlacementCase{"twoInOneString", R"({"t":"<JWS> <JWS>"})", R"({"t":"***"})"},
        PlacementCase{"severalMembers", R"({"a":"<JWS>","n":1,"b":"<JWT>","c":"x"})",
                      R"({"a":"***","n":1,"b":"***","c":"x"})"},
        PlacementCase{"nested", R"({"a":{"b":{"c":["x",{"d":"<JWS>"}]}},"e":"1"})",
                      R"({"a":{"b":{"c":["x",{"d":"***"}]}},"e":"1"})"},
        PlacementCase{"arrayElement", R"({"x":[1,"a","<JWS>",null]})", R"({"x":[1,"a","***",null]})"},
        PlacementCase{"memberName", R"({"<JWS>":1,"b":{"<JWT>":"c"}})", R"({"***":1,"b":{"***":"c"}})"},
        PlacementCase{"memberNameWithText", R"({"key <JWS>":{"v":"1"}})", R"({"***":{"v":"1"}})"},
        PlacementCase{"whitespace", " {\n \"t\" :\t\" <JWS> \" ,\r\n\"u\": [ \"<JWS>\" ] } ",
                      " {\n \"t\" :\t\"***\" ,\r\n\"u\": [ \"***\" ] } "},
        PlacementCase{"unsigned", R"({"t":"<HDR>.<CLM>."})", R"({"t":"***"})"},
        PlacementCase{"moreSegments", R"({"t":"<JWS>.ZXh0cmE.more"})", R"({"t":"***"})"},
        PlacementCase{"inTheFilter", R"({"register":{"trunks":{"b":"<JWS>","c":"7"}}})",
                      R"({"register":{"trunks":{"b":"***","c":"7"}}})"},
        PlacementCase{"jsonInsideAString", R"({"t":"{\"auth\":\"<JWS>\"}"})", R"({"t":"***"})"},
        PlacementCase{"spacedHeader", R"({"t":"eyAiYWxnIjogIlBTNTEyIiB9.<CLM>.c2ln"})", R"({"t":"***"})"},
        PlacementCase{"prettyHeaderEmptyClaims", R"({"t":"ewogICJhbGciOiAiUlMyNTYiCn0.e30."})",
                      R"({"t":"***"})"},
        PlacementCase{"shortestToken", R"({"t":"eyJhbGciOiIifQ.e30."})", R"({"t":"***"})"},
        PlacementCase{"lineBreakBeforeTheHeader", R"({"t":"x \r\neyJhbGciOiIifQ.e30.c2ln"})",
                      R"({"t":"***"})"},
        PlacementCase{"lineBreakInTheHeader", R"({"t":"eyJhbGci\nOiIifQ.e30.c2ln"})", R"({"t":"***"})"},
        // A token in pieces: the signature, or any long piece of it, is masked; header and claims
        // are only encoded JSON that the token carries in the clear, and shown when short.
        PlacementCase{"splitOverMembers", R"({"a":"<HDR>.<CLM>","b":"<SIG>"})",
                      R"({"a":"<HDR>.<CLM>","b":"***"})"},
        PlacementCase{"splitInsideSignature", R"({"a":"<HDR>.<CLM>.<SIGA>","b":"<SIGB>"})",
                      R"({"a":"***","b":"***"})"},
        PlacementCase{"splitInArray", R"({"x":["<HDR>","<CLM>","<SIG>"]})",
                      R"({"x":["<HDR>","<CLM>","***"]})"},
        PlacementCase{"signatureAlone", R"({"s":"<SIG>"})", R"({"s":"***"})"},
        PlacementCase{"signatureInText", R"({"s":"sig=<SIG>;"})", R"({"s":"***"})"},
        PlacementCase{"halfSignature", R"({"s":"<SIGB>"})", R"({"s":"***"})"},
        PlacementCase{"signatureLineBroken", R"({"s":"<SIGA>\r\n<SIGB>"})", R"({"s":"***"})"},
        PlacementCase{"runAtTheBound", R"({"s":"<RUN86>","t":"x <RUN86>"})", R"({"s":"***","t":"***"})"},
        // Near misses: ordinary values are shown as they are.
        PlacementCase{"runUnderTheBound", R"({"s":"<RUN85>","t":"<RUN85>\r\n"})",
                      R"({"s":"<RUN85>","t":"<RUN85>\r\n"})"},
        PlacementCase{"dottedNames", R"({"v":"1.2.3","h":"api.example.com","f":"config.yaml.example"})",
                      R"({"v":"1.2.3","h":"api.example.com","f":"config.yaml.example"})"},
        PlacementCase{"longHostName", R"({"h":"realtime-gateway-production-01.eu-west-1.example.com"})",
                      R"({"h":"realtime-gateway-production-01.eu-west-1.example.com"})"},
        PlacementCase{"wordsOpeningABrace",
                      R"({"h":"example-gateway-one.example.com","e":"eyes-and-ears-team.eyes.ok"})",
                      R"({"h":"example-gateway-one.example.com","e":"eyes-and-ears-team.eyes.ok"})"},
        PlacementCase{"mail", R"({"m":"first.last@eyes.example.com"})",
                      R"({"m":"first.last@eyes.example.com"})"},
        PlacementCase{
            "ids",
            R"({"id":"123e4567-e89b-12d3-a456-426614174000","sha":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})",
            R"({"id":"123e4567-e89b-12d3-a456-426614174000","sha":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})"},
        PlacementCase{"patterns",
                      R"({"register":{"trunks":{"b":"trunks:1:*","c":"users:*:x","dp":"2","cr":""}}})",
                      R"({"register":{"trunks":{"b":"trunks:1:*","c":"users:*:x","dp":"2","cr":""}}})"},
        PlacementCase{"headerAndClaimsOnly", R"({"t":"<HDR>.<CLM>"})", R"({"t":"<HDR>.<CLM>"})"},
        PlacementCase{"headerTooShort", R"({"t":"eyJhbGciOiIif.e30.c2ln","u":"eyJhbG\r\nciOiIif.e30.c2ln"})",
                      R"({"t":"eyJhbGciOiIif.e30.c2ln","u":"eyJhbG\r\nciOiIif.e30.c2ln"})"},
        PlacementCase{"claimsNotAnObject", R"({"t":"<HDR>.YWJjZGVm.c2ln"})",
                      R"({"t":"<HDR>.YWJjZGVm.c2ln"})"},
        PlacementCase{"headerNotAnObject", R"({"t":"YWJjZGVmZ2hpamtsbW5vcA.<CLM>.c2ln"})",
                      R"({"t":"YWJjZGVmZ2hpamtsbW5vcA.<CLM>.c2ln"})"},
        PlacementCase{"emptyClaims", R"({"t":"<HDR>..c2ln"})", R"({"t":"<HDR>..c2ln"})"},
        PlacementCase{"escapedBackslashForADot", R"({"t":"<HDR>\\.<CLM>.c2ln"})",
                      R"({"t":"<HDR>\\.<CLM>.c2ln"})"},
        PlacementCase{"otherSeparator", R"({"t":"<HDR>:<CLM>:c2ln","u":"<HDR>. <CLM>.c2ln"})",
                      R"({"t":"<HDR>:<CLM>:c2ln","u":"<HDR>. <CLM>.c2ln"})"},
        PlacementCase{"numbers", R"({"n":123456789012345678901234567890,"f":1.5e3,"b":true})",
                      R"({"n":123456789012345678901234567890,"f":1.5e3,"b":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the top level is the credentials record's own: nested "auth" members are not the token.
TEST(MaskTest, NestedAuthIsShown) {
  // The nested member comes first in the text, so a mask that simply took the first "auth" it met
  // would hide "x" and leave the real one visible.
  EXPECT_EQ(maskCredentials(R"({"register":{"auth":"x"},"auth":"SECRET"})"),
            R"({"register":{"auth":"x"},"auth":"***"})");
}

// The mask walks the members with json::ObjectMembers: it must accept exactly the texts that the
// reader takes as an object, and each span must be that member's value.
TEST(MaskTest, MembersAgreeWithTheReader) {
  // Counting the object around them, these texts nest 10000 and 10001 levels deep. The test does
  // not state which of them is accepted, only that both functions give the same answer.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  const std::string tooDeep = std::string(10000, '[') + std::string(10000, ']');
  // No expected result is listed, because json::Parse serves as the reference; a new text can be
  // added without saying whether it is valid. The list mixes objects, malformed objects and values
  // that are no object, such as "[]" and "null".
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
    // Cut to 60 characters because the deeply nested texts are about 20000 characters long and
    // would flood a failure message.
    SCOPED_TRACE(text.substr(0, 60));
    auto parsed = json::Parse(text);
    auto members = json::ObjectMembers(text);
    // The order matters: the parsed value may be looked at only once ok() has held.
    const bool isObject = parsed.ok() && parsed->asObject();
    // Stops the test on disagreement, since the code below dereferences `members` or reads its
    // error depending on `isObject` alone.
    ASSERT_EQ(members.ok(), isObject) << (members.ok() ? "" : members.error().message);
    if (!isObject) {
      // For "[]" or "null" the reader succeeds and has no error to compare; there it is enough
      // that ObjectMembers refuses the text.
      if (!parsed.ok()) {
        EXPECT_EQ(members.error().message, parsed.error().message);
      }
      continue;
    }
    std::vector<std::string> names;
    for (const auto& m : *members) {
      names.push_back(m.name);
      // `begin` is inclusive and `end` exclusive. In {"a":1} the value is the single character at
      // 5, so the span is 5 to 6.
      auto value = json::Parse(std::string_view(text).substr(m.begin, m.end - m.begin));
      EXPECT_TRUE(value.ok()) << m.name;
      // A JSON reader ignores spaces around a value, so the parse above would accept a span that
      // is too wide. These two checks require it to start and end on the value itself.
      EXPECT_NE(text[m.begin], ' ');
      EXPECT_NE(text[m.end - 1], ' ');
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : *parsed->asObject()) keys.push_back(k);
    std::sort(names.begin(), names.end());
    // ObjectMembers reports each occurrence of a repeated name, while the reader's object holds a
    // name once: {"a":...,"a":"x"} gives a, a here and a single a in `keys`. Sorting first is
    // required, as std::unique removes only neighbouring duplicates.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // `keys` is compared in the order the reader's object yields it, so this relies on that object
    // iterating in sorted order: n, t, f in the text must come back as f, n, t.
    EXPECT_EQ(names, keys);
  }
}

}  // namespace
}  // namespace realtime::websocket
