// Records through a table of fields: Decode, and DecodePlain, its in-place reading of plain
// records, which must set what Decode would.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "lib/json/json.hpp"
#include "lib/json/lexer.hpp"

namespace realtime::json {
namespace {

using lex::describeNumber;
using lex::isDigit;
using lex::isWs;
using lex::kMaxDepth;
using lex::kTables;
using lex::Lexer;
using lex::load8;
using lex::plainOutWord;
using lex::skipPlain16;
using lex::Str;
using lex::utf8Len;

// Compares byte by byte, with ASCII letters matched regardless of case. A non-ASCII byte in the
// field name must meet the identical byte in the key, so the two folds below work in one
// direction: an ASCII letter in the field against the longer character in the key.
bool foldEqual(std::string_view field, std::string_view key) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  // Two indexes, because one field byte can consume two or three key bytes: field "kind" matches a
  // key that starts with KELVIN SIGN, where i moves by 1 and j by 3.
  size_t i = 0, j = 0;
  while (i < field.size() && j < key.size()) {
    const unsigned char a = static_cast<unsigned char>(field[i]);
    const unsigned char b = static_cast<unsigned char>(key[j]);
    if (a < 0x80 && b < 0x80) {
      if (lower(a) != lower(b)) return false;
      ++i, ++j;
    } else if (a < 0x80) {
      // Only two non-ASCII characters fold to ASCII letters: KELVIN SIGN and LATIN SMALL LETTER LONG S.
      if (lower(a) == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
        ++i, j += 3;
      } else if (lower(a) == 's' && key.substr(j, 2) == "\xC5\xBF") {
        ++i, j += 2;
      } else {
        return false;
      }
    } else {
      if (a != b) return false;
      ++i, ++j;
    }
  }
  // Both sides must be used up, or "id" would match "idx".
  return i == field.size() && j == key.size();
}

// Runs an exact pass over the whole table before the folding pass, so a field with the exact name
// wins over an earlier one that differs in case. Returns nullptr for an unknown name, and for an
// empty table, where neither loop runs.
const Field* matchField(const RecordType& type, std::string_view key, size_t& hint) {
  const size_t n = type.fields.size();
  // Members usually come in table order: start the exact search after the last match.
  for (size_t k = 0; k < n; ++k) {
    size_t i = hint + k;
    // Since hint is below n and k is below n, one subtraction is enough to wrap: with n = 3, hint
    // = 2 and k = 1, i becomes 3 and then 0.
    if (i >= n) i -= n;
    if (type.fields[i].name == key) {
      // The hint stays a valid index by wrapping to 0 after the last field. A match by folding
      // leaves it unchanged.
      hint = i + 1 == n ? 0 : i + 1;
      return &type.fields[i];
    }
  }
  for (const Field& f : type.fields) {
    if (foldEqual(f.name, key)) return &f;
  }
  return nullptr;
}

// Assignments are collected and applied only once the whole text has proved valid, so that
// a syntax error leaves the record untouched.
struct Op {
  // SetText and SetInt store a scalar, Ensure obtains the nested record that later ops write into,
  // and Reset comes from a null given for a Record field.
  enum Kind : uint8_t { SetText, SetInt, Ensure, Reset } kind;
  uint32_t target;   // index into the targets of the apply step; 0 is the record itself
  uint32_t created;  // Ensure: the target index it creates
  const Field* field;
  int64_t number;
  // Resolved through lex_.view against Scratch::buf in the apply step, so the bytes of a stored
  // string must stay in buf until then.
  Str text;
};

// One open container. The frames form an explicit stack, so nesting in the text does not deepen
// the call stack.
struct Frame {
  const RecordType* type;  // nullptr: a skipped object, or an array
  uint32_t target;
  bool isArray;
  // Kept per object, so that reading a nested record does not disturb the position in the table of
  // the enclosing one.
  size_t hint;
};

// Working memory borrowed by a RecordDecoder. The constructor clears ops, frames and buf; key is
// cleared before each member name, and targets is refilled just before the ops are applied.
struct Scratch {
  std::vector<Op> ops;
  std::vector<Frame> frames;
  std::vector<void*> targets;
  std::string buf;
  std::string key;
};

const char* kindName(FieldKind k) {
  switch (k) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Int64:
      return "int64";
    case FieldKind::Record:
      return "object";
  }
  return "";
}

// Reads the text once to check syntax and collect ops, then applies them in order. A syntax error
// stops the reading, while a type mismatch is noted and reading goes on. An object is meant for
// one call of run, since nextTarget_ and typeError_ are not reset.
class RecordDecoder {
 public:
  RecordDecoder(std::string_view text, Scratch& s) : lex_(text), s_(s) {
    s_.ops.clear();
    s_.frames.clear();
    s_.buf.clear();
  }

