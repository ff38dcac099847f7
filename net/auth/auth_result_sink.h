// AuthResultSink: where the authentication connection hands the outcome of
// each request (the network service, which tells the host and starts
// networking).
//
// Every call comes on the network thread, from inside the connection's
// packet handling or its close, always before the connection closes itself
// after the outcome. The connection may be closed, restarted or stopped from
// inside a call. References passed are valid only during the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/random.h"
#include "trellisproto/proto/relay_server_ticket.pb.h"

namespace trellisnet {

class AuthResultSink {
 public:
  virtual ~AuthResultSink() = default;

  // A sign-up (isSignup) or password sign-in succeeded for `email` (the
  // request's own, normalised) with `password`. The keys are 32 bytes each,
  // checked; `relayInfo` is the answer's, or the empty default when it had
  // none. newAccount: a sign-up whose answer did not say already_registered.
  virtual void onSigninSucceeded(const std::string& email, std::string_view password,
                                 const trellis::foundation::Key& accountKey,
                                 const trellis::foundation::Key& lanKeyMaterial,
                                 const trellisproto::proto::RelayServerInfo& relayInfo,
                                 bool isSignup, bool newAccount) = 0;
  // A background sign-in succeeded; its keys are not read.
  virtual void onBackgroundSigninSucceeded(
      const trellisproto::proto::RelayServerInfo& relayInfo) = 0;

  // `code`: a reason from the server (1, 2, 125, 126, 127), 125 for the
  // server's protocol-mismatch answer, 126 when a pending sign-up or sign-in
  // lost its connection, 127 for an answer whose keys are not 32 bytes.
  virtual void onSignupFailed(int32_t code) = 0;
  virtual void onSigninFailed(int32_t code) = 0;
  // A lost connection is retried, not reported, for a background sign-in.
  virtual void onBackgroundSigninFailed(int32_t code) = 0;
};

}  // namespace trellisnet
