#include "src/services/event_data.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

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

namespace {
constexpr size_t kFieldCount = std::size(kFields);

// A plain text read in place: the values as views of it.
struct PlainValues {
  std::string_view views[kFieldCount];
  int64_t ints[kFieldCount];
  bool read(std::string_view text) { return json::DecodePlain(text, kEventDataType, views, ints); }
};
constexpr size_t kTimeField = 1;
constexpr size_t kKeptCheckedBytes = 64 * 1024;
}  // namespace

Status DecodeEventDataInto(std::string_view text, EventData& data) {
  PlainValues plain;
  if (plain.read(text)) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      const json::Field& f = kFields[i];
      if (f.kind == json::FieldKind::Text) {
        f.text(&data)->assign(plain.views[i]);
      } else {
        *f.int64(&data) = plain.ints[i];
      }
    }
    return Status::Ok();
  }
  for (const json::Field& f : kFields) {
    if (f.kind == json::FieldKind::Text) {
      f.text(&data)->clear();
    } else {
      *f.int64(&data) = 0;
    }
  }
  return json::Decode(text, kEventDataType, data);
}

Status CheckEventData(std::string_view text, EventData& scratch) {
  if (PlainValues plain; plain.read(text)) return Status::Ok();
  Status st = DecodeEventDataInto(text, scratch);
  // A reused record keeps what its largest text needed: not for texts of megabytes. (Swapped
  // out: assigning a record of short texts would keep the storage.)
  if (text.size() > kKeptCheckedBytes) {
    EventData released;
    std::swap(scratch, released);
  }
  return st;
}

namespace {

// Room that writeEventData needs at most.
size_t encodedBound(void* record) {
  size_t bound = 2;
  for (const json::Field& f : kFields) {
    bound += f.name.size() + 4 +
             (f.kind == json::FieldKind::Text ? json::QuotedSizeBound(f.text(record)->size()) : 20);
  }
  return bound;
}

// textAt(i) gives field i's text, intAt(i) its number; writeText(d, text) writes one quoted.
template <class TextAt, class IntAt, class WriteText>
char* writeFields(char* d, TextAt textAt, IntAt intAt, WriteText writeText) {
  *d++ = '{';
  for (size_t i = 0; i < kFieldCount; ++i) {
    const json::Field& f = kFields[i];
    const bool isText = f.kind == json::FieldKind::Text;
    if (i >= kFirstOptional && isText && textAt(i).empty()) continue;
    if (i != 0) *d++ = ',';
    *d++ = '"';
    d = std::copy(f.name.begin(), f.name.end(), d);
    *d++ = '"';
    *d++ = ':';
    if (isText) {
      d = writeText(d, textAt(i));
    } else {
      d = std::to_chars(d, d + 20, intAt(i)).ptr;
    }
  }
  *d++ = '}';
  return d;
}

char* writeEventData(char* d, void* record) {
  return writeFields(
      d, [record](size_t i) -> std::string_view { return *kFields[i].text(record); },
      [record](size_t i) { return *kFields[i].int64(record); },
      [](char* out, std::string_view text) { return json::WriteQuoted(out, text); });
}

// Plain texts are written as they are: they need no escape.
char* writePlain(char* d, const PlainValues& plain) {
  return writeFields(
      d, [&plain](size_t i) { return plain.views[i]; }, [&plain](size_t i) { return plain.ints[i]; },
      [](char* out, std::string_view text) {
        *out++ = '"';
        if (!text.empty()) std::memcpy(out, text.data(), text.size());  // an absent value has no bytes
        out += text.size();
        *out++ = '"';
        return out;
      });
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

Status ReencodeEventData(std::string_view text, std::string& out, int64_t& time, EventData& scratch) {
  PlainValues plain;
  if (plain.read(text)) {
    size_t bound = 2;
    for (size_t i = 0; i < kFieldCount; ++i) bound += kFields[i].name.size() + 4 + plain.views[i].size() + 20;
    time = plain.ints[kTimeField];
    // As in AppendEventData: on the stack first, so that `out` grows only by what is written.
    char local[2048];
    if (bound <= sizeof local) {
      out.append(local, writePlain(local, plain));
      return Status::Ok();
    }
    const size_t old = out.size();
    out.resize(old + bound);
    char* end = writePlain(out.data() + old, plain);
    out.resize(static_cast<size_t>(end - out.data()));
    return Status::Ok();
  }
  if (Status st = DecodeEventDataInto(text, scratch); !st) return st;
  AppendEventData(out, scratch);
  time = scratch.Time;
  return Status::Ok();
}

std::string EncodeEventData(const EventData& data) {
  std::string out;
  AppendEventData(out, data);
  return out;
}

}  // namespace realtime::services
