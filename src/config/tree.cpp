/*
 * Turns YAML text into a tree of typed values and reads single settings back out of it. ParseTree
 * loads the document with yaml-cpp and converts its nodes recursively: convertMap lower-cases the
 * keys, convert branches on the node type, and convertScalar picks a type from the tag or the
 * plain spelling. Problems met on the way are thrown as ParseFailure and leave ParseTree as an
 * Error. Lookup then searches the finished tree by dotted key, and ToText and ToInt turn its
 * result, null pointer included, into a string or an integer.
 */
#include "src/config/tree.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <regex>
#include <set>
#include <utility>

#include "lib/base/quote.hpp"
#include "lib/base/utf8.hpp"

namespace realtime::config {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Not derived from std::exception, so ParseTree needs a separate handler for it.
struct ParseFailure {
  std::string message;
};

// Aliases make the node graph unbounded: an anchor can contain an alias to itself, and a few
// anchors can expand to billions of nodes. The parser itself stops plain nesting far below these.
constexpr int kMaxDepth = 1000;
constexpr std::size_t kMaxNodes = 1'000'000;

// depth falls again as guards are destroyed, while nodes only grows during a parse. An aliased
// node counts anew at each expansion, and that is what bounds repeated expansion.
struct Budget {
  int depth = 0;
  std::size_t nodes = 0;
};
// ParseTree must reset this before each parse, because nodes keeps its count from the previous one
// on the same thread.
thread_local Budget tBudget;

std::string atLine(const YAML::Node& n, std::string_view what);

class NodeGuard {
 public:
  explicit NodeGuard(const YAML::Node& n) {
    if (++tBudget.nodes > kMaxNodes)
      throw ParseFailure{atLine(n, "document expands to more than 1000000 nodes")};
    // Tested before the increment: a constructor that throws gets no destructor call, so a depth
    // already raised would not be lowered again.
    if (tBudget.depth + 1 > kMaxDepth)
      throw ParseFailure{atLine(n, "nesting deeper than 1000 levels (an alias inside its own anchor?)")};
    ++tBudget.depth;
  }
  ~NodeGuard() { --tBudget.depth; }
  NodeGuard(const NodeGuard&) = delete;
  NodeGuard& operator=(const NodeGuard&) = delete;
};

std::string atLine(const YAML::Node& n, std::string_view what) {
  return "yaml: line " + std::to_string(n.Mark().line + 1) + ": " + std::string(what);
}

// The whole text must be digits of the base and fit in int64_t. from_chars accepts a leading "-"
// but neither "+" nor a base prefix, so callers strip those first.
std::optional<int64_t> parseDigits(std::string_view digits, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// strtod does not know YAML's dotted spellings, so they are matched first; dropping "+" lets
// "+.inf" match ".inf".
double parseFloat(std::string s) {
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  const std::string lower = text::ToLower(s);
  if (lower == ".inf") return HUGE_VAL;
  if (lower == "-.inf") return -HUGE_VAL;
  if (lower == ".nan") return std::nan("");
  return std::strtod(s.c_str(), nullptr);
}

Value makeFloat(double d) {
  Value v;
  v.kind = Value::Kind::Float;
  v.number = d;
  return v;
}

Value makeText(std::string s) {
  Value v;
  v.kind = Value::Kind::Text;
  v.text = std::move(s);
  return v;
}

// Plain scalars by the YAML 1.2 core schema.
Value resolvePlain(const std::string& s) {
  // Each pattern must match the whole scalar, and order matters: kFloat also matches plain
  // integers, so kDec is tried before it. "10" becomes an Int, "1e3" a Float.
  static const std::regex kNull("null|Null|NULL|~|");
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kDec("[-+]?[0-9]+");
  static const std::regex kOct("0o[0-7]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  Value v;
  if (std::regex_match(s, kNull)) return v;
  if (std::regex_match(s, kBool)) {
    v.kind = Value::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  std::optional<int64_t> i;
  if (std::regex_match(s, kDec)) {
    // Base 10 even with a leading zero: plain 010 is 10, while a quoted "010" stays text and ToInt
    // reads it as octal, 8.
    i = parseDigits(std::string_view(s).substr(s[0] == '+' ? 1 : 0), 10);
    if (!i) return makeFloat(parseFloat(s));  // beyond 64 bits
  } else if (std::regex_match(s, kOct)) {
    i = parseDigits(std::string_view(s).substr(2), 8);
  } else if (std::regex_match(s, kHex)) {
    i = parseDigits(std::string_view(s).substr(2), 16);
  } else if (std::regex_match(s, kFloat)) {
    return makeFloat(parseFloat(s));
  }
  // Reached without a number by ordinary text, and by octal or hex literals too large for int64_t,
  // which keep their spelling as text.
  if (!i) return makeText(s);
  v.kind = Value::Kind::Int;
  v.integer = *i;
  return v;
}

Value convert(const YAML::Node& n);

Value::Map convertMap(const YAML::Node& n) {
  Value::Map out;
  // Repeats are judged before lower-casing, so "db" twice fails but "DB" and "db" do not. The node
  // type is included because a null key and a quoted empty key share the same raw text.
  std::map<std::pair<int, std::string>, int> seen;  // key as written -> line
  for (const auto& member : n) {
    const YAML::Node& k = member.first;
    if (!k.IsScalar() && !k.IsNull()) throw ParseFailure{atLine(k, "invalid map key")};
    std::string raw = k.IsScalar() ? k.Scalar() : std::string();
    const int line = k.Mark().line + 1;
    auto [prev, fresh] = seen.emplace(std::make_pair(static_cast<int>(k.Type()), raw), line);
    if (!fresh) {
      throw ParseFailure{atLine(
          k, "mapping key " + text::Quote(raw) + " already defined at line " + std::to_string(prev->second))};
    }
    // Two keys that differ only in case: the later one wins.
    out.insert_or_assign(text::ToLower(raw), convert(member.second));
  }
  return out;
}

Value convertScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". So 8080 is resolved to an
  // Int, while "8080" in quotes stays Text through the next test.
  if (tag == "?") return resolvePlain(s);
  if (tag.rfind(kCoreTag, 0) != 0) return makeText(s);
  const std::string_view type = std::string_view(tag).substr(kCoreTag.size());
  if (type == "str") return makeText(s);
  Value v = resolvePlain(s);
  // An explicit core tag must agree with the spelling: "!!int abc" fails, as does a core type not
  // named here. "!!float 3" passes and is widened to 3.0 below.
  const bool fits = (type == "int" && v.kind == Value::Kind::Int) ||
                    (type == "float" && (v.kind == Value::Kind::Float || v.kind == Value::Kind::Int)) ||
                    (type == "bool" && v.kind == Value::Kind::Bool) ||
                    (type == "null" && v.kind == Value::Kind::Null);
  if (!fits) throw ParseFailure{atLine(n, "cannot decode " + text::Quote(s) + " as !!" + std::string(type))};
  if (type == "float" && v.kind == Value::Kind::Int) return makeFloat(static_cast<double>(v.integer));
  return v;
}

// Recursion into values passes through here, so the guard counts each of them; map keys and the
// top-level mapping are not counted.
Value convert(const YAML::Node& n) {
  NodeGuard guard(n);
  Value v;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      v.kind = Value::Kind::Map;
      v.map = convertMap(n);
      break;
    case YAML::NodeType::Sequence:
      v.kind = Value::Kind::Seq;
      for (const auto& item : n) v.seq.push_back(convert(item));
      break;
    case YAML::NodeType::Scalar:
      return convertScalar(n);
    default:
      break;
  }
  return v;
}

std::string_view kindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Seq:
      return "!!seq";
    case Value::Kind::Int:
      return "!!int";
    case Value::Kind::Float:
      return "!!float";
    case Value::Kind::Bool:
      return "!!bool";
    default:
      return "!!str";
  }
}

