/*
 * Brings an e-mail to one spelling, and turns a pair of keys into one hexadecimal text and back.
 * The functions share no state, and parseCredential accepts what makeCredential writes.
 */
#include "net/auth/credentials.h"

#include <algorithm>

using trellis::foundation::Key;
using trellis::foundation::keyFromHexString;
using trellis::foundation::keyToHexString;

namespace trellisnet {

namespace {

// Also the offset at which the LAN key's half begins: 64 for a 32-byte key.
constexpr size_t kKeyDigits = 2 * sizeof(Key);

// Spelled out instead of calling isspace, whose answer depends on the locale and which is
// undefined for negative char values.
bool isBlank(char c) {
  return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string normalizeEmail(const std::string& email) {
  size_t begin = 0;
  size_t end = email.size();
  while (begin < end && isBlank(email[begin])) ++begin;
  while (end > begin && isBlank(email[end - 1])) --end;
  std::string result = email.substr(begin, end - begin);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string makeCredential(const Key& accountKey, const Key& lanKey) {
  return keyToHexString(accountKey) + keyToHexString(lanKey);
}

bool parseCredential(const std::string& credential, Key& accountKey, Key& lanKey) {
  if (credential.size() != kCredentialLength) return false;
  // Checked before converting, because keyFromHexString returns just a key and this function could
  // not tell bad digits from good ones afterwards.
  if (!std::all_of(credential.begin(), credential.end(), isHexDigit)) return false;
  // Both halves are read before either output changes.
  const Key account = keyFromHexString(credential.substr(0, kKeyDigits).c_str());
  const Key lan = keyFromHexString(credential.substr(kKeyDigits).c_str());
  accountKey = account;
  lanKey = lan;
  return true;
}

}  // namespace trellisnet
