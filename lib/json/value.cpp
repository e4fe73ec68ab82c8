// Generic values: Parse builds them, ObjectMembers checks them as Parse would without building
// them, and a Value frees its nesting without recursion.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "lib/json/lexer.hpp"

namespace realtime::json {
namespace {

using lex::describeNumber;
using lex::isDigit;
using lex::kMaxDepth;
using lex::Lexer;
using lex::Str;

// A number's text as a double. A value beyond the double range sets `rangeError` (the first one
// only); underflow reads as zero or a denormal.
double toDouble(std::string_view text, std::string& rangeError) {
  // from_chars leaves d unchanged when the value is out of range, for overflow and underflow
  // alike. strtod then tells them apart: 1e999 gives infinity and sets the error, 1e-999 gives
  // zero and does not. It needs a terminated string, hence the copy.
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(d) && rangeError.empty()) {
      rangeError = "cannot decode " + describeNumber(text) + " into a value of type double";
    }
  }
  return d;
}

// Builds the tree with an explicit stack of open containers, so deep input does not deepen the
// call stack. A finished value goes through attach into the innermost open container, or becomes
// the result when none is open.
class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : lex_(text) {}
  Result<Value> run(Trailing trailing);

 private:
  struct Frame {
    Value container;
    // The name of the member whose value is being read; attach moves it into the Object, and the
    // next member assigns it again.
    std::string key;
  };

  bool readScalar(Value& out);
  // Stores a finished value in the enclosing container (or as the result).
  void attach(Value&& v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& top = frames_.back();
    if (auto* arr = std::get_if<Array>(&top.container.data)) {
      arr->push_back(std::move(v));
    } else {
      // A repeated name replaces the earlier value, so {"a":1,"a":2} ends with 2.
      std::get<Object>(top.container.data).insert_or_assign(std::move(top.key), std::move(v));
    }
  }

  Lexer lex_;
  std::vector<Frame> frames_;
  std::string buf_;
  Value result_;
  // Held back until the text has been read, so that a syntax error further on is the one reported.
  std::string rangeError_;
};

bool ValueParser::readScalar(Value& out) {
  const char c = lex_.peek();
  if (c == '"') {
    buf_.clear();
    Str s;
    if (!lex_.readString(buf_, s)) return false;
    out.data = std::string(lex_.view(s, buf_));
    return true;
  }
  if (c == '-' || isDigit(c)) {
    std::string_view text;
    bool integer;
    if (!lex_.readNumber(text, integer)) return false;
    out.data = toDouble(text, rangeError_);
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    int which;
    if (!lex_.readLiteral(which)) return false;
    if (which == 2) {
      out.data = nullptr;
    } else {
      // Literal 1 is true and the remaining one false, stored as a bool.
      out.data = which == 1;
    }
    return true;
  }
  return lex_.fail("looking for beginning of value");
}