  Status run(const RecordType& type, void* record);

 private:
  // Where the value being read goes.
  struct Slot {
    enum Kind : uint8_t { Skip, Root, FieldSlot } kind;
    const Field* field;
    uint32_t target;
  };

  // Keeps the first mismatch and ignores later ones. The slot must not be Skip, whose field is
  // nullptr. A string given for an Int64 field named age yields "cannot decode string into field
  // age of type int64".
  void typeError(const Slot& slot, std::string_view what) {
    if (!typeError_.empty()) return;
    typeError_ = "cannot decode ";
    typeError_ += what;
    if (slot.kind == Slot::Root) {
      typeError_ += " into a record of type object";
    } else {
      typeError_ += " into field ";
      typeError_ += slot.field->name;
      typeError_ += " of type ";
      typeError_ += kindName(slot.field->kind);
    }
  }

  bool wantsRecord(const Slot& slot) const {
    return slot.kind == Slot::Root || (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Record);
  }

  bool openContainer(const Slot& slot, bool isArray);
  bool readScalar(const Slot& slot);

  Lexer lex_;
  Scratch& s_;
  // Starts at 1 because 0 is the record itself; after reading it is also the size the targets
  // table needs.
  uint32_t nextTarget_ = 1;
  std::string typeError_;
};

bool RecordDecoder::openContainer(const Slot& slot, bool isArray) {
  // Tested before the push, so at most kMaxDepth frames are open at once, skipped containers
  // included.
  if (s_.frames.size() >= kMaxDepth) return lex_.failDepth();
  // With a null type, members of the container match no field: their syntax is checked and their
  // values are dropped.
  Frame f{nullptr, 0, isArray, 0};
  if (!isArray && wantsRecord(slot)) {
    if (slot.kind == Slot::Root) {
      f.type = nullptr;  // set by the caller
    } else {
      f.type = slot.field->nested;
      f.target = nextTarget_++;
      // Pushed before the ops of the nested members, so the apply step has filled targets[created]
      // by the time one of them reads it.
      s_.ops.push_back(Op{Op::Ensure, slot.target, f.target, slot.field, 0, {}});
    }
  } else if (slot.kind != Slot::Skip) {
    // A mismatched container still gets its frame below, because its contents must be read for the
    // syntax check.
    typeError(slot, isArray ? "array" : "object");
  }
  s_.frames.push_back(f);
  lex_.advance();
  return true;
}

bool RecordDecoder::readScalar(const Slot& slot) {
  const char c = lex_.peek();
  if (c == '"') {
    const size_t mark = s_.buf.size();
    Str str;
    if (!lex_.readString(s_.buf, str)) return false;
    if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Text) {
      s_.ops.push_back(Op{Op::SetText, slot.target, 0, slot.field, 0, str});
    } else {
      // Drops the bytes this string may have added to buf. Strings stored earlier lie before the
      // mark and are kept.
      s_.buf.resize(mark);
      if (slot.kind != Slot::Skip) typeError(slot, "string");
    }
    return true;
  }
  if (c == '-' || isDigit(c)) {
    std::string_view text;
    bool integer;
    if (!lex_.readNumber(text, integer)) return false;
    if (slot.kind == Slot::Skip) return true;
    // An integer too large for int64_t, such as 9223372036854775808, makes from_chars report an
    // error and falls through to the type error, like a number that is not an integer.
    if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Int64 && integer) {
      int64_t v;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        s_.ops.push_back(Op{Op::SetInt, slot.target, 0, slot.field, v, {}});
        return true;
      }
    }
    typeError(slot, describeNumber(text));
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    int which;
    if (!lex_.readLiteral(which)) return false;
    if (slot.kind == Slot::Skip) return true;
    // Literal 2 is null. It resets a Record field, but adds no op for a Text or Int64 field or for
    // the top level, which keep what they held.
    if (which == 2) {
      if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Record) {
        s_.ops.push_back(Op{Op::Reset, slot.target, 0, slot.field, 0, {}});
      }
      return true;
    }
    // No field kind takes a bool, so outside skipped values it is a mismatch.
    typeError(slot, "bool");
    return true;
  }
  return lex_.fail("looking for beginning of value");
}

