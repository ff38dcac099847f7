// The texts a sign-in works with: the e-mail as the servers and the key
// derivation see it, and the credential the host keeps for background
// sign-ins.
//
// A credential is 128 hexadecimal characters: the 32-byte account key, then
// the 32-byte LAN key, two digits per byte. It is a secret: whoever holds it
// can sign in as the account and read its peers' traffic. Nothing here logs.
#pragma once

#include <string>

#include "foundation/random.h"

namespace trellisnet {

constexpr size_t kCredentialLength = 128;

// Removes space, form feed, line feed, carriage return and both tabs from
// both ends and lowers ASCII A-Z; every other byte (UTF-8 included) is kept.
std::string normalizeEmail(const std::string& email);

// The account key's 64 uppercase digits, then the LAN key's.
std::string makeCredential(const trellis::foundation::Key& accountKey,
                           const trellis::foundation::Key& lanKey);

// Reads a credential written in either case. False, with both outputs
// untouched, unless the text is exactly 128 hexadecimal digits.
bool parseCredential(const std::string& credential, trellis::foundation::Key& accountKey,
                     trellis::foundation::Key& lanKey);

}  // namespace trellisnet