// Alternates between reading a value, closing containers after it, and reading a member name. The
// flag expectValue says whether the next turn starts with a value, and the label member is entered
// from two places: after an opening brace and after a comma in an object.
Result<Value> ValueParser::run(Trailing trailing) {
  bool expectValue = true;
  for (;;) {
    if (expectValue) {
      if (!lex_.more()) return Error{lex_.syntaxError()};
      const char c = lex_.peek();
      if (c == '{' || c == '[') {
        // Checked before the push, so that at most kMaxDepth containers are open.
        if (frames_.size() >= kMaxDepth) {
          lex_.failDepth();
          return Error{lex_.syntaxError()};
        }
        lex_.advance();
        Frame f;
        if (c == '{') {
          f.container.data = Object{};
        } else {
          f.container.data = Array{};
        }
        frames_.push_back(std::move(f));
        if (!lex_.more()) return Error{lex_.syntaxError()};
        if (lex_.peek() == (c == '{' ? '}' : ']')) {
          lex_.advance();
          // The container is moved out before its frame is popped, because attach must see the
          // enclosing frame on top.
          Value done = std::move(frames_.back().container);
          frames_.pop_back();
          attach(std::move(done));
        } else if (c == '{') {
          expectValue = false;  // a member name comes first
          // Jumps over the loop that follows a value: the object has just been opened, and no
          // comma or closing brace is due.
          goto member;
        } else {
          continue;
        }
      } else {
        Value v;
        if (!readScalar(v)) return Error{lex_.syntaxError()};
        attach(std::move(v));
      }
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (frames_.empty()) {
        // Without Trailing::Reject, whatever follows the value is left unread and does not affect
        // the result.
        if (trailing == Trailing::Reject) {
          lex_.skipWs();
          if (!lex_.atEnd()) {
            lex_.fail("after top-level value");
            return Error{lex_.syntaxError()};
          }
        }
        if (!rangeError_.empty()) return Error{std::move(rangeError_)};
        return std::move(result_);
      }
      lex_.skipWs();
      if (lex_.atEnd()) {
        lex_.fail("");
        return Error{lex_.syntaxError()};
      }
      const bool isArray = std::holds_alternative<Array>(frames_.back().container.data);
      const char d = lex_.peek();
      if (d == ',') {
        lex_.advance();
        break;
      }
      if (d == (isArray ? ']' : '}')) {
        lex_.advance();
        Value done = std::move(frames_.back().container);
        frames_.pop_back();
        // A closed container is itself a finished value, so the loop looks again at what follows
        // it in its parent: ]] closes two levels in two turns.
        attach(std::move(done));
        continue;
      }
      lex_.fail(isArray ? "after array element" : "after object key:value pair");
      return Error{lex_.syntaxError()};
    }
    if (std::holds_alternative<Array>(frames_.back().container.data)) {
      expectValue = true;
      continue;
    }
  member:
    expectValue = true;
    if (!lex_.more()) return Error{lex_.syntaxError()};
    if (lex_.peek() != '"') {
      lex_.fail("looking for beginning of object key string");
      return Error{lex_.syntaxError()};
    }
    {
      buf_.clear();
      Str s;
      if (!lex_.readString(buf_, s)) return Error{lex_.syntaxError()};
      // Copied out of buf_, which the member's value may overwrite if it is a string.
      frames_.back().key.assign(lex_.view(s, buf_));
    }
    if (!lex_.more()) return Error{lex_.syntaxError()};
    if (lex_.peek() != ':') {
      lex_.fail("after object key");
      return Error{lex_.syntaxError()};
    }
    lex_.advance();
  }
}

// Checks values as ValueParser reads them, without building them.
class Skipper {
 public:
  explicit Skipper(Lexer& lex) : lex_(lex) {}

  const std::string& rangeError() const { return rangeError_; }

  // The member name and its colon, white space before the name already skipped.
  bool memberName(std::string& name) {
    if (lex_.peek() != '"') return lex_.fail("looking for beginning of object key string");
    buf_.clear();
    Str s;
    if (!lex_.readString(buf_, s)) return false;
    name.assign(lex_.view(s, buf_));
    if (!lex_.more()) return false;
    if (lex_.peek() != ':') return lex_.fail("after object key");
    lex_.advance();
    return true;
  }

