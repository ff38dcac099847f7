#include "server_common/relay_ticket.h"

#include <sodium.h>

#include <cstring>

namespace testserver {

namespace proto = trellisproto::proto;

namespace {

// The identifier the ticket frame carries: the control connection's, since
// the ticket is that connection's first frame.
constexpr uint64_t kTicketFrameIdentifier = 0xB067B21F505660D1ull;
constexpr size_t kMaxTicketPayload = 460;  // a ticket frame stays within 512 bytes

template <size_t N>
std::string raw(const std::array<uint8_t, N>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), N);
}

template <size_t N>
bool take(const std::string& field, std::array<uint8_t, N>& bytes) {
  if (field.size() != N) return false;
  std::memcpy(bytes.data(), field.data(), N);
  return true;
}

template <size_t N>
std::array<uint8_t, N> randomArray() {
  std::array<uint8_t, N> bytes;
  randombytes_buf(bytes.data(), N);
  return bytes;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool keyFromHex(const char* text, testnet::FrameKey& key) {
  if (std::strlen(text) != 2 * key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

testnet::FrameKey relayTicketKey() {
  testnet::FrameKey key{};
  // The build checks the setting's form; a bad one would seal with zeros.
  keyFromHex(TRELLIS_TEST_RELAY_TICKET_KEY, key);
  return key;
}

std::string hexOf(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

proto::RelayServerInfo issueRelayInfo(const Id16& accountId, const Id16& clientId,
                                      const std::string& relayAddress, int relayPort) {
  proto::RelayServerInfo info;
  proto::RelayServerTicketSharedClientServerInfo* shared = info.mutable_shared_info();
  shared->set_session_key(raw(randomArray<32>()));
  shared->set_client_nonce_prefix(raw(randomArray<16>()));
  shared->set_server_nonce_prefix(raw(randomArray<16>()));
  shared->set_data(std::string());
  shared->set_value(0);

  proto::RelayServerTicket ticket;
  *ticket.mutable_shared_info() = *shared;
  ticket.mutable_shared_info()->set_data(raw(clientId));
  ticket.set_text(hexOf(accountId.data(), accountId.size()));
  const std::string plaintext = ticket.SerializeAsString();
  testnet::FrameNonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  const testnet::Bytes frame =
      testnet::sealFrame(kTicketFrameIdentifier, relayTicketKey(), nonce,
                         testnet::Bytes(plaintext.begin(), plaintext.end()));
  info.set_ticket(std::string(frame.begin(), frame.end()));
  info.set_address(relayAddress);
  info.set_port(static_cast<uint32_t>(relayPort));
  return info;
}

bool openRelayTicket(const testnet::Bytes& frame, RelayGrant& grant) {
  testnet::OpenedFrame opened;
  if (!testnet::openFrame(frame, relayTicketKey(), opened)) return false;
  if (opened.identifier != kTicketFrameIdentifier || opened.payload.size() > kMaxTicketPayload) {
    return false;
  }
  proto::RelayServerTicket ticket;
  if (!ticket.ParseFromArray(opened.payload.data(), static_cast<int>(opened.payload.size()))) {
    return false;
  }
  const proto::RelayServerTicketSharedClientServerInfo& shared = ticket.shared_info();
  if (ticket.text().size() != 2 * grant.accountId.size()) return false;
  for (size_t i = 0; i < grant.accountId.size(); ++i) {
    const int high = hexDigit(ticket.text()[2 * i]);
    const int low = hexDigit(ticket.text()[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    grant.accountId[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return take(shared.data(), grant.clientId) && take(shared.session_key(), grant.sessionKey) &&
         take(shared.client_nonce_prefix(), grant.clientNoncePrefix) &&
         take(shared.server_nonce_prefix(), grant.serverNoncePrefix);
}

}  // namespace testserver
