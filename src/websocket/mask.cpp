// The client message as the debug line shows it, with the token hidden.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/websocket/internal.hpp"

namespace realtime::websocket {

namespace {

constexpr std::string_view kMask = "\"***\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scanner over text already known to be one valid JSON object.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void advance() { ++i_; }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  // Skips a string at the opening quote. Tells whether its decoded text is "auth" in any letter
  // case: no character outside ASCII case-folds to one of these letters, so ASCII is enough.
  bool skipStringIsAuth() {
    ++i_;  // opening quote
    std::string folded;
    bool ascii = true;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        char e = s_[i_++];
        if (e == 'u') {
          int cp = 0;
          for (int k = 0; k < 4; ++k) cp = cp * 16 + hexValue(s_[i_++]);
          if (cp > 0x7f) ascii = false;
          c = static_cast<char>(cp);
        } else {
          c = e;  // the other escapes are never letters
          if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') c = '\0';
        }
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
      }
      if (folded.size() <= 4) folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    ++i_;  // closing quote
    return ascii && folded == "auth";
  }

  // Skips one value, nested ones without recursion.
  void skipValue() {
    size_t depth = 0;
    do {
      char c = peek();
      if (c == '"') {
        skipStringIsAuth();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++i_;
      } else if (c == ',' || c == ':' || isSpace(c)) {
        ++i_;
      } else {
        while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
      }
    } while (depth > 0 && i_ < s_.size());
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string maskCredentials(std::string_view message) {
  auto parsed = json::Parse(message);
  if (!parsed || !parsed->asObject()) return fmt::format("<not a JSON object: {} bytes>", message.size());

  std::string out;
  out.reserve(message.size());
  Scanner sc(message);
  size_t copied = 0;
  sc.skipSpace();
  sc.advance();  // '{'
  for (;;) {
    sc.skipSpace();
    if (sc.peek() == '}') break;
    bool isAuth = sc.skipStringIsAuth();
    sc.skipSpace();
    sc.advance();  // ':'
    sc.skipSpace();
    size_t valueStart = sc.pos();
    sc.skipValue();
    if (isAuth) {
      out.append(message.substr(copied, valueStart - copied));
      out.append(kMask);
      copied = sc.pos();
    }
    sc.skipSpace();
    if (sc.peek() == ',') sc.advance();
  }
  out.append(message.substr(copied));
  return out;
}

}  // namespace realtime::websocket
