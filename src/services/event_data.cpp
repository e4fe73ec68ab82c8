#include "src/services/event_data.hpp"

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

void AppendEventData(std::string& out, const EventData& data) {
  // The accessors take a mutable record; encoding only reads through them.
  void* record = const_cast<EventData*>(&data);
  size_t estimate = 2;
  for (const json::Field& f : kFields) {
    estimate += f.name.size() + 4 + (f.kind == json::FieldKind::Text ? f.text(record)->size() + 2 : 20);
  }
  out.reserve(out.size() + estimate);
  out.push_back('{');
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const json::Field& f = kFields[i];
    const std::string* text = f.kind == json::FieldKind::Text ? f.text(record) : nullptr;
    if (i >= kFirstOptional && text != nullptr && text->empty()) continue;
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.append(f.name);
    out += "\":";
    if (text != nullptr) {
      json::AppendQuoted(out, *text);
    } else {
      char digits[24];
      const auto res = std::to_chars(digits, digits + sizeof digits, *f.int64(record));
      out.append(digits, res.ptr);
    }
  }
  out.push_back('}');
}

std::string EncodeEventData(const EventData& data) {
  std::string out;
  AppendEventData(out, data);
  return out;
}

}  // namespace realtime::services
