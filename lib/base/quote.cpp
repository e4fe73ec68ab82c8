/*
 * Turns arbitrary bytes into a quoted, escaped text for logs, and tells which values need no
 * quotes. Quote consumes its view from the front, at each step taking a run of plain ASCII, one
 * invalid byte or one decoded rune.
 */
#include "lib/base/quote.hpp"

#include "lib/base/utf8.hpp"

namespace realtime::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Highest digit first, padded with zeros: v = 0x1B with 4 digits gives 001b.
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Runs of printable ASCII go out in one piece.
    std::size_t run = 0;
    while (run < s.size() && s[run] >= ' ' && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    // What gets past this branch starts with a quote, a backslash, a control character, DEL or a
    // non-ASCII byte.
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Only one byte is dropped, so decoding resumes at the next byte and valid text after a
      // broken sequence is kept.
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Two digits are enough here, as the values stay below 0x80: ESC becomes \x1b.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

bool IsBareLogValue(std::string_view s) {
  // An empty string passes, since no byte fails the test.
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace realtime::text
