/*
 * Reads JSON text in four ways and writes quoted strings. Decode fills a described record in two
 * phases: it collects assignments while it checks the text and applies them afterwards.
 * DecodePlain is a stricter scan of flat objects that hands back views into the input or refuses.
 * Parse builds a tree of Values, and ObjectMembers lists where the values of a top-level object
 * lie. All of them but DecodePlain move one Lexer over the text, and its position and first
 * recorded error are the state their steps share. Nesting is kept on explicit stacks instead of in
 * recursion, and Value's destructor takes trees apart the same way.
 */
#include "lib/json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace realtime::json {
namespace {

// Most containers open at once: the 10000th nested bracket is accepted and the one after it fails.
// The readers hold their open containers in vectors, so this depth costs heap and not call stack.
constexpr size_t kMaxDepth = 10000;
// U+FFFD in UTF-8, three bytes; it stands in for input bytes that are not valid UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 character at p (first byte >= 0x80), or 0 when that byte does
// not begin one. Overlong forms, surrogates and values above U+10FFFF are invalid.
inline size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  // Tests the bound before it reads p[i], so a character cut off by the end of the input counts as
  // invalid and nothing past `end` is read.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could begin only overlong forms. A lone continuation
  // byte (0x80 to 0xBF) matches no range and ends at the final return.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after 0xE0 anything below 0xA0 would be overlong, and
    // after 0xED anything above 0x9F would be a surrogate (U+D800 to U+DFFF).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Encodes one code point. It does not look for surrogates, so readString turns lone ones into
// U+FFFD first. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Printable ASCII that a string holds as it is (reading), or writes as it is (writing).
struct Tables {
  bool plainIn[256] = {};
  bool plainOut[256] = {};
  constexpr Tables() {
    // 0x7F counts as plain too, as it does in the word and block tests below. Bytes from 0x80 on
    // stay false, so they fall through to the UTF-8 check.
    for (int c = 0x20; c < 0x80; ++c) plainIn[c] = plainOut[c] = true;
    for (unsigned char c : {'"', '\\'}) plainIn[c] = false;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plainOut[c] = false;
  }
};
constexpr Tables kTables;

// Eight bytes at a time: whether none of them needs a closer look. A "no" may be wrong (the byte
// loop then decides), a "yes" never is.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t load8(const void* p) {
  // Copied with memcpy because p may have any alignment. The caller must have eight readable bytes
  // there. Byte order does not matter, as the tests below treat the eight bytes alike.
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t hasByte(uint64_t v, unsigned char c) {
  // XOR turns the bytes equal to c into zero, and the subtraction then sets the top bit of a zero
  // byte. The borrow can also mark the byte above it: with c = '"' the bytes '"' '#' become 00 01
  // and both get marked. So the result tells whether there is a match, not where.
  const uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
// Some byte is below 0x20 or from 0x80 on.
inline uint64_t hasControlOrHigh(uint64_t v) { return ((v - kOnes * 0x20) | v) & kHighs; }
inline bool plainInWord(uint64_t v) { return (hasControlOrHigh(v) | hasByte(v, '"') | hasByte(v, '\\')) == 0; }
inline bool plainOutWord(uint64_t v) {
  return (hasControlOrHigh(v) | hasByte(v, '"') | hasByte(v, '\\') | hasByte(v, '<') | hasByte(v, '>') |
          hasByte(v, '&')) == 0;
}

// Sixteen bytes at a time where the processor has SSE2 (every x86-64 one), for reading (`out`
// false) or writing: the first byte that is not plain, or the end of the last whole block.
template <bool out>
inline const char* skipPlain16(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Only whole blocks are loaded, so up to 15 bytes may stay unexamined. Callers must go on with
  // their word and byte loops; without SSE2 those do all the work, as p comes back unmoved.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on are negative, so one compare finds them and the control bytes.
    __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // Writing also stops at the three characters that WriteQuoted escapes although JSON allows
    // them raw. This must agree with plainOut and plainOutWord.
    if constexpr (out) {
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    // Bit i of the mask belongs to byte i, so the count of trailing zeros is the distance to the
    // first byte that is not plain. The test for zero comes first because __builtin_ctz is
    // undefined for 0.
    if (const int mask = _mm_movemask_epi8(bad); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)end;
#endif
  return p;
}

// These four are all the white space JSON has.
inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decoded string: a slice of the input, or of the reader's buffer when it had to be rewritten.
struct Str {
  // An offset and not a pointer, because the buffer may move when later strings are appended to
  // it.
  size_t off = 0;
  size_t len = 0;
  bool inBuf = false;
};

// The lexical layer shared by record decoding and generic parsing.
class Lexer {
 public:
  // Keeps pointers into `text` and copies nothing, so the text must outlive the lexer and the
  // views taken from it.
  explicit Lexer(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return !syntax_.empty(); }
  const std::string& syntaxError() const { return syntax_; }
  bool atEnd() const { return p_ == end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // Reads without a bound check; call more() or atEnd() first.
  char peek() const { return *p_; }
  void advance() { ++p_; }

  void skipWs() {
    while (p_ != end_ && isWs(*p_)) ++p_;
  }

  // Skips white space and tells whether a character follows; fails at the end of input.
  bool more() {
    skipWs();
    if (p_ == end_) return fail("");
    return true;
  }

  // Records an error at p_ and returns false, so callers can return its result directly. The first
  // error stays and later calls change nothing, so p_ must already stand on the offending byte. At
  // the end of input `context` is ignored. Example: "[1 2]" gives "invalid character '2' after
  // array element at offset 3".
  bool fail(const char* context) {
    if (!syntax_.empty()) return false;
    if (p_ == end_) {
      syntax_ = "unexpected end of JSON input";
      return false;
    }
    syntax_ = "invalid character ";
    // Works on one byte: for a character beyond ASCII the message shows its first byte in hex, and
    // a newline shows as 0x0a.
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7F) {
      syntax_ += '\'';
      syntax_ += static_cast<char>(c);
      syntax_ += '\'';
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      syntax_ += "0x";
      syntax_ += hex[c >> 4];
      syntax_ += hex[c & 15];
    }
    syntax_ += ' ';
    syntax_ += context;
    syntax_ += " at offset ";
    syntax_ += std::to_string(p_ - begin_);
    return false;
  }

  bool failDepth() {
    // Called before the opening bracket is consumed, so the offset is that of the bracket that
    // went too deep.
    if (syntax_.empty()) syntax_ = "exceeded max depth at offset " + std::to_string(p_ - begin_);
    return false;
  }

  // p_ at the opening quote. Decodes escapes and replaces invalid UTF-8; appends to buf only
  // when the text differs from its input bytes.
  bool readString(std::string& buf, Str& out) {
    // First pass: look for the closing quote without copying. Most of the work is done by the
    // block, word and byte loops in turn, and s stops at a byte that needs a decision.
    const char* s = p_ + 1;
    for (;;) {
      s = skipPlain16<false>(s, end_);
      while (end_ - s >= 8 && plainInWord(load8(s))) s += 8;
      while (s != end_ && kTables.plainIn[static_cast<unsigned char>(*s)]) ++s;
      if (s == end_) {
        // fail() judges by p_, so it has to be moved to the end for the message to be "unexpected
        // end of JSON input".
        p_ = s;
        return fail("");
      }
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"') {
        // The slice lies between the quotes and points into the input; buf has not been touched.
        out = Str{static_cast<size_t>(p_ + 1 - begin_), static_cast<size_t>(s - p_ - 1), false};
        p_ = s + 1;
        return true;
      }
      if (c >= 0x80) {
        const size_t n = utf8Len(reinterpret_cast<const unsigned char*>(s),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n != 0) {
          s += n;
          continue;
        }
      }
      // Reached at a backslash, a control byte or invalid UTF-8: from here on the string has to be
      // rewritten, or refused.
      break;
    }
    // buf may hold earlier strings, as RecordDecoder collects all its text values in one buffer.
    // So the slice starts at the current size, and buf must not be cleared here.
    const size_t start = buf.size();
    // The part already checked is copied as it is, and the second pass goes on from the byte that
    // stopped the first.
    buf.append(p_ + 1, s);
    p_ = s;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (kTables.plainIn[c]) {
        const char* run = p_;
        while (p_ != end_ && kTables.plainIn[static_cast<unsigned char>(*p_)]) ++p_;
        buf.append(run, p_);
        continue;
      }
      if (c == '"') {
        ++p_;
        out = Str{start, buf.size() - start, true};
        return true;
      }
      if (c >= 0x80) {
        const size_t n = utf8Len(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          // One replacement for one bad byte, then the scan resumes at the next. A character cut
          // short after E2 82 thus becomes two U+FFFD.
          buf += kReplacement;
          ++p_;
        } else {
          buf.append(p_, n);
          p_ += n;
        }
        continue;
      }
      if (c < 0x20) return fail("in string literal");
      // A backslash.
      ++p_;
      if (p_ == end_) return fail("");
      switch (*p_) {
        case '"': buf += '"'; break;
        case '\\': buf += '\\'; break;
        case '/': buf += '/'; break;
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!readHex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with an escaped low one right after it.
            uint32_t low = 0;
            // p_ is on the last hex digit of the first escape, so the second one takes p_[1] to
            // p_[6], hence the seven bytes. hex4 only looks ahead: if the pair does not fit, p_
            // stays and the next escape is decoded on its own.
            if (end_ - p_ >= 7 && p_[1] == '\\' && p_[2] == 'u' && hex4(p_ + 3, low) && low >= 0xDC00 &&
                low < 0xE000) {
              // Lands on the last hex digit of the low half; the common step after the switch
              // moves past it.
              p_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUtf8(buf, cp);
          break;
        }
        default:
          return fail("in string escape code");
      }
      // In each case that gets here p_ is on the last character of the escape.
      ++p_;
    }
    return fail("");
  }

  // p_ at the first character of a number. Sets whether it is written as a plain integer.
  bool readNumber(std::string_view& text, bool& integer) {
    // Follows the JSON grammar strictly. After a leading 0 no digit is taken, so "01" yields the
    // number 0 and leaves the '1' for the caller to refuse. `text` is a slice of the input.
    const char* start = p_;
    integer = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return fail("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      // Judged by spelling and not by value: 1.0 and 1e3 are not integers here, so an Int64 field
      // refuses them.
      integer = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("after decimal point in numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("in exponent of numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // p_ at 't', 'f' or 'n'; yields 0 for false, 1 for true, 2 for null.
  bool readLiteral(int& which) {
    // The caller has already seen 't', 'f' or 'n', which is why the default can stand for null.
    // `which` is set before the word is checked and means something only when true is returned.
    const char* word;
    switch (*p_) {
      case 't': word = "true"; which = 1; break;
      case 'f': word = "false"; which = 0; break;
      default: word = "null"; which = 2; break;
    }
    for (const char* w = word; *w; ++w, ++p_) {
      // p_ stays on the first character that differs, so the error names that one. What follows a
      // complete word is left to the caller: in "nullx" the x fails there.
      if (p_ == end_ || *p_ != *w) return fail("in literal");
    }
    return true;
  }

  std::string_view view(const Str& s, const std::string& buf) const {
    // `buf` must be the buffer that readString was given for this Str. The view breaks once that
    // buffer grows, so take it after the last append or copy from it at once.
    return s.inBuf ? std::string_view(buf.data() + s.off, s.len) : std::string_view(begin_ + s.off, s.len);
  }

 private:
  // Reads four bytes without a bound check and records no error; the caller has made sure they
  // exist.
  static bool hex4(const char* p, uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  // p_ at the 'u'; leaves p_ at the last hex digit.
  bool readHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      // Steps before it reads, so on a bad digit p_ is on that digit and the error gives its
      // offset.
      ++p_;
      if (p_ == end_) return fail("");
      const int h = hexValue(*p_);
      if (h < 0) return fail("in \\u hexadecimal character escape");
      out = out << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Empty as long as nothing has failed.
  std::string syntax_;
};

// ---- Records ----

bool foldEqual(std::string_view field, std::string_view key) {
  // Lowers ASCII letters only, independent of the locale: "UserID" equals "userid", while other
  // characters have to match byte for byte.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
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
        // The two indexes move by different amounts: a key written "tas" plus KELVIN SIGN matches
        // the field "task", with i going up by 1 and j by 3.
        ++i, j += 3;
      } else if (lower(a) == 's' && key.substr(j, 2) == "\xC5\xBF") {
        ++i, j += 2;
      } else {
        return false;
      }
    } else {
      // Folding works one way: a non-ASCII byte in the field's name does not match an ASCII letter
      // in the key.
      if (a != b) return false;
      ++i, ++j;
    }
  }
  // Both have to be used up, otherwise a name would match a longer one that begins with it.
  return i == field.size() && j == key.size();
}

const Field* matchField(const RecordType& type, std::string_view key, size_t& hint) {
  const size_t n = type.fields.size();
  // Members usually come in table order: start the exact search after the last match.
  for (size_t k = 0; k < n; ++k) {
    // Wraps around the table: with n = 3 and hint = 2 the order is 2, 0, 1. This relies on hint
    // staying below n, which the update below keeps.
    size_t i = hint + k;
    if (i >= n) i -= n;
    if (type.fields[i].name == key) {
      hint = i + 1 == n ? 0 : i + 1;
      return &type.fields[i];
    }
  }
  // Tried only when no name matches exactly, so an exact match wins over a folded one earlier in
  // the table. A folded match leaves the hint alone.
  for (const Field& f : type.fields) {
    if (foldEqual(f.name, key)) return &f;
  }
  return nullptr;
}

// Assignments are collected and applied only once the whole text has proved valid, so that
// a syntax error leaves the record untouched.
struct Op {
  // The apply step runs the operations in text order, so when a member occurs twice the later
  // assignment stands.
  enum Kind : uint8_t { SetText, SetInt, Ensure, Reset } kind;
  uint32_t target;    // index into the targets of the apply step; 0 is the record itself
  uint32_t created;   // Ensure: the target index it creates
  const Field* field;
  int64_t number;
  // For SetText: resolved only in the apply step, so the input and the scratch buffer must stay as
  // they are until then.
  Str text;
};

// One open container of the record decoder.
struct Frame {
  const RecordType* type;  // nullptr: a skipped object, or an array
  uint32_t target;
  bool isArray;
  // Where matchField starts next. Kept per object, so reading a nested object does not disturb the
  // order followed in the outer one.
  size_t hint;
};

// Working storage of one decode, reused by the thread's later ones. buf holds the rewritten text
// values until they are applied, whereas key serves one member name at a time and is cleared
// before each.
struct Scratch {
  std::vector<Op> ops;
  std::vector<Frame> frames;
  std::vector<void*> targets;
  std::string buf;
  std::string key;
};

// Names for error texts.
const char* kindName(FieldKind k) {
  switch (k) {
    case FieldKind::Text: return "string";
    case FieldKind::Int64: return "int64";
    case FieldKind::Record: return "object";
  }
  return "";
}

std::string describeNumber(std::string_view text) {
  std::string s = "number ";
  // Cuts long numbers after 40 characters, so that the size of an error text does not follow the
  // size of the input.
  if (text.size() > 40) {
    s.append(text.substr(0, 40));
    s += "...";
  } else {
    s.append(text);
  }
  return s;
}

// Tells two sorts of failure apart. A syntax error stops the reading, and nothing is applied. A
// value of the wrong type is noted while reading goes on; the members that fit are still applied,
// and the error is returned at the end.
class RecordDecoder {
 public:
  RecordDecoder(std::string_view text, Scratch& s) : lex_(text), s_(s) {
    // The vectors and the buffer keep their capacity. key and targets need no reset here: the
    // first is cleared for each member, the second filled anew by the apply step.
    s_.ops.clear();
    s_.frames.clear();
    s_.buf.clear();
  }

  Status run(const RecordType& type, void* record);

 private:
  // Where the value being read goes.
  struct Slot {
    // Skip: the value is checked but goes nowhere. Root: the top-level value. FieldSlot: a known
    // field of the record at index `target`. `field` is null for the first two.
    enum Kind : uint8_t { Skip, Root, FieldSlot } kind;
    const Field* field;
    uint32_t target;
  };

  void typeError(const Slot& slot, std::string_view what) {
    // Keeps the first mismatch only. It does not stop the decoding, so a later syntax error still
    // takes precedence. Not to be called for a Skip slot, which has no field to name.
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
  // Index for the next nested record; 0 is taken by the record itself.
  uint32_t nextTarget_ = 1;
  std::string typeError_;
};

// Pushes a frame for the container and steps over its opening bracket. Even a container that does
// not fit its slot gets a frame, with a null type, so that its contents are still checked.
bool RecordDecoder::openContainer(const Slot& slot, bool isArray) {
  if (s_.frames.size() >= kMaxDepth) return lex_.failDepth();
  Frame f{nullptr, 0, isArray, 0};
  if (!isArray && wantsRecord(slot)) {
    if (slot.kind == Slot::Root) {
      f.type = nullptr;  // set by the caller
    } else {
      f.type = slot.field->nested;
      // The nested record does not exist yet, so its members refer to it by this index. The Ensure
      // operation is queued before theirs and thus fills the entry before they use it.
      f.target = nextTarget_++;
      s_.ops.push_back(Op{Op::Ensure, slot.target, f.target, slot.field, 0, {}});
    }
  } else if (slot.kind != Slot::Skip) {
    typeError(slot, isArray ? "array" : "object");
  }
  s_.frames.push_back(f);
  lex_.advance();
  return true;
}

bool RecordDecoder::readScalar(const Slot& slot) {
  const char c = lex_.peek();
  if (c == '"') {
    // readString may append to the shared buffer. If the string is not wanted, the buffer is cut
    // back to this mark, so skipped text does not pile up.
    const size_t mark = s_.buf.size();
    Str str;
    if (!lex_.readString(s_.buf, str)) return false;
    if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Text) {
      s_.ops.push_back(Op{Op::SetText, slot.target, 0, slot.field, 0, str});
    } else {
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
    if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Int64 && integer) {
      int64_t v;
      // Fails on overflow: 9223372036854775808 is one past the largest int64_t and ends in the
      // type error below, like a fraction or an exponent.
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
    // null resets a record field. Into a text or integer field, or as the top-level value, it
    // changes nothing and is no error.
    if (which == 2) {
      if (slot.kind == Slot::FieldSlot && slot.field->kind == FieldKind::Record) {
        s_.ops.push_back(Op{Op::Reset, slot.target, 0, slot.field, 0, {}});
      }
      return true;
    }
    // No field kind takes true or false, so both are a mismatch wherever they are not skipped.
    typeError(slot, "bool");
    return true;
  }
  return lex_.fail("looking for beginning of value");
}

Status RecordDecoder::run(const RecordType& type, void* record) {
  // Only the first value has the Root slot; every later one gets its slot at the end of a turn.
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
      // openContainer does not know the record's type, so it is filled in here, before the first
      // member name is looked up.
      if (slot.kind == Slot::Root && c == '{') s_.frames.back().type = &type;
      if (!lex_.more()) {
        ok = false;
        break;
      }
      const char close = c == '{' ? '}' : ']';
      if (lex_.peek() == close) {
        lex_.advance();
        s_.frames.pop_back();
      } else {
        // The container has contents, so no value is complete yet and the search for a comma or
        // bracket has to be passed over.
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
    // Closes as many containers as end here. In {"a":{"b":1}} the value 1 is followed by two turns
    // that pop both frames, and the empty stack then ends the loop.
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
          // A comma demands something after it: "[1,]" fails at the bracket while looking for a
          // value, and {"a":1,} while looking for a key.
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
      // No field kind holds an array, so elements are checked and dropped, along with all that is
      // nested in them.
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
    // Names use a buffer of their own: they are done with once matched, whereas the text in s_.buf
    // must last until the apply step.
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
    // Inside a skipped object type is null, so its names are read but not looked up. An unknown
    // name in a record gives a Skip slot, not an error.
    const Field* field = top.type ? matchField(*top.type, lex_.view(keyStr, s_.key), top.hint) : nullptr;
    slot = field ? Slot{Slot::FieldSlot, field, top.target} : Slot{Slot::Skip, nullptr, 0};
  }
  if (ok) {
    lex_.skipWs();
    if (!lex_.atEnd()) ok = lex_.fail("after top-level value");
  }
  // Has to stay ahead of the apply step: this is what leaves the record untouched by a syntax
  // error.
  if (!ok) return Error{lex_.syntaxError()};

  // One entry for each index handed out. The nested ones are filled by their Ensure operations as
  // the loop reaches them.
  s_.targets.assign(nextTarget_, nullptr);
  s_.targets[0] = record;
  for (const Op& op : s_.ops) {
    void* target = s_.targets[op.target];
    switch (op.kind) {
      case Op::SetText: {
        const std::string_view v = lex_.view(op.text, s_.buf);
        op.field->text(target)->assign(v.data(), v.size());
        break;
      }
      case Op::SetInt: *op.field->int64(target) = op.number; break;
      case Op::Ensure: s_.targets[op.created] = op.field->ensure(target); break;
      case Op::Reset: op.field->reset(target); break;
    }
  }
  // Checked after the operations have run, so the caller gets this error along with a record that
  // holds the members that did fit.
  if (!typeError_.empty()) return Error{std::move(typeError_)};
  return Status::Ok();
}

// ---- Generic values ----

// A number's text as a double. A value beyond the double range sets `rangeError` (the first one
// only); underflow reads as zero or a denormal.
double toDouble(std::string_view text, std::string& rangeError) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not tell too large from too small and leaves d as it was. strtod does: 1e400
    // gives infinity and sets the error, 1e-400 gives 0 and passes. The copy is there because
    // strtod needs a terminated string.
    d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(d) && rangeError.empty()) {
      rangeError = "cannot decode " + describeNumber(text) + " into a value of type double";
    }
  }
  return d;
}

