// Arbitrary bytes as an upgrade request: the head parser (fed in two pieces) and the checks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wsproto/upgrade.hpp"

using namespace realtime::wsproto;

// Feeds the input to the request parser in two halves, runs the upgrade check on a complete head
// and aborts when the outcome breaks a rule: an accepted key is not empty, a refusal is 400 or
// 405.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestParser parser;
  ConfigureParser(parser);
  boost::beast::error_code ec;
  std::size_t used = FeedParser(parser, in.substr(0, size / 2), ec);
  // The second piece starts at used, not at size / 2, because the first call may leave bytes
  // unconsumed.
  if (ec == http::error::need_more) used += FeedParser(parser, in.substr(used), ec, used);
  if (ec) return 0;
  if (used > size) std::abort();
  auto checked = CheckUpgrade(parser.get());
  if (const auto* key = std::get_if<std::string>(&checked)) {
    if (key->empty() || AcceptValue(*key).size() != 28) std::abort();
  } else {
    const auto& refusal = std::get<Refusal>(checked);
    if (refusal.status != 400 && refusal.status != 405) std::abort();
    if (RefusalAnswer(refusal.status).find("\r\n\r\n") == std::string::npos) std::abort();
  }
  return 0;
}
