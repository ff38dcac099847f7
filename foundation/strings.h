// Formatting into strings, UTF-8/UTF-16 conversion and system error texts.
#pragma once

#include <cstdarg>
#include <string>

namespace trellis::foundation {

std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformatString(const char* format, va_list args);

// Conversions never throw: invalid input gives "(error utf8->utf16)" or
// "(error utf16->utf8)". The UTF-8 result ends at the first NUL.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const char16_t* text);

// The system's message for an error code (an errno value on this platform);
// "unknown error" when it has none.
std::string systemErrorText(int code);

// The sixteen hexadecimal digits, upper-case, by value.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit, 0-9, a-f or A-F; -1 for any other
// character.
int hexDigitValue(char c);

// Upper-cases the ASCII letters a-z only, whatever the process locale.
std::string asciiUpper(std::string text);

// The text with every control character (below 0x20, and 0x7F) written as
// \xNN, two uppercase hexadecimal digits; every other byte, a backslash
// and the bytes of multi-byte UTF-8 characters included, stays.
std::string escapeControlCharacters(const std::string& text);

}  // namespace trellis::foundation