// Tries the longest joined key first, so for "redis.db" a literal key "redis.db" wins over "db"
// inside "redis". from must be below segs.size(); the recursion keeps this, as it happens only
// when k < remaining.
const Value* find(const Value::Map& m, const std::vector<std::string>& segs, std::size_t from) {
  const std::size_t remaining = segs.size() - from;
  for (std::size_t k = remaining; k >= 1; --k) {
    std::string key = segs[from];
    for (std::size_t j = from + 1; j < from + k; ++j) key += "." + segs[j];
    auto it = m.find(key);
    if (it == m.end()) continue;
    const Value& v = it->second;
    // A null under the full remaining key ends the search of this mapping; shorter prefixes are
    // not tried.
    if (k == remaining) return v.kind == Value::Kind::Null ? nullptr : &v;
    if (v.kind == Value::Kind::Map) {
      if (const Value* r = find(v.map, segs, from + k)) return r;
    }
  }
  return nullptr;
}

// Go's rule: "_" only between digits or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Kind of the previous character: '^' start, '0' digit or base prefix, '_' underscore, '!'
  // anything else. "1_000" and "0x_1f" pass; "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      i = 2;
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Cuts a final "." followed by one or more zeros: "10.00" gives "10", but "10.", "1.50" and "100"
// come back unchanged.
std::string_view trimZeroDecimal(std::string_view s) {
  bool foundZero = false;
  for (std::size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) return s.substr(0, i - 1);
        return s;
      case '0':
        foundZero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

}  // namespace

