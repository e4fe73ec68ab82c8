// Any client message: GetPayload keeps what decodes, and the debug line's mask always hides the
// token, whatever the spelling of its member name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/utils/auth.hpp"
#include "src/websocket/mask.hpp"
#include "tests/fuzz/check.hpp"

using realtime::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace realtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const utils::AuthData payload = utils::GetPayload(text);

  const std::string masked = websocket::maskCredentials(text);
  auto parsed = json::Parse(text);
  // The mask's walk accepts exactly what the reader takes as an object, and each value's span
  // reads as a value of its own.
  auto members = json::ObjectMembers(text);
  check(members.ok() == (parsed.ok() && parsed->asObject() != nullptr), "members agree with the reader");
  if (members.ok()) {
    for (const auto& m : *members) {
      check(m.begin < m.end && m.end <= text.size(), "a value's span lies in the text");
      check(json::Parse(text.substr(m.begin, m.end - m.begin)).ok(), "a value's span is a value");
      check(parsed->find(m.name) != nullptr, "a member's name is the reader's");
    }
  }
  if (size > 16 * 1024) {
    check(masked == "<not shown: " + std::to_string(size) + " bytes>", "a long message is only described");
    return 0;
  }
  if (!parsed || !parsed->asObject()) return 0;
  // Every member that GetPayload would take as the token is replaced by the same placeholder.
  auto again = json::Parse(masked);
  check(again.ok() && again->asObject() != nullptr, "the masked message is still a JSON object");
  const utils::AuthData maskedPayload = utils::GetPayload(masked);
  check(maskedPayload.Auth.empty() || maskedPayload.Auth == "***", "only the placeholder stands as token");
  if (!payload.Auth.empty()) check(maskedPayload.Auth == "***", "a token is masked");
  check(maskedPayload.Register.has_value() == payload.Register.has_value(), "the filter is left alone");
  if (payload.Register && payload.Register->Trunks && maskedPayload.Register->Trunks) {
    const auto& a = *payload.Register->Trunks;
    const auto& b = *maskedPayload.Register->Trunks;
    // A filter value is shown as it is, unless it holds a token.
    auto shown = [](const std::string& v) { return websocket::holdsToken(v) ? std::string("***") : v; };
    check(b.B == shown(a.B) && b.C == shown(a.C) && b.Dp == shown(a.Dp) && b.Cr == shown(a.Cr),
          "filter values unchanged");
  }
  return 0;
}
