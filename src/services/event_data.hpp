#pragma once
// The call event record that the platform publishes, the store holds and clients receive.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.hpp"

namespace realtime::services {

struct EventData {
  std::string Event;
  int64_t Time = 0;
  std::string ID;
  std::string CallID;  // JSON "Call-ID"
  std::string Brand;
  std::string Company;
  std::string Direction;
  std::string Party;
  std::string Owner;
  std::string Caller;
  std::string Callee;
  std::string Carrier;
  std::string DdiProvider;

  bool operator==(const EventData&) const = default;
};

// Decodes a JSON text into a new record; a failure carries the decoder's description.
Result<EventData> DecodeEventData(std::string_view text);

// The same into `data`, emptied first: its texts keep their storage, so one record reused for
// many texts decodes them without allocating. After a failure `data` holds what decoding left.
Status DecodeEventDataInto(std::string_view text, EventData& data);

// Whether `text` decodes as a record, as DecodeEventDataInto tells, without keeping its values:
// a text whose values need no escape is only read in place; otherwise it is decoded into
// `scratch`, whose storage is then given back if the values were large.
Status CheckEventData(std::string_view text, EventData& scratch);

// DecodeEventDataInto(text, scratch) and then, on success, AppendEventData(out, scratch), with
// `time` set to the record's Time: the same result in one pass, and a text whose values need no
// escape is copied across without building the record. On failure `out` is left as it was.
Status ReencodeEventData(std::string_view text, std::string& out, int64_t& time, EventData& scratch);

// Members in table order, no white space; 1-7 always, 8-13 only when not empty. Cannot fail.
std::string EncodeEventData(const EventData& data);
void AppendEventData(std::string& out, const EventData& data);

}  // namespace realtime::services
