// Build settings: the one place the code reads them.
#pragma once

namespace trellis::foundation {

namespace settings {
inline const char* defaultAuthServerHost() { return TRELLIS_DEFAULT_AUTH_SERVER_HOST; }
// 64 hexadecimal digits.
inline const char* authHandshakeKeyHex() { return TRELLIS_AUTH_HANDSHAKE_KEY; }
inline const char* signinSalt() { return TRELLIS_SIGNIN_SALT; }
inline const char* lanSalt() { return TRELLIS_LAN_SALT; }
}  // namespace settings

}  // namespace trellis::foundation
