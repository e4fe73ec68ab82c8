// The writer's string escaping.
#include <cstring>
#include <string>

#include "lib/json/json.hpp"
#include "lib/json/lexer.hpp"

namespace realtime::json {

using lex::kTables;
using lex::load8;
using lex::plainOutWord;
using lex::skipPlain16;
using lex::utf8Len;

// Each round tries the widest step first: a run from skipPlain16, then eight bytes, then one byte
// by table, then an escape. The caller provides the room: one input byte can grow to six, plus two
// quotes. Returns the position after the closing quote; no NUL is written.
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
    // The length test comes first, so load8 reads no byte past `end`.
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
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      } else if (n != 0) {
        std::memcpy(d, p, n);
        d += n;
        p += n;
      } else {
        // Only one byte is consumed, so the byte after a malformed one is examined afresh.
        put("\\ufffd", 6);
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"':
        put("\\\"", 2);
        break;
      case '\\':
        put("\\\\", 2);
        break;
      case '\n':
        put("\\n", 2);
        break;
      case '\r':
        put("\\r", 2);
        break;
      case '\t':
        put("\\t", 2);
        break;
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

// Grows `out` to the bound, writes in place, then cuts the unused tail. `s` must not view `out`,
// since the resize may move its buffer.
void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + QuotedSizeBound(s.size()));
  char* end = WriteQuoted(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace realtime::json
