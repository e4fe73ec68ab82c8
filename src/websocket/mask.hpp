#pragma once
#include <string>
#include <string_view>

namespace realtime::websocket {

// The text of a client message as the debug line may show it: the value of every top-level member
// that the credentials decoding takes as the token is masked, and so is every string anywhere that
// holds a token's shape; a text that is not a JSON object is described only by its size.
std::string maskCredentials(std::string_view message);

}  // namespace realtime::websocket
