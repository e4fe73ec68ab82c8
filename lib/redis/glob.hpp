#pragma once
// Redis's glob-style pattern matching, byte for byte as KEYS and PSUBSCRIBE apply it, so that a
// channel or key matched here is one that Redis would match for the same pattern.
#include <string_view>

namespace realtime::redis {

// `*` any run of bytes, `?` one byte, `[...]` / `[^...]` a class with ranges (either way round)
// and `\` escapes, `\x` the byte x. The quirks are Redis's: an unterminated class runs to the
// pattern's end, a trailing backslash matches a backslash, bytes compare as signed chars in
// ranges, and `?` takes one byte, not one UTF-8 character.
bool GlobMatch(std::string_view pattern, std::string_view subject);

// The part of `pattern` before its first unescaped `*`, `?` or `[`, with its escapes resolved:
// every subject that the pattern matches begins with it.
std::string_view GlobLiteralPrefix(std::string_view pattern, std::string& scratch);

}  // namespace realtime::redis
