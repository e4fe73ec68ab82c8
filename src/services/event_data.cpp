#include "src/services/event_data.hpp"

#include <algorithm>
#include <charconv>

#include "lib/json/json.hpp"

namespace realtime::services {
namespace {

// Members in encoding order; those from kFirstOptional on are left out when empty.
constexpr json::Field kFields[] = {
    json::TextField<&EventData::Event>("Event"),
    json::Int64Field<&EventData::Time>("Time"),
    json::TextField<&EventData::ID>("ID"),
    json::TextField<&EventData::CallID>("Call-ID"),
    json::TextField<&EventData::Brand>("Brand"),
    json::TextField<&EventData::Company>("Company"),
    json::TextField<&EventData::Direction>("Direction"),
    json::TextField<&EventData::Party>("Party"),
    json::TextField<&EventData::Owner>("Owner"),
    json::TextField<&EventData::Caller>("Caller"),
    json::TextField<&EventData::Callee>("Callee"),
    json::TextField<&EventData::Carrier>("Carrier"),
    json::TextField<&EventData::DdiProvider>("DdiProvider"),
};
constexpr size_t kFirstOptional = 7;
constexpr json::RecordType kEventDataType{kFields};

}  // namespace

Result<EventData> DecodeEventData(std::string_view text) {
  EventData data;
  Status st = json::Decode(text, kEventDataType, data);
  if (!st) return st.error();
  return data;
}

Status DecodeEventDataInto(std::string_view text, EventData& data) {
  for (const json::Field& f : kFields) {
    if (f.kind == json::FieldKind::Text) {
      f.text(&data)->clear();
    } else {
      *f.int64(&data) = 0;
    }
  }
  return json::Decode(text, kEventDataType, data);
}

namespace {

// Room that writeEventData needs at most.
size_t encodedBound(void* record) {
  size_t bound = 2;
  for (const json::Field& f : kFields) {
    bound += f.name.size() + 4 + (f.kind == json::FieldKind::Text ? json::QuotedSizeBound(f.text(record)->size()) : 20);
  }
  return bound;
}

char* writeEventData(char* d, void* record) {
  *d++ = '{';
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const json::Field& f = kFields[i];
    const std::string* text = f.kind == json::FieldKind::Text ? f.text(record) : nullptr;
    if (i >= kFirstOptional && text != nullptr && text->empty()) continue;
    if (i != 0) *d++ = ',';
    *d++ = '"';
    d = std::copy(f.name.begin(), f.name.end(), d);
    *d++ = '"';
    *d++ = ':';
    if (text != nullptr) {
      d = json::WriteQuoted(d, *text);
    } else {
      d = std::to_chars(d, d + 20, *f.int64(record)).ptr;
    }
  }
  *d++ = '}';
  return d;
}

}  // namespace

void AppendEventData(std::string& out, const EventData& data) {
  // The accessors take a mutable record; encoding only reads through them.
  void* record = const_cast<EventData*>(&data);
  const size_t bound = encodedBound(record);
  // Usual records are written on the stack and copied once, sparing the string's zero fill.
  char local[2048];
  if (bound <= sizeof local) {
    out.append(local, writeEventData(local, record));
    return;
  }
  const size_t old = out.size();
  out.resize(old + bound);
  char* end = writeEventData(out.data() + old, record);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string EncodeEventData(const EventData& data) {
  std::string out;
  AppendEventData(out, data);
  return out;
}

}  // namespace realtime::services
