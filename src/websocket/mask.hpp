#pragma once
#include <string>
#include <string_view>

namespace realtime::websocket {

// The text of a client message as the debug line may show it: the value of every top-level member
// that the credentials decoding takes as the token is masked, and so is every string anywhere
// (member names included) for which holdsToken is true; a text that is not a JSON object is
// described only by its size.
std::string maskCredentials(std::string_view message);

// Whether a decoded string holds, anywhere in it, what could give a token away:
// - a token's shape: a header, a dot, the claims, a dot (and the signature, possibly empty), where
//   header and claims are base64url texts that open a JSON object ("{" followed by a member name
//   or "}"), the header at least 14 characters (the least that names an algorithm) and the claims
//   at least 3 ("{}");
// - a run of at least 86 base64url characters: an RSA signature on its own (86 for a 512-bit key,
//   342 for the usual 2048-bit one), or a long piece of one.
// Line breaks inside a run are skipped, as the token decoding skips them.
bool holdsToken(std::string_view text);

}  // namespace realtime::websocket