Status RecordDecoder::run(const RecordType& type, void* record) {
  Slot slot{Slot::Root, nullptr, 0};
  bool ok = true;
  // Each turn reads one value into `slot`, then what follows it in the enclosing container.
  while (ok) {
    if (!lex_.more()) {
      ok = false;
      break;
    }
    const char c = lex_.peek();
    bool valueDone = true;
    if (c == '{' || c == '[') {
      ok = openContainer(slot, c == '[');
      if (!ok) break;
      // openContainer does not know the root type, so it is set here, before the first member name
      // is looked up. The frame's target is already 0, the record.
      if (slot.kind == Slot::Root && c == '{') s_.frames.back().type = &type;
      if (!lex_.more()) {
        ok = false;
        break;
      }
      const char close = c == '{' ? '}' : ']';
      // An empty container is a finished value at once; otherwise its first member or element
      // comes next, with no comma before it.
      if (lex_.peek() == close) {
        lex_.advance();
        s_.frames.pop_back();
      } else {
        valueDone = false;
      }
    } else {
      ok = readScalar(slot);
      if (!ok) break;
    }

    // After a value (or at the start of a non-empty container): find the next slot.
    bool expectMember = false;
    bool expectValue = !valueDone;
    if (!valueDone && !s_.frames.back().isArray) {
      expectMember = true;
      expectValue = false;
    }
    // Closing a container finishes a value of the enclosing one, so the loop goes on until a comma
    // or the end of the outermost value. In {"a":{"b":1}} it pops two frames after the 1.
    while (!expectMember && !expectValue) {
      if (s_.frames.empty()) break;
      lex_.skipWs();
      if (lex_.atEnd()) {
        ok = lex_.fail("");
        break;
      }
      Frame& top = s_.frames.back();
      const char d = lex_.peek();
      if (d == ',') {
        lex_.advance();
        if (top.isArray) {
          expectValue = true;
        } else {
          expectMember = true;
        }
      } else if (d == (top.isArray ? ']' : '}')) {
        lex_.advance();
        s_.frames.pop_back();
      } else {
        ok = lex_.fail(top.isArray ? "after array element" : "after object key:value pair");
        break;
      }
    }
    if (!ok) break;
    if (expectValue) {
      // Array elements are skipped, even objects: there is no field kind for an array, so nothing
      // could receive them.
      slot = Slot{Slot::Skip, nullptr, 0};
      continue;
    }
    if (!expectMember) break;  // the top-level value is complete

    // A member: its name, the colon, then its value's slot.
    if (!lex_.more()) {
      ok = false;
      break;
    }
    if (lex_.peek() != '"') {
      ok = lex_.fail("looking for beginning of object key string");
      break;
    }
    s_.key.clear();
    Str keyStr;
    if (!lex_.readString(s_.key, keyStr)) {
      ok = false;
      break;
    }
    if (!lex_.more()) {
      ok = false;
      break;
    }
    if (lex_.peek() != ':') {
      ok = lex_.fail("after object key");
      break;
    }
    lex_.advance();
    Frame& top = s_.frames.back();
    // The hint is passed by reference and advances inside the frame. The key's view is used up
    // here, before s_.key is cleared for the next member.
    const Field* field = top.type ? matchField(*top.type, lex_.view(keyStr, s_.key), top.hint) : nullptr;
    slot = field ? Slot{Slot::FieldSlot, field, top.target} : Slot{Slot::Skip, nullptr, 0};
  }
  if (ok) {
    lex_.skipWs();
    if (!lex_.atEnd()) ok = lex_.fail("after top-level value");
  }
  // Returning before the apply step is what leaves the record untouched; a syntax error also takes
  // precedence over a noted type error.
  if (!ok) return Error{lex_.syntaxError()};

  s_.targets.assign(nextTarget_, nullptr);
  s_.targets[0] = record;
  // Ops run in text order, so for a repeated scalar member the last value stays: {"a":1,"a":2}
  // sets 2.
  for (const Op& op : s_.ops) {
    void* target = s_.targets[op.target];
    switch (op.kind) {
      case Op::SetText: {
        const std::string_view v = lex_.view(op.text, s_.buf);
        op.field->text(target)->assign(v.data(), v.size());
        break;
      }
      case Op::SetInt:
        *op.field->int64(target) = op.number;
        break;
      case Op::Ensure:
        s_.targets[op.created] = op.field->ensure(target);
        break;
      case Op::Reset:
        op.field->reset(target);
        break;
    }
  }
  // Reported after the ops have run, so members that did fit are set even when Decode returns a
  // type error.
  if (!typeError_.empty()) return Error{std::move(typeError_)};
  return Status::Ok();
}

// Scans a plain string from just after its opening quote; returns the closing quote, or nullptr
// when the string is not plain (or not closed).
const char* plainStringEnd(const char* p, const char* end) {
  // Each turn skips a run of plain bytes in steps of 16, 8 and 1, then decides on the byte that
  // stopped it: the closing quote, a refusal, or a multi-byte character to step over.
  for (;;) {
    p = skipPlain16<true>(p, end);
    while (end - p >= 8 && plainOutWord(load8(p))) p += 8;
    while (p != end && kTables.plainOut[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) return nullptr;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x80) return nullptr;  // an escape, a control byte, or one the writer escapes
    const size_t n =
        utf8Len(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return nullptr;
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; a string holding one of them does not count as
    // plain.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
      return nullptr;
    }
    p += n;
  }
}

}  // namespace

