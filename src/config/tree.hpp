#pragma once
// The parsed configuration: a YAML document typed by the YAML 1.2 core schema, keys lower-cased.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.hpp"

namespace realtime::config {

struct Value {
  enum class Kind { Null, Text, Int, Float, Bool, Map, Seq };
  using Map = std::map<std::string, Value>;

  Kind kind = Kind::Null;
  std::string text;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  Map map;
  std::vector<Value> seq;
};

// Parses a whole file's content. An empty document or a lone null gives an empty mapping;
// anything but a mapping at the top level, or a mapping with a repeated key, fails with the
// parser's description.
Result<Value::Map> ParseTree(std::string_view content);

// The value under a dotted key (matched without regard to case), or nullptr when absent or null.
const Value* Lookup(const Value::Map& tree, std::string_view key);

std::string ToText(const Value* v);
int64_t ToInt(const Value* v);

// Text to integer: the ".0…" tail dropped, then sign, base prefix and single underscores.
std::optional<int64_t> ParseIntText(std::string_view s);

}  // namespace realtime::config
