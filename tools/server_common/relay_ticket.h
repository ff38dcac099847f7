// Relay information as the test authentication server issues it and the
// test relay server checks it.
//
// The ticket that opens a control connection is a complete frame sealed with
// the relay ticket key, which only the two servers know (the build setting
// TRELLIS_TEST_RELAY_TICKET_KEY; never logged). Its plaintext is a
// RelayServerTicket naming the account (text: 32 hexadecimal digits) and the
// client (shared_info.data: 16 bytes) with the session key and the two nonce
// prefixes of the connection, so the relay server learns them from the
// ticket alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "frame_codec.h"
#include "trellisproto/proto/relay_server_ticket.pb.h"

namespace testserver {

// A client id or an account id, raw.
using Id16 = std::array<uint8_t, 16>;

struct RelayGrant {
  Id16 accountId{};
  Id16 clientId{};
  testnet::FrameKey sessionKey{};
  Id16 clientNoncePrefix{};
  Id16 serverNoncePrefix{};
};

// The 32 bytes of a 64-digit hexadecimal setting; false for any other text.
bool keyFromHex(const char* text, testnet::FrameKey& key);

testnet::FrameKey relayTicketKey();

// Fresh relay information: a new session key and nonce prefixes, sealed
// into a new ticket, and where the relay server listens.
trellisproto::proto::RelayServerInfo issueRelayInfo(const Id16& accountId, const Id16& clientId,
                                                    const std::string& relayAddress, int relayPort);

// Opens a ticket frame; false when it was not sealed with the relay ticket
// key or does not hold a complete grant.
bool openRelayTicket(const testnet::Bytes& frame, RelayGrant& grant);

// Lower-case hexadecimal text of the bytes.
std::string hexOf(const uint8_t* data, size_t size);

}  // namespace testserver