// Builds a Value tree with a stack of unfinished containers. A finished value goes into the
// container on top, or becomes the result when the stack is empty. An object serves one run, which
// moves its result out.
class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : lex_(text) {}
  Result<Value> run(Trailing trailing);

 private:
  struct Frame {
    Value container;
    // For an object: the name of the member whose value is being read.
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
      // A name that comes twice keeps its last value. The key can be moved out, as the next member
      // assigns it again.
      std::get<Object>(top.container.data).insert_or_assign(std::move(top.key), std::move(v));
    }
  }

  Lexer lex_;
  std::vector<Frame> frames_;
  std::string buf_;
  Value result_;
  std::string rangeError_;
};

bool ValueParser::readScalar(Value& out) {
  const char c = lex_.peek();
  if (c == '"') {
    // The text is copied into the Value at once, so this buffer needs to hold one string at a
    // time, unlike that of RecordDecoder.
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
    // Every number becomes a double, so integers beyond 2^53 may lose their last digits. A range
    // error is noted and reading goes on.
    out.data = toDouble(text, rangeError_);
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    int which;
    if (!lex_.readLiteral(which)) return false;
    if (which == 2) {
      out.data = nullptr;
    } else {
      out.data = which == 1;
    }
    return true;
  }
  return lex_.fail("looking for beginning of value");
}

