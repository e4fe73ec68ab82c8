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

// Length of the longest prefix of `s` that is valid UTF-8 (s.size() when all of it is). Overlong
// forms, surrogates and values above U+10FFFF are invalid. Runs of ASCII are checked a word at
// a time.
std::size_t ValidUtf8Prefix(std::string_view s);

inline bool IsValidUtf8(std::string_view s) { return ValidUtf8Prefix(s) == s.size(); }

// Makes `s` valid UTF-8: every maximal subpart of an ill-formed sequence (a lead byte and the
// continuation bytes that may follow it, cut short; or a byte that can begin nothing) becomes
// one U+FFFD, as the Unicode standard recommends and the WHATWG decoder does. Valid input is
// left untouched, without a copy. Returns whether anything was replaced.
bool RepairUtf8(std::string& s);

}  // namespace realtime::text
