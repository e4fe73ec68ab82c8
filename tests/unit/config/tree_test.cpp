/*
 * Feeds short YAML texts to ParseTree and compares the outcome with tables of expected values or
 * message fragments. A successful parse yields a Value::Map; Lookup finds a value in it by dotted
 * key, and ToText and ToInt convert what was found. Most tests go through the parse helper, while
 * those that expect an error or an empty tree call ParseTree directly. The failure table also
 * covers the limits on nesting depth and node count.
 */
#include "src/config/tree.hpp"

#include <gtest/gtest.h>

namespace realtime::config {
namespace {

// A failed parse is recorded without stopping the test, and the caller goes on with an empty map.
// Tests that expect a failure must call ParseTree themselves, because this helper would report it.
Value::Map parse(std::string_view doc) {
  auto tree = ParseTree(doc);
  EXPECT_TRUE(tree.ok()) << doc << ": " << (tree.ok() ? "" : tree.error().message);
  return tree.ok() ? *tree : Value::Map{};
}

// The yaml member is source text with its quotes, so 5 and "5" are separate cases: the first is a
// YAML number, the second a string holding a digit.
struct ScalarCase {
  std::string yaml;  // the value of key "v"
  std::string text;
  int64_t integer;
};

// The same characters convert differently when quoted. Plain 010 is the number 10, but quoted
// "010" keeps its text and ToInt reads the leading zero as octal, giving 8. Plain floats are cut
// towards zero (5.9 gives 5, -5.9 gives -5), whereas a quoted fraction counts only if it is all
// zeros: "5.000" gives 5, "5.5" gives 0.
TEST(Conversions, ScalarsAsTextAndInteger) {
  // Anything ToInt cannot represent becomes 0 instead of being clamped: 9223372036854775807 is
  // kept, one more gives 0. A single underscore between digits or after a base prefix is accepted,
  // so 1_000 is 1000, but doubled, leading or trailing ones give 0.
  const ScalarCase cases[] = {
      {"5", "5", 5},
      {"\"5\"", "5", 5},
      {"'5.0'", "5.0", 5},
      {"\"5.000\"", "5.000", 5},
      {"5.0", "5", 5},
      {"5.9", "5.9", 5},
      {"-5.9", "-5.9", -5},
      {"1.5", "1.5", 1},
      {"0.1", "0.1", 0},
      {"-0.0", "-0", 0},
      {"1e20", "100000000000000000000", 0},
      {"1e-7", "0.0000001", 0},
      {"1.", "1", 1},
      {".5", "0.5", 0},
      {".inf", "+Inf", 0},
      {"-.Inf", "-Inf", 0},
      {".NaN", "NaN", 0},
      {"true", "true", 1},
      {"False", "false", 0},
      {"TRUE", "true", 1},
      {"yes", "yes", 0},
      {"on", "on", 0},
      {"~", "", 0},
      {"null", "", 0},
      {"", "", 0},
      {"\"null\"", "null", 0},
      {"\"\"", "", 0},
      {"010", "10", 10},
      {"\"010\"", "010", 8},
      {"0o17", "15", 15},
      {"0x1F", "31", 31},
      {"+7", "7", 7},
      {"-12", "-12", -12},
      {"\"+7\"", "+7", 7},
      {"\"0x10\"", "0x10", 16},
      {"\"-0X10\"", "-0X10", -16},
      {"\"0b101\"", "0b101", 5},
      {"\"0O17\"", "0O17", 15},
      {"1_000", "1_000", 1000},
      {"\"0x_1f\"", "0x_1f", 31},
      {"\"0_7\"", "0_7", 7},
      {"\"1__0\"", "1__0", 0},
      {"\"_1\"", "_1", 0},
      {"\"1_\"", "1_", 0},
      {"\"5.\"", "5.", 0},
      {"\"5.5\"", "5.5", 0},
      {"\".0\"", ".0", 0},
      {"\" 5\"", " 5", 0},
      {"\"5 \"", "5 ", 0},
      {"\"08\"", "08", 0},
      {"\"0x\"", "0x", 0},
      {"\"-\"", "-", 0},
      {"debug", "debug", 0},
      {"\"9223372036854775807\"", "9223372036854775807", INT64_MAX},
      {"\"-9223372036854775808\"", "-9223372036854775808", INT64_MIN},
      {"\"9223372036854775808\"", "9223372036854775808", 0},
      {"9223372036854775807", "9223372036854775807", INT64_MAX},
      {"9223372036854775808", "9223372036854775808", 0},
      {"[1, 2]", "", 0},
      {"{a: 1}", "", 0},
      {"!!str 5", "5", 5},
      {"!!float 5", "5", 5},
      {"|\n  5\n", "5\n", 0},
      {"2001-12-14", "2001-12-14", 0},
      {"127.0.0.1:8080", "127.0.0.1:8080", 0},
  };
  for (const auto& c : cases) {
    // The newline ends the value, and the block scalar case relies on its own indented second line
    // to stay inside v.
    const Value::Map tree = parse("v: " + c.yaml + "\n");
    const Value* v = Lookup(tree, "v");
    EXPECT_EQ(ToText(v), c.text) << "v: " << c.yaml;
    EXPECT_EQ(ToInt(v), c.integer) << "v: " << c.yaml;
  }
}

struct LookupCase {
  std::string doc;
  std::string key;
  std::string want;
};

// For a.b.c the literal key is tried first, then a.b with c, then a with b.c. If a.b exists but
// has no c, or is a scalar such as 5, the search goes on to the shorter prefix and finds 2. A
// literal a.b.c holding null counts as found, so the nested 2 is not used.
TEST(Lookup, DottedPrefixesLongestFirstIgnoringCase) {
  // Case folding reaches beyond ASCII, and the non-string keys 1 and true are found by their text.
  const LookupCase cases[] = {
      {"WS:\n  Listen: a\n", "ws.listen", "a"},
      {"ws:\n  listen: a\n", "WS.Listen", "a"},
      {"ws:\n  listen: nested\nws.listen: literal\n", "ws.listen", "literal"},
      {"ws.listen: literal\nws:\n  listen: nested\n", "ws.listen", "literal"},
      {"WS.LISTEN: literal\n", "ws.listen", "literal"},
      {"http:\n  api.brand: x\n", "http.api.brand", "x"},
      {"http.api:\n  brand: y\n", "http.api.brand", "y"},
      {"a.b: {c: 1}\na: {b: {c: 2}}\n", "a.b.c", "1"},
      {"a.b: {x: 1}\na: {b: {c: 2}}\n", "a.b.c", "2"},
      {"a.b: 5\na: {b: {c: 2}}\n", "a.b.c", "2"},
      {"a.b.c: null\na: {b: {c: 2}}\n", "a.b.c", ""},
      {"a: {b: ~}\n", "a.b", ""},
      {"a: {b: 1}\n", "a", ""},
      {"a: {b: 1}\n", "a.b.c", ""},
      {"a: {b: 1}\n", "b", ""},
      {"list:\n  - a: 1\n", "list.a", ""},
      {"list:\n  - a: 1\n", "list.0.a", ""},
      {"1: one\n", "1", "one"},
      {"true: yes\n", "TRUE", "yes"},
      {"\xc3\x84: umlaut\n", "\xc3\xa4", "umlaut"},
      {"ws:\n  listen: 8080\n", "ws.listen", "8080"},
  };
  // The map returned by parse lives until the end of the full statement, long enough for ToText to
  // read through the pointer from Lookup. Keeping that pointer for a later statement would outlive
  // the map.
  for (const auto& c : cases)
    EXPECT_EQ(ToText(Lookup(parse(c.doc), c.key)), c.want) << c.doc << " / " << c.key;
}

TEST(ParseTree, KeysLowerCasedInsideSequences) {
  const Value::Map tree = parse("List:\n  - Name: A\n    Inner: {DEEP: 1}\n");
  const Value* list = Lookup(tree, "list");
  // These three checks stop the test before a null pointer is followed or a missing element is
  // indexed.
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->kind, Value::Kind::Seq);
  ASSERT_EQ(list->seq.size(), 1u);
  const Value::Map& item = list->seq[0].map;
  // Asks the map directly, since Lookup ignores case and could not show that the stored key itself
  // is lower case.
  ASSERT_TRUE(item.count("name"));
  EXPECT_EQ(item.at("name").text, "A");  // values keep their case
  EXPECT_EQ(ToInt(Lookup(item, "inner.deep")), 1);
}

TEST(ParseTree, EmptyDocumentsGiveEmptyTree) {
  for (std::string_view doc : {"", "~\n", "null\n", "# only a comment\n", "---\n", "--- ~\n...\n"}) {
    auto tree = ParseTree(doc);
    ASSERT_TRUE(tree.ok()) << doc;
    EXPECT_TRUE(tree->empty()) << doc;
  }
}

// The second document is a sequence, which the Failures table rejects as a root, so success here
// shows that it is not judged at all.
TEST(ParseTree, OnlyTheFirstDocument) {
  const Value::Map tree = parse("a: 1\n---\n- not\n- a mapping\n");
  EXPECT_EQ(ToInt(Lookup(tree, "a")), 1);
  EXPECT_EQ(tree.size(), 1u);
}

// Both keys fold to ws, yet duplicates are judged by the spelling in the text, so this parses.
// Which of the two values survives is left open.
TEST(ParseTree, CaseVariantsAreNoDuplicates) {
  const Value::Map tree = parse("Ws: {listen: a}\nwS: {listen: b}\n");
  const std::string v = ToText(Lookup(tree, "ws.listen"));
  EXPECT_TRUE(v == "a" || v == "b") << v;
}

struct FailureCase {
  std::string doc;
  std::string fragment;  // part of the parser's description
};

TEST(ParseTree, Failures) {
  const FailureCase cases[] = {
      {"- a\n- b\n", "!!seq"},
      {"just text\n", "!!str"},
      {"\"null\"\n", "!!str"},
      {"42\n", "!!int"},
      {"a: 1\nb: 2\na: 3\n", "mapping key \"a\" already defined at line 1"},
      {"a: 1\n\"a\": 2\n", "mapping key \"a\" already defined"},
      {"a:\n  b: 1\n  b: 2\n", "mapping key \"b\" already defined at line 2"},
      {"l:\n  - x: 1\n    x: 2\n", "mapping key \"x\" already defined"},
      {"a: [1\n", ""},
      {"a: b: c\n", ""},
      {"? [a]\n: 1\n", "invalid map key"},
      {"v: !!int abc\n", "!!int"},
      // An alias inside its own anchor: the node graph has a cycle.
      {"a: &x\n  b: *x\n", "nesting deeper than 1000 levels"},
      {"&x\nc: *x\n", "nesting deeper than 1000 levels"},
      // Aliases of aliases: a few lines that expand to ten million nodes.
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "more than 1000000 nodes"},
  };
  for (const auto& c : cases) {
    auto tree = ParseTree(c.doc);
    // Stops here on an unexpected success, because error() is read next.
    ASSERT_FALSE(tree.ok()) << c.doc;
    EXPECT_NE(tree.error().message.find(c.fragment), std::string::npos)
        << c.doc << ": " << tree.error().message;
  }
}

}  // namespace
}  // namespace realtime::config
