// Decoding never crashes, and a decoded record survives encoding and decoding again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/services/event_data.hpp"
#include "tests/fuzz/check.hpp"

using realtime::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace realtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<services::EventData> d = services::DecodeEventData(text);
  Result<json::Value> v = json::Parse(text);
  Result<json::Value> first = json::Parse(text, json::Trailing::Ignore);
  if (v.ok()) check(first.ok(), "a valid text is valid when trailing text is ignored");

  if (d.ok()) {
    // Valid for records means valid in general, up to numbers beyond the double range.
    check(v.ok() || v.error().message.rfind("cannot decode number", 0) == 0, "record text parses");
    const std::string encoded = services::EncodeEventData(*d);
    Result<services::EventData> again = services::DecodeEventData(encoded);
    check(again.ok(), "encoded record decodes");
    check(*again == *d, "encoded record decodes to the same record");
    check(services::EncodeEventData(*again) == encoded, "encoding is stable");
  }

  // Any bytes quote to a JSON string that reads back and quotes the same way again.
  std::string quoted;
  json::AppendQuoted(quoted, text);
  Result<json::Value> s = json::Parse(quoted);
  check(s.ok() && s->asString() != nullptr, "quoted text parses as a string");
  std::string requoted;
  json::AppendQuoted(requoted, *s->asString());
  Result<json::Value> s2 = json::Parse(requoted);
  check(s2.ok() && *s2->asString() == *s->asString(), "quoting valid UTF-8 round-trips");
  return 0;
}
