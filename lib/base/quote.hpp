#pragma once
#include <string>
#include <string_view>

namespace realtime::text {

// The %q form: double quotes, a backslash before an inner quote or backslash, control
// characters as \a \b \f \n \r \t \v or \xHH, other non-printable characters as \uHHHH or
// \UHHHHHHHH, invalid UTF-8 bytes as \xHH, and printable characters (non-ASCII too) as they are.
std::string Quote(std::string_view s);

// True when every byte is an ASCII letter or digit or one of - . _ / @ ^ +
// (a log value that may be written bare).
bool IsBareLogValue(std::string_view s);

}  // namespace realtime::text
