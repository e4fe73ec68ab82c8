#pragma once
// What the JSON readers and the writer share, inside the package: the byte classes (a table, eight
// bytes at a time, sixteen with SSE2), UTF-8 validation, and the lexer over a text.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace realtime::json::lex {

inline constexpr size_t kMaxDepth = 10000;
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 character at p (first byte >= 0x80), or 0 when that byte does
// not begin one. Overlong forms, surrogates and values above U+10FFFF are invalid.
inline size_t utf8Len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

inline void appendUtf8(std::string& out, uint32_t cp) {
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
    for (int c = 0x20; c < 0x80; ++c) plainIn[c] = plainOut[c] = true;
    for (unsigned char c : {'"', '\\'}) plainIn[c] = false;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plainOut[c] = false;
  }
};
inline constexpr Tables kTables;

// Eight bytes at a time: whether none of them needs a closer look. A "no" may be wrong (the byte
// loop then decides), a "yes" never is.
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t load8(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t hasByte(uint64_t v, unsigned char c) {
  const uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
// Some byte is below 0x20 or from 0x80 on.
inline uint64_t hasControlOrHigh(uint64_t v) { return ((v - kOnes * 0x20) | v) & kHighs; }
inline bool plainInWord(uint64_t v) {
  return (hasControlOrHigh(v) | hasByte(v, '"') | hasByte(v, '\\')) == 0;
}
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
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on are negative, so one compare finds them and the control bytes.
    __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (out) {
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (const int mask = _mm_movemask_epi8(bad); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  (void)end;
#endif
  return p;
}

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decoded string: a slice of the input, or of the reader's buffer when it had to be rewritten.
struct Str {
  size_t off = 0;
  size_t len = 0;
  bool inBuf = false;
};

// The lexical layer shared by record decoding, generic parsing and the member scan.
class Lexer {
 public:
  explicit Lexer(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return !syntax_.empty(); }
  const std::string& syntaxError() const { return syntax_; }
  bool atEnd() const { return p_ == end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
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

  bool fail(const char* context) {
    if (!syntax_.empty()) return false;
    if (p_ == end_) {
      syntax_ = "unexpected end of JSON input";
      return false;
    }
    syntax_ = "invalid character ";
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
    if (syntax_.empty()) syntax_ = "exceeded max depth at offset " + std::to_string(p_ - begin_);
    return false;
  }

  // p_ at the opening quote. Decodes escapes and replaces invalid UTF-8; appends to buf only
  // when the text differs from its input bytes.
  bool readString(std::string& buf, Str& out) {
    const char* s = p_ + 1;
    for (;;) {
      s = skipPlain16<false>(s, end_);
      while (end_ - s >= 8 && plainInWord(load8(s))) s += 8;
      while (s != end_ && kTables.plainIn[static_cast<unsigned char>(*s)]) ++s;
      if (s == end_) {
        p_ = s;
        return fail("");
      }
      const unsigned char c = static_cast<unsigned char>(*s);
      if (c == '"') {
        out = Str{static_cast<size_t>(p_ + 1 - begin_), static_cast<size_t>(s - p_ - 1), false};
        p_ = s + 1;
        return true;
      }
      if (c >= 0x80) {
        const size_t n =
            utf8Len(reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(end_));
        if (n != 0) {
          s += n;
          continue;
        }
      }
      break;
    }
    const size_t start = buf.size();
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
        const size_t n =
            utf8Len(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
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
        case '"':
          buf += '"';
          break;
        case '\\':
          buf += '\\';
          break;
        case '/':
          buf += '/';
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!readHex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with an escaped low one right after it.
            uint32_t low = 0;
            if (end_ - p_ >= 7 && p_[1] == '\\' && p_[2] == 'u' && hex4(p_ + 3, low) && low >= 0xDC00 &&
                low < 0xE000) {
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
      ++p_;
    }
    return fail("");
  }

  // p_ at the first character of a number. Sets whether it is written as a plain integer.
  bool readNumber(std::string_view& text, bool& integer) {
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
    const char* word;
    switch (*p_) {
      case 't':
        word = "true";
        which = 1;
        break;
      case 'f':
        word = "false";
        which = 0;
        break;
      default:
        word = "null";
        which = 2;
        break;
    }
    for (const char* w = word; *w; ++w, ++p_) {
      if (p_ == end_ || *p_ != *w) return fail("in literal");
    }
    return true;
  }

  std::string_view view(const Str& s, const std::string& buf) const {
    return s.inBuf ? std::string_view(buf.data() + s.off, s.len) : std::string_view(begin_ + s.off, s.len);
  }

 private:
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
  std::string syntax_;
};

// A number's text for an error message, cut at 40 characters.
inline std::string describeNumber(std::string_view text) {
  std::string s = "number ";
  if (text.size() > 40) {
    s.append(text.substr(0, 40));
    s += "...";
  } else {
    s.append(text);
  }
  return s;
}

}  // namespace realtime::json::lex