  // One value at the lexer, white space before it already skipped; `depth` containers enclose it.
  bool value(size_t depth) {
    // Cleared rather than created anew, so its storage serves the next call. A flag is enough per
    // container, since it decides which closing bracket and separator rules apply.
    open_.clear();  // per container: whether it is an array
    std::string ignored;
    for (;;) {
      const char c = lex_.peek();
      if (c == '{' || c == '[') {
        // The enclosing containers count too, so that nesting is refused at the same depth as in
        // ValueParser.
        if (depth + open_.size() >= kMaxDepth) return lex_.failDepth();
        lex_.advance();
        open_.push_back(c == '[');
        if (!lex_.more()) return false;
        if (lex_.peek() == (c == '[' ? ']' : '}')) {
          lex_.advance();
          open_.pop_back();
        } else {
          // Leaves the lexer on the first character of the member's value, which is what the top
          // of the loop expects.
          if (c == '{' && (!memberName(ignored) || !lex_.more())) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers, or move on to the next element or member.
      for (;;) {
        // Returns right after the value's last character, before white space is skipped, so the
        // caller's offset marks the exact end.
        if (open_.empty()) return true;
        lex_.skipWs();
        if (lex_.atEnd()) return lex_.fail("");
        const bool isArray = open_.back();
        const char d = lex_.peek();
        if (d == ',') {
          lex_.advance();
          if (!lex_.more()) return false;
          if (!isArray && (!memberName(ignored) || !lex_.more())) return false;
          break;
        }
        if (d != (isArray ? ']' : '}'))
          return lex_.fail(isArray ? "after array element" : "after object key:value pair");
        lex_.advance();
        open_.pop_back();
      }
    }
  }

 private:
  bool scalar() {
    const char c = lex_.peek();
    if (c == '"') {
      buf_.clear();
      Str s;
      return lex_.readString(buf_, s);
    }
    if (c == '-' || isDigit(c)) {
      std::string_view text;
      bool integer;
      if (!lex_.readNumber(text, integer)) return false;
      // The double is discarded; the call is made for its effect on rangeError_, so that a number
      // such as 1e999 is refused here as well.
      toDouble(text, rangeError_);
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      int which;
      return lex_.readLiteral(which);
    }
    return lex_.fail("looking for beginning of value");
  }

  Lexer& lex_;
  std::string buf_;
  std::vector<bool> open_;
  std::string rangeError_;
};

// Scalars and empty containers give false: destroying them goes no deeper, so they need no place
// on the stack.
bool holdsChildren(const Value& v) {
  if (const Array* a = v.asArray()) return !a->empty();
  if (const Object* o = v.asObject()) return !o->empty();
  return false;
}

// Moves the nested containers of `v` onto `stack` and empties `v`.
void detachChildren(Value& v, std::vector<Value>& stack) {
  if (auto* a = std::get_if<Array>(&v.data)) {
    for (Value& e : *a)
      if (holdsChildren(e)) stack.push_back(std::move(e));
    // Destroys what is left in the array here; the non-empty containers among its elements have
    // already been moved to the stack.
    a->clear();
  } else if (auto* o = std::get_if<Object>(&v.data)) {
    for (auto& [k, e] : *o)
      if (holdsChildren(e)) stack.push_back(std::move(e));
    o->clear();
  }
}

}  // namespace

// Returns one span per member in text order, so a repeated name appears more than once, whereas
// Parse keeps the last. The span runs from begin up to but not including end: for {"a": 12} they
// are 6 and 8.
Result<std::vector<MemberSpan>> ObjectMembers(std::string_view text) {
  Lexer lex(text);
  Skipper skip(lex);
  std::vector<MemberSpan> members;
  auto failed = [&] { return Error{lex.syntaxError()}; };
  if (!lex.more()) return failed();
  // Decided on the first character alone, so another kind of value gets this message without a
  // check of its syntax.
  if (lex.peek() != '{') return Error{"not a JSON object"};
  lex.advance();
  if (!lex.more()) return failed();
  if (lex.peek() == '}') {
    lex.advance();
  } else {
    for (;;) {
      MemberSpan m;
      if (!skip.memberName(m.name) || !lex.more()) return failed();
      m.begin = lex.offset();
      // The 1 stands for the outer object, which is already open but unknown to the skipper.
      if (!skip.value(1)) return failed();
      m.end = lex.offset();
      members.push_back(std::move(m));
      lex.skipWs();
      if (lex.atEnd()) {
        lex.fail("");
        return failed();
      }
      if (lex.peek() == '}') {
        lex.advance();
        break;
      }
      if (lex.peek() != ',') {
        lex.fail("after object key:value pair");
        return failed();
      }
      lex.advance();
      // After a comma the next turn demands a name, so {"a":1,} fails.
      if (!lex.more()) return failed();
    }
  }
  lex.skipWs();
  if (!lex.atEnd()) {
    lex.fail("after top-level value");
    return failed();
  }
  // Tested last, as in Parse, so syntax errors come first.
  if (!skip.rangeError().empty()) return Error{skip.rangeError()};
  return members;
}

// Gives nullptr both when this is not an object and when the name is absent. The pointer refers
// into this Value and must not be used after the member is removed or the Value destroyed.
const Value* Value::find(std::string_view name) const {
  const Object* o = asObject();
  if (o == nullptr) return nullptr;
  const auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

Result<Value> Parse(std::string_view text, Trailing trailing) { return ValueParser(text).run(trailing); }

// Flattens the nesting onto a heap stack. For [[[1]]], [[1]] is pushed, then popped while [1] is
// pushed, and so on, so call depth does not grow with nesting.
Value::~Value() {
  if (!holdsChildren(*this)) return;
  std::vector<Value> stack;
  detachChildren(*this, stack);
  while (!stack.empty()) {
    // Moved out before the pop because detachChildren pushes onto the same stack, which could
    // reallocate under a reference to its element. By the end of the turn v is empty, so its own
    // destructor returns at the first test.
    Value v = std::move(stack.back());
    stack.pop_back();
    detachChildren(v, stack);
  }
}

}  // namespace realtime::json
