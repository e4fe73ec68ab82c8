// Any file content: parsing either fails cleanly or gives a tree whose lookups and
// conversions are total.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/config/tree.hpp"

using namespace realtime::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ParseIntText(input);
  auto tree = ParseTree(input);
  if (!tree) return 0;
  for (std::string_view key : {"ws.listen", "log.level", "a", "a.b.c", "", "."}) {
    const Value* v = Lookup(*tree, key);
    (void)ToText(v);
    (void)ToInt(v);
  }
  for (const auto& [key, value] : *tree) {
    (void)ToText(&value);
    (void)ToInt(&value);
    (void)ToInt(Lookup(*tree, key));
  }
  return 0;
}