Status Decode(std::string_view text, const RecordType& type, void* record) {
  // Reused buffers: decoding a record allocates nothing once they have grown.
  thread_local Scratch scratch;
  // The decoder is a temporary that ends with this statement, so its reference to scratch is gone
  // before scratch may be replaced below.
  Status st = RecordDecoder(text, scratch).run(type, record);
  // One huge text must not pin its buffers for the life of the thread.
  constexpr size_t kKeep = 1 << 16;
  // The limit is 65536 bytes per buffer; ops and frames count elements, hence the multiplication
  // by their size.
  if (scratch.buf.capacity() > kKeep || scratch.key.capacity() > kKeep ||
      scratch.ops.capacity() * sizeof(Op) > kKeep || scratch.frames.capacity() * sizeof(Frame) > kKeep) {
    scratch = Scratch{};
  }
  return st;
}

// The caller provides type.fields.size() entries in both arrays. False means that this reader
// declines the text, not that the text is invalid, and the arrays may then be partly filled. The
// views point into text, which must outlive them.
bool DecodePlain(std::string_view text, const RecordType& type, std::string_view* views, int64_t* ints) {
  const size_t n = type.fields.size();
  // An absent field keeps a view with null data, while a member given as "" gets an empty view
  // that points into the text.
  for (size_t i = 0; i < n; ++i) {
    views[i] = {};
    ints[i] = 0;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  auto ws = [&] {
    while (p != end && isWs(*p)) ++p;
  };
  ws();
  if (p == end || *p != '{') return false;
  ++p;
  ws();
  if (p != end && *p == '}') {
    ++p;
  } else {
    size_t hint = 0;
    for (;;) {
      // Name: ASCII only, so that exact and case-folded matching are those of Decode.
      if (p == end || *p != '"') return false;
      const char* name = ++p;
      // Usually the name of the field after the last one matched, which then needs no scan.
      const Field* field = nullptr;
      // The size test comes first so that the quote after the name can be read within the text. An
      // empty table has no entry at hint, hence the checks on n.
      if (const std::string_view expected = n == 0 ? std::string_view() : type.fields[hint].name;
          n != 0 && static_cast<size_t>(end - p) > expected.size() && p[expected.size()] == '"' &&
          std::memcmp(p, expected.data(), expected.size()) == 0) {
        field = &type.fields[hint];
        hint = hint + 1 == n ? 0 : hint + 1;
        p += expected.size();
      }
      if (field == nullptr) {
        while (p != end && static_cast<unsigned char>(*p) < 0x80 &&
               kTables.plainIn[static_cast<unsigned char>(*p)])
          ++p;
        if (p == end || *p != '"') return false;
        // An unknown name gives nullptr; its value is still checked below but not stored.
        field = matchField(type, std::string_view(name, static_cast<size_t>(p - name)), hint);
      }
      ++p;
      ws();
      if (p == end || *p != ':') return false;
      ++p;
      ws();
      if (p == end) return false;
      if (field != nullptr && field->kind == FieldKind::Record) return false;
      const size_t idx = field == nullptr ? 0 : static_cast<size_t>(field - type.fields.data());
      if (*p == '"') {
        if (field != nullptr && field->kind != FieldKind::Text) return false;
        const char* close = plainStringEnd(p + 1, end);
        if (close == nullptr) return false;
        // A repeated member overwrites the earlier view, which agrees with the order in which
        // Decode applies its ops.
        if (field != nullptr) views[idx] = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
        p = close + 1;
      } else if (*p == '-' || isDigit(*p)) {
        if (field != nullptr && field->kind != FieldKind::Int64) return false;
        const char* start = p;
        if (*p == '-') ++p;
        if (p == end || !isDigit(*p)) return false;
        // A leading zero ends the number, so 01 stops before the 1, which is then neither a
        // closing brace nor a comma, and the text is declined.
        if (*p == '0') {
          ++p;
        } else {
          while (p != end && isDigit(*p)) ++p;
        }
        if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        if (field != nullptr) {
          int64_t v;
          const auto [stop, ec] = std::from_chars(start, p, v);
          if (ec != std::errc() || stop != p) return false;
          ints[idx] = v;
          // The digits are kept besides the value, which tells a member given as 0 from an absent
          // one, whose view is empty.
          views[idx] = std::string_view(start, static_cast<size_t>(p - start));
        }
      } else {
        return false;  // literals, containers: Decode has rules of its own for them
      }
      ws();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') return false;
      ++p;
      // The next turn requires a quote, so a comma right before the closing brace is declined.
      ws();
    }
  }
  ws();
  return p == end;
}

}  // namespace realtime::json
