#pragma once
// A JSON reader with the service's decoding rules, and the writer's string escaping.
//
// Decoding rules: one value with only white space around it (nesting over 10000 is a syntax
// error; the reader is iterative); record fields matched by exact member name, else by the first
// field whose name matches under Unicode simple case folding; unknown members ignored; a
// duplicated member decoded twice (last wins); null leaves text/number fields alone and makes an
// optional nested record absent; a wrong-typed member leaves its field and decoding goes on, then
// the first type error is reported; integers only from numbers without fraction or exponent that
// fit; invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD; a top-level non-object is
// a type error and a top-level null the empty record.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/result.hpp"

namespace realtime::json {

// ---- Generic values (objects as maps, arrays, numbers as doubles) ----
struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data = nullptr;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Iterative, so that a value nested 10000 deep cannot overflow a (sanitizer-sized) stack.
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
  const bool* asBool() const { return std::get_if<bool>(&data); }
  const double* asNumber() const { return std::get_if<double>(&data); }
  const std::string* asString() const { return std::get_if<std::string>(&data); }
  const Array* asArray() const { return std::get_if<Array>(&data); }
  const Object* asObject() const { return std::get_if<Object>(&data); }
  // Member of an object, or nullptr (also when this is not an object).
  const Value* find(std::string_view name) const;
};

enum class Trailing {
  Reject,  // only white space may follow the value
  Ignore,  // the first value is read and whatever follows is ignored
};

Result<Value> Parse(std::string_view text, Trailing trailing = Trailing::Reject);

// ---- Members of an object, without their values ----
struct MemberSpan {
  std::string name;  // decoded as a string value is
  size_t begin = 0;  // offset of the value's first byte in the text
  size_t end = 0;    // one past its last byte
};

// The members of the object that `text` holds, in order and duplicates included, with where each
// value lies; the values themselves are checked but not built. Fails wherever Parse fails, and
// when the value is not an object.
Result<std::vector<MemberSpan>> ObjectMembers(std::string_view text);

// ---- Records through a table of fields ----
enum class FieldKind { Text, Int64, Record };

struct RecordType;

struct Field {
  std::string_view name;  // JSON member name
  FieldKind kind;
  std::string* (*text)(void* record) = nullptr;  // FieldKind::Text
  int64_t* (*int64)(void* record) = nullptr;     // FieldKind::Int64
  const RecordType* nested = nullptr;            // FieldKind::Record
  void* (*ensure)(void* record) = nullptr;       // makes the optional record present, returns it
  void (*reset)(void* record) = nullptr;         // makes it absent (member was null)
};

struct RecordType {
  std::span<const Field> fields;
};

// Decodes `text` into `record` (which the caller has initialised, normally to the empty
// record). Fails with a syntax error (nothing set) or the first type error (other members set).
Status Decode(std::string_view text, const RecordType& type, void* record);

template <class R>
Status Decode(std::string_view text, const RecordType& type, R& record) {
  return Decode(text, type, static_cast<void*>(&record));
}

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

// Field table helpers: TextField<&R::name>("name"), Int64Field<&R::Time>("Time"),
// RecordField<&R::Register>("register", registerType) for a std::optional<Nested> member.
template <auto M>
constexpr Field TextField(std::string_view name) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  return Field{name, FieldKind::Text, [](void* r) -> std::string* { return &(static_cast<C*>(r)->*M); }};
}
template <auto M>
constexpr Field Int64Field(std::string_view name) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  Field f{name, FieldKind::Int64};
  f.int64 = [](void* r) -> int64_t* { return &(static_cast<C*>(r)->*M); };
  return f;
}
template <auto M>
constexpr Field RecordField(std::string_view name, const RecordType& nested) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  Field f{name, FieldKind::Record};
  f.nested = &nested;
  f.ensure = [](void* r) -> void* {
    auto& opt = static_cast<C*>(r)->*M;
    if (!opt) opt.emplace();
    return &*opt;
  };
  f.reset = [](void* r) { (static_cast<C*>(r)->*M).reset(); };
  return f;
}

// ---- Flat records read in place ----
// For a record type of Text and Int64 fields only: reads an object whose members are all plain
// (names of printable ASCII without escapes; values either strings whose bytes decode and encode
// unchanged - no escape, printable ASCII other than < > &, or valid UTF-8 other than U+2028 and
// U+2029 - or integers, which for an Int64 field must fit it). Then views[i] holds the raw bytes
// of field i's last value (empty when absent), ints[i] the value of an Int64 field (else 0), and
// the result is true: Decode would set exactly these values. Any other text gives false, and the
// caller decodes it with Decode, which also reports its faults. Both arrays have one entry per
// field.
bool DecodePlain(std::string_view text, const RecordType& type, std::string_view* views, int64_t* ints);

// ---- Writer ----
// Appends s as a JSON string: \" \\ \n \r \t, other C0 bytes as \u00xx (lower-case hex),
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd;
// everything else (DEL, "/", non-ASCII) unchanged.
void AppendQuoted(std::string& out, std::string_view s);

// The same into a buffer with room for QuotedSizeBound(s.size()) bytes; returns the end.
char* WriteQuoted(char* dst, std::string_view s);
constexpr size_t QuotedSizeBound(size_t n) { return 6 * n + 2; }

}  // namespace realtime::json
