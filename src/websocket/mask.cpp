// The client message as the debug line shows it, with every token hidden.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/websocket/mask.hpp"

namespace realtime::websocket {

namespace {

constexpr std::string_view kMask = "\"***\"";

// Longer messages are not parsed for the debug line, only described by their size. A credentials
// message is a token and four short filter values, and the token also has to pass as a header
// value to the API, where servers commonly refuse header lines beyond 8 KiB: 16 KiB holds any
// message that can work, while the cost of showing one stays small at any rate of messages.
constexpr size_t kMaxShown = 16 * 1024;

// Whether the credentials decoding takes this member as the token: "auth" in any letter case. No
// character outside ASCII case-folds to one of these letters, so ASCII is enough.
bool isAuth(std::string_view name) {
  constexpr std::string_view kAuth = "auth";
  if (name.size() != kAuth.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuth[i]) return false;
  }
  return true;
}

// The base64url alphabet's value of a character, or -1.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Line breaks, which the token decoding skips inside a segment.
bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

constexpr size_t kMinHeader = 14;  // {"alg":""}
constexpr size_t kMinClaims = 3;   // {}
// The shortest RSA signature (a 512-bit key) in base64url. Shorter runs are ordinary ids (a UUID
// is 36, a SHA-256 in hex 64) that operators need to read.
constexpr size_t kMinSecretRun = 86;

// Whether the base64url text text[from, end) begins with what a JSON object begins with: "{",
// optional white space, then a member name's quote or the closing "}". Every JWT library writes
// header and claims that way ("eyJ"); no leading white space, which keeps the header search linear.
bool opensObject(std::string_view text, size_t from, size_t end) {
  uint32_t bits = 0;
  int count = 0;  // bits held in `bits`
  bool opened = false;
  for (size_t i = from; i < end; ++i) {
    const int v = base64UrlValue(text[i]);
    if (v < 0) continue;  // a line break
    bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xFFFF;
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const char byte = static_cast<char>(bits >> count);
    if (!opened) {
      if (byte != '{') return false;
      opened = true;
    } else if (byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') {
      return byte == '"' || byte == '}';
    }
  }
  return false;
}

// A maximal run of base64url characters and line breaks: text[begin, end), `letters` of them not
// line breaks.
struct Run {
  size_t begin = 0;
  size_t end = 0;
  size_t letters = 0;
};

bool isClaims(std::string_view text, const Run& run) {
  return run.letters >= kMinClaims && opensObject(text, run.begin, run.end);
}

// Whether some tail of the run, long enough, is a header: a token may follow other letters
// ("Bearer" without its space).
bool endsWithHeader(std::string_view text, const Run& run) {
  size_t left = run.letters;  // letters from i to the run's end
  for (size_t i = run.begin; i < run.end && left >= kMinHeader; ++i) {
    if (isLineBreak(text[i])) continue;
    if (text[i] == 'e' && opensObject(text, i, run.end)) return true;  // "{" is "e" and 2 bits
    --left;
  }
  return false;
}

// The end (one past the closing quote) of the string literal that opens at `quote` in valid JSON.
size_t literalEnd(std::string_view text, size_t quote) {
  size_t i = quote + 1;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Whether the string literal (quotes included) is masked, judged on its decoded text: an escape
// may stand anywhere in a token or just before one.
bool literalHoldsToken(std::string_view literal) {
  std::string_view raw = literal.substr(1, literal.size() - 2);
  // Escapes only lengthen the text: a literal shorter than the shortest token holds none.
  if (raw.size() < kMinHeader + 1 + kMinClaims + 1) return false;
  if (raw.find('\\') == std::string_view::npos) return holdsToken(raw);
  auto decoded = json::Parse(literal);
  return decoded.ok() && decoded->asString() && holdsToken(*decoded->asString());
}

}  // namespace

bool holdsToken(std::string_view text) {
  // The runs in order; `chained` counts the runs before this one that are joined to it by dots
  // (at most the two that would be its header and claims).
  Run header, claims;
  int chained = 0;
  size_t i = 0;
  for (;;) {
    Run run{i, i, 0};
    for (; i < text.size() && (base64UrlValue(text[i]) >= 0 || isLineBreak(text[i])); ++i) {
      if (!isLineBreak(text[i])) ++run.letters;
    }
    run.end = i;
    if (run.letters >= kMinSecretRun) return true;
    // This run is the signature, which may be any prefix of it (even empty).
    if (chained == 2 && isClaims(text, claims) && endsWithHeader(text, header)) return true;
    if (i == text.size()) return false;
    if (text[i++] == '.') {
      header = claims;
      claims = run;
      chained = chained < 2 ? chained + 1 : 2;
    } else {
      chained = 0;
    }
  }
}

std::string maskCredentials(std::string_view message) {
  if (message.size() > kMaxShown) return fmt::format("<not shown: {} bytes>", message.size());
  auto members = json::ObjectMembers(message);
  if (!members) return fmt::format("<not a JSON object: {} bytes>", message.size());

  // The top-level "auth" values whatever they hold, then every other string anywhere (member
  // names included) that holds a token: a client may put it under any name or nested.
  std::string out;
  out.reserve(message.size());
  size_t copied = 0;
  auto mask = [&](size_t begin, size_t end) {
    out.append(message.substr(copied, begin - copied));
    out.append(kMask);
    copied = end;
  };
  auto maskTokensUpTo = [&](size_t end) {
    for (size_t i = copied; i < end; ++i) {
      if (message[i] != '"') continue;
      const size_t literal = literalEnd(message, i);
      if (literalHoldsToken(message.substr(i, literal - i))) mask(i, literal);
      i = literal - 1;
    }
  };
  for (const json::MemberSpan& m : *members) {
    if (!isAuth(m.name)) continue;
    maskTokensUpTo(m.begin);
    mask(m.begin, m.end);
  }
  maskTokensUpTo(message.size());
  out.append(message.substr(copied));
  return out;
}

}  // namespace realtime::websocket
