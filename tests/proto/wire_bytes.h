// Test helpers for writing expected wire bytes by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// "0A 10 ff" -> the three bytes; spaces are ignored.
inline std::string hex(const char* text) {
  std::string out;
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      std::abort();
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) std::abort();
  return out;
}

// `count` bytes counting up from `first` (wrapping at 256): recognisable
// binary values that include zero bytes.
inline std::string seq(size_t count, int first) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>((first + i) & 0xff));
  return out;
}

// The bytes as "0A 10 FF", for failure messages.
inline std::string toHex(const std::string& bytes) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X",
                  static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
    out += piece;
  }
  return out;
}

// A base-128 varint, written from the wire format's definition.
inline std::string varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// A length-delimited field: the one-byte key given in hex, the length, the
// content.
inline std::string ld(const char* key, const std::string& content) {
  return hex(key) + varint(content.size()) + content;
}
