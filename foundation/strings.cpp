#include "foundation/strings.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace trellis::foundation {

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = vformatString(format, args);
  va_end(args);
  return result;
}

std::string vformatString(const char* format, va_list args) {
  char stackBuffer[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // vsnprintf always terminates, so a count equal to the buffer size means
  // the last character was cut off.
  if (static_cast<size_t>(n) < sizeof stackBuffer) return std::string(stackBuffer, n);
  std::vector<char> heapBuffer(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  const int m = std::vsnprintf(heapBuffer.data(), heapBuffer.size(), format, copy);
  va_end(copy);
  if (m < 0) return std::string();
  return std::string(heapBuffer.data(), static_cast<size_t>(m) < heapBuffer.size() ? m : n);
}

std::u16string utf8ToUtf16(const std::string& text) {
  static const char16_t kError[] = u"(error utf8->utf16)";
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    uint32_t cp;
    int extra;
    const unsigned char c = *p++;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return kError;
    }
    if (end - p < extra) return kError;
    for (int i = 0; i < extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return kError;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += extra;
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kError;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(const char16_t* text) {
  static const char kError[] = "(error utf16->utf8)";
  std::string out;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return kError;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return kError;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || *text == 0) return "unknown error";
  return text;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string asciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string escapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace trellis::foundation