Result<Value::Map> ParseTree(std::string_view content) {
  tBudget = Budget{};
  try {
    const YAML::Node doc = YAML::Load(std::string(content));
    if (doc.IsNull() || !doc.IsDefined()) return Value::Map{};
    if (!doc.IsMap()) {
      const Value top = convert(doc);
      if (top.kind == Value::Kind::Null) return Value::Map{};
      return Error{atLine(doc, "cannot unmarshal " + std::string(kindName(top)) + " into a mapping")};
    }
    return convertMap(doc);
  } catch (const ParseFailure& e) {
    return Error{e.message};
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// The result points into tree, so it must not outlive the entry or be used after the entry is
// replaced.
const Value* Lookup(const Value::Map& tree, std::string_view key) {
  const std::string lower = text::ToLower(key);
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = lower.find('.', start);
    // For the last segment dot is npos, and substr clamps the huge count to the end of the string.
    segs.push_back(lower.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return find(tree, segs, 0);
}

std::string ToText(const Value* v) {
  if (v == nullptr) return {};
  switch (v->kind) {
    case Value::Kind::Text:
      return v->text;
    case Value::Kind::Int:
      return std::to_string(v->integer);
    case Value::Kind::Bool:
      return v->boolean ? "true" : "false";
    case Value::Kind::Float: {
      if (std::isnan(v->number)) return "NaN";
      if (std::isinf(v->number)) return v->number > 0 ? "+Inf" : "-Inf";
      // Fixed notation writes 1e3 as "1000"; even the largest and smallest doubles fit in 400
      // characters this way.
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v->number, std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    default:
      return {};
  }
}

int64_t ToInt(const Value* v) {
  if (v == nullptr) return 0;
  switch (v->kind) {
    case Value::Kind::Int:
      return v->integer;
    case Value::Kind::Bool:
      return v->boolean ? 1 : 0;
    case Value::Kind::Text:
      return ParseIntText(v->text).value_or(0);
    case Value::Kind::Float: {
      // NaN, infinities and values beyond 64 bits cannot be converted.
      const double t = std::trunc(v->number);
      // Written as a negation so that NaN, which fails both comparisons, is caught too. Casting a
      // double outside this range would be undefined behaviour. 2.9 gives 2, -2.9 gives -2.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return 0;
      return static_cast<int64_t>(t);
    }
    default:
      return 0;
  }
}

std::optional<int64_t> ParseIntText(std::string_view s) {
  s = trimZeroDecimal(s);
  const std::string_view original = s;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  // A prefix counts only with something after it, so "0x" alone is taken as octal and fails on the
  // 'x'. "010" is 8, "08" fails, and "0" leaves no digits and gives 0.
  if (s[0] == '0') {
    const char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (c == 'x' || c == 'b' || c == 'o') {
      base = c == 'x' ? 16 : c == 'b' ? 2 : 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  constexpr uint64_t kMax = uint64_t{1} << 63;  // the magnitude of the most negative value
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const char lc = static_cast<char>(c | 0x20);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests n * base + d <= kMax without overflowing. In base 10, with n = 922337203685477580, a
    // next digit of 8 reaches exactly 2^63 and passes; 9 is refused.
    if (n > (kMax - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(original)) return std::nullopt;
  // 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly; without the minus
  // sign the same magnitude is refused below.
  if (negative) return n == kMax ? INT64_MIN : -static_cast<int64_t>(n);
  if (n >= kMax) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace realtime::config
