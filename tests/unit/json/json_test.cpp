// Record decoding through a field table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/json/json.hpp"

namespace realtime::json {
namespace {

struct Inner {
  std::string B;
  std::string C;
  bool operator==(const Inner&) const = default;
};

// The member names are chosen for the matching rules: ab and AB differ only in case, while Kind
// and Size begin with letters that have non-ASCII case variants. Reg is optional so that an absent
// or null record can be told from an empty one.
struct Rec {
  std::string Name;
  int64_t N = 0;
  std::string Kind;
  std::string Size;
  std::string ab;
  std::string AB;
  std::optional<Inner> Reg;
  bool operator==(const Rec&) const = default;
};

constexpr Field kInnerFields[] = {TextField<&Inner::B>("B"), TextField<&Inner::C>("C")};
constexpr RecordType kInnerType{kInnerFields};
// Order matters here: when a name matches only after case folding, the first field in the table
// takes it, so ab has to stay before AB for the folding cases.
constexpr Field kRecFields[] = {
    TextField<&Rec::Name>("Name"),
    Int64Field<&Rec::N>("N"),
    TextField<&Rec::Kind>("Kind"),
    TextField<&Rec::Size>("Size"),
    TextField<&Rec::ab>("ab"),
    TextField<&Rec::AB>("AB"),
    RecordField<&Rec::Reg>("Reg", kInnerType),
};
constexpr RecordType kRecType{kRecFields};

// Builds an expected record from a default one. Members the callback leaves alone stay at their
// defaults, so the comparison also catches a decoder that sets too much.
Rec with(auto f) {
  Rec r;
  f(r);
  return r;
}

// The name becomes part of the test name, so it must be unique in the table and made of letters,
// digits or underscores.
struct Case {
  const char* name;
  std::string input;
  Rec want;           // the record after decoding (also when a type error is reported)
  const char* error;  // nullptr: success; otherwise a fragment of the message
};

class DecodeCases : public ::testing::TestWithParam<Case> {};

// The record is compared after expected failures too. That is how the table tells a type error,
// which keeps the other members, from a syntax error, which leaves the record at its defaults.
TEST_P(DecodeCases, Decodes) {
  const Case& c = GetParam();
  Rec r;
  Status st = Decode(c.input, kRecType, r);
  if (c.error == nullptr) {
    EXPECT_TRUE(st.ok()) << st.error().message;
  } else {
    // Leaves the test at once on an unexpected success, so error() is read only from a failed
    // status.
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
  }
  EXPECT_EQ(r, c.want);
}

// U+212A, the Kelvin sign, folds to k and U+017F, the long s, to s, whether raw or escaped. Each
// byte of an invalid UTF-8 sequence becomes its own U+FFFD: E2 82 followed by x gives two of them
// and then x. Offsets in messages count from zero, so in the Trailing case the object fills 0 to
// 11, the space is 12 and the stray x is 13.
const Case kCases[] = {
    {"Plain", R"({"Name":"x","N":7})", with([](Rec& r) {
       r.Name = "x";
       r.N = 7;
     }),
     nullptr},
    {"WhiteSpaceAround", " \t\r\n{ \"Name\" : \"x\" }\n ", with([](Rec& r) { r.Name = "x"; }), nullptr},
    {"TopLevelNull", " null ", Rec{}, nullptr},
    {"UnknownIgnored", R"({"Extra":[1,{"a":[]}],"Name":"x"})", with([](Rec& r) { r.Name = "x"; }), nullptr},
    {"DuplicateLastWins", R"({"Name":"A","Name":"B"})", with([](Rec& r) { r.Name = "B"; }), nullptr},
    {"CaseInsensitive", R"({"name":"x","n":3})", with([](Rec& r) {
       r.Name = "x";
       r.N = 3;
     }),
     nullptr},
    {"KelvinSignEscaped", R"({"\u212Aind":"k"})", with([](Rec& r) { r.Kind = "k"; }), nullptr},
    {"KelvinSignRaw",
     "{\"\xE2\x84\xAA"
     "IND\":\"k\"}",
     with([](Rec& r) { r.Kind = "k"; }), nullptr},
    {"LongS", "{\"\xC5\xBFize\":\"s\"}", with([](Rec& r) { r.Size = "s"; }), nullptr},
    {"KelvinIsNotS", "{\"\xE2\x84\xAAize\":\"s\"}", Rec{}, nullptr},
    {"ExactBeforeFold", R"({"AB":"2","ab":"1"})", with([](Rec& r) {
       // An exact name beats a folded one. With folding alone, AB would have gone to ab, the
       // earlier field.
       r.ab = "1";
       r.AB = "2";
     }),
     nullptr},
    {"FoldTakesFirstField", R"({"Ab":"1","aB":"2"})", with([](Rec& r) { r.ab = "2"; }), nullptr},
    {"EscapedMemberName", R"({"N\u0061me":"x"})", with([](Rec& r) { r.Name = "x"; }), nullptr},
    {"NegativeInt", R"({"N":-5})", with([](Rec& r) { r.N = -5; }), nullptr},
    {"MinInt", R"({"N":-9223372036854775808})", with([](Rec& r) { r.N = INT64_MIN; }), nullptr},
    {"MaxInt", R"({"N":9223372036854775807})", with([](Rec& r) { r.N = INT64_MAX; }), nullptr},
    {"NullLeavesText", R"({"Name":"x","Name":null,"N":4,"N":null})", with([](Rec& r) {
       // A null is accepted for text and integer members alike and keeps the value already
       // decoded.
       r.Name = "x";
       r.N = 4;
     }),
     nullptr},
    {"NestedRecord", R"({"Reg":{"B":"1","c":"2"}})", with([](Rec& r) {
       // The nested record follows its own field table with the same folding, so c fills C.
       r.Reg = Inner{"1", "2"};
     }),
     nullptr},
    {"NestedTwiceMerges", R"({"Reg":{"B":"1"},"Reg":{"C":"2"}})", with([](Rec& r) {
       // A second object for the same member continues in the existing Inner, which is why B is
       // still 1.
       r.Reg = Inner{"1", "2"};
     }),
     nullptr},
    {"NestedNullResets", R"({"Reg":{"B":"1"},"Reg":null})", Rec{}, nullptr},
    {"NestedAfterNull", R"({"Reg":{"B":"1"},"Reg":null,"Reg":{"C":"2"}})", with([](Rec& r) {
       // The null in between drops the Inner, so the third Reg starts from a new one and the
       // earlier B is gone.
       r.Reg = Inner{"", "2"};
     }),
     nullptr},
    {"EmptyNested", R"({"Reg":{}})", with([](Rec& r) { r.Reg = Inner{}; }), nullptr},
    {"Escapes", R"({"Name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
     with([](Rec& r) { r.Name = "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"; }), nullptr},
    {"NulEscape", R"({"Name":"a\u0000b"})", with([](Rec& r) { r.Name = std::string("a\0b", 3); }), nullptr},
    {"LoneHighSurrogate", R"({"Name":"\ud800x"})", with([](Rec& r) { r.Name = "\xEF\xBF\xBDx"; }), nullptr},
    {"LoneLowSurrogate", R"({"Name":"\udc00"})", with([](Rec& r) { r.Name = "\xEF\xBF\xBD"; }), nullptr},
    {"HighThenNonLow", R"({"Name":"\ud800\u0041"})", with([](Rec& r) {
       // A high surrogate without its low half becomes U+FFFD, and the escape after it is still
       // decoded by itself as A. The literal is split because the A would otherwise be read as
       // another digit of the hex escape.
       r.Name =
           "\xEF\xBF\xBD"
           "A";
     }),
     nullptr},
    {"TwoHighs", R"({"Name":"\ud800\ud800\udc00"})",
     with([](Rec& r) { r.Name = "\xEF\xBF\xBD\xF0\x90\x80\x80"; }), nullptr},
    {"InvalidBytesEach", "{\"Name\":\"a\xFF\xC3\"}",
     with([](Rec& r) { r.Name = "a\xEF\xBF\xBD\xEF\xBF\xBD"; }), nullptr},
    {"TruncatedSequence", "{\"Name\":\"\xE2\x82x\"}",
     with([](Rec& r) { r.Name = "\xEF\xBF\xBD\xEF\xBF\xBDx"; }), nullptr},
    {"EncodedSurrogate", "{\"Name\":\"\xED\xA0\x80\"}",
     with([](Rec& r) { r.Name = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; }), nullptr},
    {"OverlongSlash", "{\"Name\":\"\xC0\xAF\"}", with([](Rec& r) { r.Name = "\xEF\xBF\xBD\xEF\xBF\xBD"; }),
     nullptr},
    {"ValidUtf8Kept", "{\"Name\":\"\xC3\xA9\xF4\x8F\xBF\xBF\"}",
     with([](Rec& r) { r.Name = "\xC3\xA9\xF4\x8F\xBF\xBF"; }), nullptr},
    {"InvalidByteInMemberName", "{\"Na\xFFme\":\"x\"}", Rec{}, nullptr},

    // Type errors: the field stays, the rest is decoded, the first error is reported.
    {"StringIntoInt", R"({"N":"5","Name":"x"})", with([](Rec& r) { r.Name = "x"; }), "string into field N"},
    {"FractionIntoInt", R"({"N":1.5})", Rec{}, "number 1.5 into field N of type int64"},
    {"PointZeroIntoInt", R"({"N":1.0})", Rec{}, "number 1.0"},
    {"ExponentIntoInt", R"({"N":1e3})", Rec{}, "number 1e3"},
    {"OverflowInt", R"({"N":9223372036854775808})", Rec{}, "number 9223372036854775808"},
    {"UnderflowInt", R"({"N":-9223372036854775809})", Rec{}, "number -9223372036854775809"},
    {"FirstTypeErrorWins", R"({"N":true,"Name":5,"Kind":"k"})", with([](Rec& r) { r.Kind = "k"; }),
     "bool into field N"},
    {"KeepsEarlierValue", R"({"Name":"x","Name":[1],"N":2,"N":{}})", with([](Rec& r) {
       // A value of the wrong kind does not disturb what an earlier duplicate stored. Both members
       // go wrong here, and the message names the first, Name.
       r.Name = "x";
       r.N = 2;
     }),
     "array into field Name"},
    {"StringIntoRecord", R"({"Reg":"x","Name":"y"})", with([](Rec& r) { r.Name = "y"; }),
     "string into field Reg"},
    {"TypeErrorInsideNested", R"({"Reg":{"B":1,"C":"c"}})", with([](Rec& r) {
       // Decoding goes on inside the nested record after the bad B, and the error names the inner
       // field, not Reg.
       r.Reg = Inner{"", "c"};
     }),
     "number 1 into field B"},
    {"TopLevelArray", "[1]", Rec{}, "array into a record"},
    {"TopLevelString", R"("x")", Rec{}, "string into a record"},
    {"TopLevelNumber", "5", Rec{}, "number 5 into a record"},
    {"TopLevelBool", "true", Rec{}, "bool into a record"},

    // Syntax errors: nothing is set, even members before the fault.
    {"Empty", "", Rec{}, "unexpected end of JSON input"},
    {"OnlySpace", "  ", Rec{}, "unexpected end of JSON input"},
    {"Truncated", R"({"Name":"x")", Rec{}, "unexpected end of JSON input"},
    {"TruncatedString", R"({"Name":"x)", Rec{}, "unexpected end of JSON input"},
    {"Trailing", R"({"Name":"x"} x)", Rec{}, "invalid character 'x' after top-level value at offset 13"},
    {"TwoValues", R"({"Name":"x"}{})", Rec{}, "after top-level value"},
    {"BadValue", R"({"Name":x})", Rec{}, "invalid character 'x' looking for beginning of value at offset 8"},
    {"TrailingComma", R"({"Name":"x",})", Rec{}, "looking for beginning of object key string"},
    {"MissingColon", R"({"Name" "x"})", Rec{}, "after object key"},
    {"ControlCharInString", "{\"Name\":\"a\nb\"}", Rec{}, "in string literal"},
    {"BadEscape", R"({"Name":"\x"})", Rec{}, "in string escape code"},
    {"BadUnicodeEscape", R"({"Name":"\u12G4"})", Rec{}, "hexadecimal"},
    {"LeadingZero", R"({"N":01})", Rec{}, "after object key:value pair"},
    {"BareMinus", R"({"N":-})", Rec{}, "in numeric literal"},
    {"BadFraction", R"({"N":1.})", Rec{}, "after decimal point"},
    {"BadExponent", R"({"N":1e})", Rec{}, "exponent"},
    {"BadLiteral", R"({"Name":nul})", Rec{}, "in literal"},
    {"SyntaxAfterTypeError", R"({"N":"x","Name":"y",)", Rec{}, "unexpected end"},
    {"ErrorInSkippedValue", R"({"Extra":[1,2}})", Rec{}, "after array element"},
};

// Each table entry runs as its own test under its name, so a failure points straight to the case.
INSTANTIATE_TEST_SUITE_P(Rules, DecodeCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The new Name and the null for Reg come before the fault, the missing value of N, yet neither may
// reach the caller's record.
TEST(DecodeRecord, SyntaxErrorLeavesCallersRecord) {
  Rec r;
  r.Name = "before";
  r.Reg = Inner{"b", "c"};
  // Copied before the call, so that the comparison covers the whole record and not just the
  // members in the text.
  Rec want = r;
  EXPECT_FALSE(Decode(R"({"Name":"x","Reg":null,"N":})", kRecType, r).ok());
  EXPECT_EQ(r, want);
}

// A depth of 2 gives [[]], so the result adds exactly that many levels.
std::string nested(size_t depth, const char* inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The limit is 10000 levels. With the outer object, 9999 arrays reach it exactly and pass, while
// 10000 arrays make 10001 and fail.
TEST(DecodeRecord, DepthLimit) {
  Rec r;
  // Inside an ignored member the full nesting counts, the record's own object included.
  const std::string ok = R"({"Extra":)" + nested(9999) + "}";
  EXPECT_TRUE(Decode(ok, kRecType, r).ok());
  const std::string deep = R"({"Extra":)" + nested(10000) + "}";
  Status st = Decode(deep, kRecType, r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("exceeded max depth"), std::string::npos) << st.error().message;
}

TEST(DecodeRecord, LongStringsAndManyMembers) {
  std::string big(100000, 'a');
  // Puts one newline escape deep inside the long value, so the decoder has to join long unescaped
  // stretches on both sides of it.
  big[5000] = '\\';
  big[5001] = 'n';
  std::string text = "{";
  // The record has no field named Other, so the decoder has to skip a thousand repeated members
  // before it reaches Name.
  for (int i = 0; i < 1000; ++i) text += R"("Other":"x",)";
  text += R"("Name":")" + big + "\"}";
  Rec r;
  ASSERT_TRUE(Decode(text, kRecType, r).ok());
  std::string want = big;
  // The two characters of the escape become one newline, so the expected value is 99,999 bytes
  // long.
  want.replace(5000, 2, "\n");
  EXPECT_EQ(r.Name, want);
}

}  // namespace
}  // namespace realtime::json
