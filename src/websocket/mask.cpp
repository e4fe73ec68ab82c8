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

}  // namespace

std::string maskCredentials(std::string_view message) {
  if (message.size() > kMaxShown) return fmt::format("<not shown: {} bytes>", message.size());
  auto members = json::ObjectMembers(message);
  if (!members) return fmt::format("<not a JSON object: {} bytes>", message.size());

  std::string out;
  out.reserve(message.size());
  size_t copied = 0;
  for (const json::MemberSpan& m : *members) {
    if (!isAuth(m.name)) continue;
    out.append(message.substr(copied, m.begin - copied));
    out.append(kMask);
    copied = m.end;
  }
  out.append(message.substr(copied));
  return out;
}

}  // namespace realtime::websocket
