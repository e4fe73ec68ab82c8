// Any text and any client message: holdsToken agrees with a plain, slow reading of what a token
// looks like, and no string of the masked message, member names included, still holds one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"
#include "src/websocket/mask.hpp"
#include "tests/fuzz/check.hpp"

using realtime::fuzz::check;

namespace {

// The slow reading is quadratic; longer strings are left to the unit tests.
constexpr size_t kMaxChecked = 2048;

int value(char c) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
bool isBreak(char c) { return c == '\r' || c == '\n'; }
bool inRun(char c) { return value(c) >= 0 || isBreak(c); }

// s[a, b) decoded whole as base64url (line breaks skipped), and its count of letters.
std::string decode(std::string_view s, size_t a, size_t b, size_t& letters) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  letters = 0;
  for (size_t i = a; i < b; ++i) {
    if (isBreak(s[i])) continue;
    ++letters;
    acc = acc << 6 | static_cast<uint32_t>(value(s[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return bytes;
}

// "{", optional white space, then '"' or '}'.
bool opensObject(const std::string& bytes) {
  if (bytes.empty() || bytes[0] != '{') return false;
  size_t i = 1;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
    ++i;
  return i < bytes.size() && (bytes[i] == '"' || bytes[i] == '}');
}

// Straight from the definition: some letter starts a header of at least 14 letters that ends at a
// dot, followed by claims of at least 3 letters ending at a dot; or some run has 86 letters.
bool slowHoldsToken(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    if (!inRun(s[p]) || (p > 0 && inRun(s[p - 1]))) continue;
    size_t end = p;
    while (end < s.size() && inRun(s[end])) ++end;
    size_t letters = 0;
    decode(s, p, end, letters);
    if (letters >= 86) return true;
  }
  for (size_t p = 0; p < s.size(); ++p) {
    if (value(s[p]) < 0) continue;
    size_t dot1 = p;
    while (dot1 < s.size() && inRun(s[dot1])) ++dot1;
    if (dot1 == s.size() || s[dot1] != '.') continue;
    size_t letters = 0;
    if (!opensObject(decode(s, p, dot1, letters)) || letters < 14) continue;
    size_t dot2 = dot1 + 1;
    while (dot2 < s.size() && inRun(s[dot2])) ++dot2;
    if (dot2 == s.size() || s[dot2] != '.') continue;
    if (opensObject(decode(s, dot1 + 1, dot2, letters)) && letters >= 3) return true;
  }
  return false;
}

// Every string of a value, member names included.
void strings(const realtime::json::Value& root, std::vector<const std::string*>& out) {
  std::vector<const realtime::json::Value*> todo = {&root};
  while (!todo.empty()) {
    const realtime::json::Value* v = todo.back();
    todo.pop_back();
    if (const std::string* s = v->asString()) out.push_back(s);
    if (const auto* array = v->asArray()) {
      for (const auto& item : *array) todo.push_back(&item);
    }
    if (const auto* object = v->asObject()) {
      for (const auto& [name, item] : *object) {
        out.push_back(&name);
        todo.push_back(&item);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace realtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= kMaxChecked) {
    check(websocket::holdsToken(text) == slowHoldsToken(text), "holdsToken agrees with the slow reading");
  }

  const std::string masked = websocket::maskCredentials(text);
  auto parsed = json::Parse(text);
  if (size > 16 * 1024 || !parsed || !parsed->asObject()) return 0;
  auto again = json::Parse(masked);
  check(again.ok() && again->asObject() != nullptr, "the masked message is still a JSON object");
  std::vector<const std::string*> before, after;
  strings(*parsed, before);
  strings(*again, after);
  for (const std::string* s : before) {
    if (s->size() <= kMaxChecked) {
      check(websocket::holdsToken(*s) == slowHoldsToken(*s), "holdsToken agrees on a decoded string");
    }
  }
  for (const std::string* s : after) {
    if (s->size() <= kMaxChecked) check(!slowHoldsToken(*s), "no token is left in the masked message");
  }
  // Masking takes strings away, never adds one that was not there.
  check(after.size() <= before.size(), "no more strings than before");
  return 0;
}
