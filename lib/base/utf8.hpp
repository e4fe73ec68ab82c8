#pragma once
// UTF-8 decoding and the per-character classes that quoting and key folding need.
#include <cstddef>
#include <string>
#include <string_view>

namespace realtime::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // kRuneError for an invalid sequence
  std::size_t width;  // bytes consumed; 1 for an invalid sequence
  bool valid;
};

// Decodes the character at the start of `s` (which must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

// Lower-cases every character; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Number of characters (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);

// Replaces each invalid sequence with U+FFFD; true when anything changed.
bool RepairUtf8(std::string& s);

}  // namespace realtime::text