Result<Value> ValueParser::run(Trailing trailing) {
  bool expectValue = true;
  for (;;) {
    if (expectValue) {
      if (!lex_.more()) return Error{lex_.syntaxError()};
      const char c = lex_.peek();
      if (c == '{' || c == '[') {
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
          // Taken off the stack before attach(), which stores into whatever container is then on
          // top.
          Value done = std::move(frames_.back().container);
          frames_.pop_back();
          attach(std::move(done));
        } else if (c == '{') {
          expectValue = false;  // a member name comes first
          // Goes past the loop below, since no value is finished yet and neither a comma nor a
          // closing bracket may come here.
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
        // Unless trailing text is to be refused, what follows the value is not even looked at.
        if (trailing == Trailing::Reject) {
          lex_.skipWs();
          if (!lex_.atEnd()) {
            lex_.fail("after top-level value");
            return Error{lex_.syntaxError()};
          }
        }
        // Reported only once the text has been read to its end, so a syntax error is returned in
        // preference to it.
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
        attach(std::move(done));
        continue;
      }
      lex_.fail(isArray ? "after array element" : "after object key:value pair");
      return Error{lex_.syntaxError()};
    }
    // After a comma the enclosing container decides: an array expects a value, an object falls
    // through to the next name.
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
      // Copied, because the value may reuse buf_ before attach() needs the name.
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

// ---- Members of an object ----

// Checks values as ValueParser reads them, without building them.
class Skipper {
 public:
  // Works on the caller's lexer and moves it, which lets the caller take offsets before and after
  // a value.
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
    // Nesting is kept as one bit per open container. `depth` is added to it so that the limit is
    // the same as if the whole text had been parsed at once.
    open_.clear();  // per container: whether it is an array
    std::string ignored;
    for (;;) {
      const char c = lex_.peek();
      if (c == '{' || c == '[') {
        if (depth + open_.size() >= kMaxDepth) return lex_.failDepth();
        lex_.advance();
        open_.push_back(c == '[');
        if (!lex_.more()) return false;
        if (lex_.peek() == (c == '[' ? ']' : '}')) {
          lex_.advance();
          open_.pop_back();
        } else {
          // Leaves the lexer on the first character of the member's value, where the loop expects
          // it.
          if (c == '{' && (!memberName(ignored) || !lex_.more())) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers, or move on to the next element or member.
      for (;;) {
        // Returns right behind the value's last character, before any white space is skipped, so
        // the caller's end offset is exact.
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
        if (d != (isArray ? ']' : '}')) return lex_.fail(isArray ? "after array element" : "after object key:value pair");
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
      // Converted only to learn whether the number fits a double; the result is dropped.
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

}  // namespace

// Lists the members of a top-level object in text order, duplicates included, after checking the
// whole text. The spans are half-open byte offsets into `text`: for {"a": 12 , "b":[]} they are 6
// to 8 and 15 to 17.
Result<std::vector<MemberSpan>> ObjectMembers(std::string_view text) {
  Lexer lex(text);
  Skipper skip(lex);
  std::vector<MemberSpan> members;
  auto failed = [&] { return Error{lex.syntaxError()}; };
  if (!lex.more()) return failed();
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
      // The 1 counts the outer object, which the skipper has not seen opened.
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
      if (!lex.more()) return failed();
    }
  }
  lex.skipWs();
  if (!lex.atEnd()) {
    lex.fail("after top-level value");
    return failed();
  }
  // As in Parse, an out-of-range number is reported only when the syntax is sound.
  if (!skip.rangeError().empty()) return Error{skip.rangeError()};
  return members;
}

// Null both when this is not an object and when it has no such member. The pointer refers into
// this Value and lasts no longer than the member does.
const Value* Value::find(std::string_view name) const {
  const Object* o = asObject();
  if (o == nullptr) return nullptr;
  const auto it = o->find(name);
  return it == o->end() ? nullptr : &it->second;
}

Result<Value> Parse(std::string_view text, Trailing trailing) { return ValueParser(text).run(trailing); }

// `record` must be of the type that `type` describes, since it is passed on untyped. One scratch
// serves the whole thread, so the functions of a Field must not call Decode themselves.
Status Decode(std::string_view text, const RecordType& type, void* record) {
  // Reused buffers: decoding a record allocates nothing once they have grown.
  thread_local Scratch scratch;
  Status st = RecordDecoder(text, scratch).run(type, record);
  // One huge text must not pin its buffers for the life of the thread.
  constexpr size_t kKeep = 1 << 16;
  // Replacing the scratch frees its memory once one of these has passed 64 KiB. targets is not
  // tested, but it gets at most one entry more than there are operations, and its entries are
  // smaller.
  if (scratch.buf.capacity() > kKeep || scratch.key.capacity() > kKeep ||
      scratch.ops.capacity() * sizeof(Op) > kKeep || scratch.frames.capacity() * sizeof(Frame) > kKeep) {
    scratch = Scratch{};
  }
  return st;
}

namespace {

// Scans a plain string from just after its opening quote; returns the closing quote, or nullptr
// when the string is not plain (or not closed).
const char* plainStringEnd(const char* p, const char* end) {
  // Plain here means that the raw bytes are just what WriteQuoted would write, so a '<' makes a
  // string not plain although JSON allows it.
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
    // U+2028 and U+2029 are valid input, but WriteQuoted escapes them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
      return nullptr;
    }
    p += n;
  }
}

}  // namespace

// Returning false means that the text is not of this simple form, not that it is invalid, and the
// outputs may then be half filled. `views` and `ints` need one entry per field, and the views
// point into `text`.
bool DecodePlain(std::string_view text, const RecordType& type, std::string_view* views, int64_t* ints) {
  const size_t n = type.fields.size();
  for (size_t i = 0; i < n; ++i) {
    // An absent field keeps a view with a null data pointer, which sets it apart from an empty
    // string in the text.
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
      // Compares the expected name in place. The size test is strict so that there is room for the
      // closing quote, which keeps a longer name with the same beginning from matching.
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
        // The fallback shares the hint, so after an exact match the quick comparison continues
        // from the field behind it.
        field = matchField(type, std::string_view(name, static_cast<size_t>(p - name)), hint);
      }
      ++p;
      ws();
      if (p == end || *p != ':') return false;
      ++p;
      ws();
      if (p == end) return false;
      if (field != nullptr && field->kind == FieldKind::Record) return false;
      // The 0 for an unknown member is a filler; the index is used only where field is not null.
      const size_t idx = field == nullptr ? 0 : static_cast<size_t>(field - type.fields.data());
      if (*p == '"') {
        // A mismatch is not reported here but refused, as Decode words such errors.
        if (field != nullptr && field->kind != FieldKind::Text) return false;
        const char* close = plainStringEnd(p + 1, end);
        if (close == nullptr) return false;
        if (field != nullptr) views[idx] = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
        p = close + 1;
      } else if (*p == '-' || isDigit(*p)) {
        if (field != nullptr && field->kind != FieldKind::Int64) return false;
        const char* start = p;
        if (*p == '-') ++p;
        if (p == end || !isDigit(*p)) return false;
        // A single leading zero: in "01" the scan stops at the 1, which is neither a comma nor a
        // brace, and the text is refused.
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
          // An integer field gets its digits as a view too, so a present 0 can be told from an
          // absent field.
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
      ws();
    }
  }
  ws();
  return p == end;
}

char* WriteQuoted(char* d, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto put = [&d](const char* esc, size_t n) {
    std::memcpy(d, esc, n);
    d += n;
  };
  *d++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    if (const char* run =
            skipPlain16<true>(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
        run != reinterpret_cast<const char*>(p)) {
      const size_t n = static_cast<size_t>(run - reinterpret_cast<const char*>(p));
      std::memcpy(d, p, n);
      d += n;
      p += n;
      continue;
    }
    if (end - p >= 8 && plainOutWord(load8(p))) {
      std::memcpy(d, p, 8);
      d += 8;
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (kTables.plainOut[c]) {
      *d++ = static_cast<char>(c);
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8Len(p, end);
      // n == 3 has already shown that p[1] and p[2] lie within the input.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else if (n != 0) {
        std::memcpy(d, p, n);
        d += n;
        p += n;
      } else {
        // An invalid byte is written as an escape and the scan moves on by one byte, so the output
        // is valid UTF-8 whatever the input holds.
        put("\\ufffd", 6);
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      case '\n': put("\\n", 2); break;
      case '\r': put("\\r", 2); break;
      case '\t': put("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(esc, 6);
      }
    }
    ++p;
  }
  *d++ = '"';
  return d;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  // Grows to the upper bound first, because WriteQuoted cannot grow the string, and is cut to the
  // real length afterwards. The resize may move the storage, so s must not point into `out`.
  out.resize(old + QuotedSizeBound(s.size()));
  char* end = WriteQuoted(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace realtime::json

namespace realtime::json {

namespace {
// True for a container with something in it. Scalars and empty containers can be destroyed without
// going any deeper.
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
    // What is left in the container has no children worth a visit, so clearing it does not recurse
    // through the tree.
    a->clear();
  } else if (auto* o = std::get_if<Object>(&v.data)) {
    for (auto& [k, e] : *o)
      if (holdsChildren(e)) stack.push_back(std::move(e));
    o->clear();
  }
}
}  // namespace

// Takes the tree apart with a loop, as member destructors calling each other would use call stack
// for every level of nesting. For [[[1]]] the stack holds [[1]], then [1], and then nothing.
Value::~Value() {
  if (!holdsChildren(*this)) return;
  std::vector<Value> stack;
  detachChildren(*this, stack);
  while (!stack.empty()) {
    // Moved out before the pop, because detachChildren pushes onto the same vector and could move
    // its storage. By the end of the turn v is empty, so its own destructor returns at the first
    // test.
    Value v = std::move(stack.back());
    stack.pop_back();
    detachChildren(v, stack);
  }
}

}  // namespace realtime::json
