// Flat records read in place: whenever the in-place reader claims a text, the general decoder
// gives the same values; it claims the usual stored forms and leaves every other text to it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace realtime::json {
namespace {

struct Flat {
  std::string Name;
  int64_t N = 0;
  std::string Call;  // "Call-ID"
  std::string ab;
  std::string AB;
  std::string Ks;
};

constexpr Field kFlatFields[] = {
    TextField<&Flat::Name>("Name"), Int64Field<&Flat::N>("N"),  TextField<&Flat::Call>("Call-ID"),
    TextField<&Flat::ab>("ab"),     TextField<&Flat::AB>("AB"), TextField<&Flat::Ks>("Ks"),
};
constexpr RecordType kFlatType{kFlatFields};
constexpr size_t kCount = std::size(kFlatFields);

// The in-place reading of `text`, checked against Decode. Returns whether it was claimed.
bool claimedAndAgrees(std::string_view text) {
  std::string_view views[kCount];
  int64_t ints[kCount];
  const bool claimed = DecodePlain(text, kFlatType, views, ints);
  if (!claimed) return false;
  Flat slow;
  Status st = Decode(text, kFlatType, slow);
  EXPECT_TRUE(st.ok()) << "claimed, but Decode fails: " << text;
  if (!st.ok()) return true;
  EXPECT_EQ(views[0], slow.Name) << text;
  EXPECT_EQ(ints[1], slow.N) << text;
  EXPECT_EQ(views[2], slow.Call) << text;
  EXPECT_EQ(views[3], slow.ab) << text;
  EXPECT_EQ(views[4], slow.AB) << text;
  EXPECT_EQ(views[5], slow.Ks) << text;
  return true;
}

struct Case {
  const char* text;
  bool claimed;
};

TEST(DecodePlain, ClaimsPlainTextsOnly) {
  const Case cases[] = {
      // Claimed: plain strings and integers, any order, white space, duplicates, unknown members.
      {R"({"Name":"n","N":5,"Call-ID":"c@h","ab":"x","AB":"y","Ks":"k"})", true},
      {R"({})", true},
      {" \t\r\n{ \"N\" : -0 , \"Name\" : \"a\" } \n", true},
      {R"({"Name":"A","Name":"B"})", true},
      {R"({"N":9223372036854775807,"N":-9223372036854775808})", true},
      {R"({"Other":"x","Other2":12,"Name":"n"})", true},
      {"{\"Name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F/\"}", true},
      {R"({"name":"lower","call-id":"c","n":3})", true},  // case-folded names
      {R"({"aB":"first field that folds"})", true},
      {R"({"Name":"exactly sixteen!","Call-ID":"longer than thirty-two bytes of plain text"})", true},
      // Left to Decode: escapes, bytes the writer escapes, invalid UTF-8, U+2028.
      {R"({"Name":"a\"b"})", false},
      {R"({"Name":"a\u0041"})", false},
      {R"({"Name":"a<b"})", false},
      {R"({"Name":"a>b"})", false},
      {R"({"Name":"a&b"})", false},
      {"{\"Name\":\"a\x01\"}", false},
      {"{\"Name\":\"a\x80\"}", false},
      {"{\"Name\":\"\xE2\x80\xA8\"}", false},
      {"{\"Name\":\"\xE2\x80\xA9\"}", false},
      {"{\"Name\":\"\xED\xA0\x80\"}", false},
      {"{\"K\xE2\x84\xAAs\":\"kelvin\"}", false},  // a non-ASCII name
      {R"({"Na\u006de":"n"})", false},
      // Left to Decode: other kinds of values and type errors.
      {R"({"Name":null})", false},
      {R"({"N":null})", false},
      {R"({"Other":true})", false},
      {R"({"Other":[1]})", false},
      {R"({"Other":{"a":1}})", false},
      {R"({"Other":1.5})", false},
      {R"({"Other":1e3})", false},
      {R"({"N":"5"})", false},
      {R"({"Name":5})", false},
      {R"({"N":1.0})", false},
      {R"({"N":9223372036854775808})", false},
      {R"({"N":-})", false},
      // Left to Decode: everything that is not one whole object.
      {"", false},
      {"null", false},
      {"[]", false},
      {R"("x")", false},
      {"{", false},
      {R"({"Name":"n")", false},
      {R"({"Name":"n"}x)", false},
      {R"({"Name":"n"}{})", false},
      {R"({"Name":"n",})", false},
      {R"({,})", false},
      {R"({"Name" "n"})", false},
      {R"({"N":01})", false},
      {R"({"N":-01})", false},
      {R"({"Name":"unterminated)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claimedAndAgrees(c.text), c.claimed) << c.text;
  }
}

// Every text one edit away from plain ones: whatever is claimed, Decode agrees with.
TEST(DecodePlain, AgreesWithDecodeAroundPlainTexts) {
  const std::string seeds[] = {
      R"({"Name":"name","N":-12,"Call-ID":"id@host","ab":"x","AB":"yy","Ks":"k s"})",
      " { \"Ks\" : \"caf\xC3\xA9\" , \"N\" : 0 , \"x\" : 7 } ",
  };
  const std::string edits = std::string("\"\\<>&{}[],:-.eE0 1a\n") + '\0' + "\x1f\x7f\x80\xC3\xE2\xF0";
  size_t claimed = 0;
  size_t total = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(claimedAndAgrees(seed)) << seed;
    for (size_t i = 0; i <= seed.size(); ++i) {
      std::vector<std::string> variants;
      if (i < seed.size()) variants.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char e : edits) {
        variants.push_back(seed.substr(0, i) + e + seed.substr(i));
        if (i < seed.size()) {
          std::string replaced = seed;
          replaced[i] = e;
          variants.push_back(replaced);
        }
      }
      for (const std::string& v : variants) {
        ++total;
        if (claimedAndAgrees(v)) ++claimed;
      }
    }
  }
  // Both sides of the fence are exercised.
  EXPECT_GT(claimed, total / 10);
  EXPECT_LT(claimed, total);
}

}  // namespace
}  // namespace realtime::json
