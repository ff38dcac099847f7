// The exported network functions: copy the texts, call the network service.
// Each only stores or posts; results reach the host later through its
// callbacks. Nothing thrown inside reaches the host (guardExport).
#include <string>

#include "api/trellis.h"
#include "foundation/export_guard.h"
#include "foundation/secret.h"
#include "net/net_service.h"

using trellis::foundation::guardExport;
using trellis::foundation::SecretBytes;

namespace {

using trellisnet::NetService;

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A password goes straight from the host's text into memory of its own,
// with no std::string in between (see foundation/secret.h).
SecretBytes secretOf(const char* text) { return SecretBytes::fromText(text); }

}  // namespace

extern "C" TRELLIS_EXPORT void trellis_setNetServiceCallbacks(NetServiceCallbacks callbacks) {
  guardExport(__func__, [&] { NetService::instance().setCallbacks(callbacks); });
}

extern "C" TRELLIS_EXPORT void trellis_init(const char* clientInfo1, const char* clientInfo2,
                                            const char* clientInfo3, const char* directory) {
  guardExport(__func__, [&] {
    NetService::instance().init(textOf(clientInfo1), textOf(clientInfo2), textOf(clientInfo3),
                                textOf(directory));
  });
}

extern "C" TRELLIS_EXPORT void trellis_signup(const char* email, const char* password,
                                              int32_t tag) {
  guardExport(__func__,
              [&] { NetService::instance().signup(textOf(email), secretOf(password), tag); });
}

extern "C" TRELLIS_EXPORT void trellis_signin(const char* email, const char* password,
                                              int32_t tag) {
  guardExport(__func__,
              [&] { NetService::instance().signin(textOf(email), secretOf(password), tag); });
}

extern "C" TRELLIS_EXPORT void trellis_signin_background(const char* email,
                                                         const char* credential) {
  guardExport(__func__,
              [&] { NetService::instance().signinBackground(textOf(email), textOf(credential)); });
}

extern "C" TRELLIS_EXPORT void trellis_signout(void) {
  guardExport(__func__, [] { NetService::instance().signout(); });
}

extern "C" TRELLIS_EXPORT void trellis_userActionOccurred(void) {
  guardExport(__func__, [] { NetService::instance().userActionOccurred(); });
}

// The same function under its second name.
extern "C" TRELLIS_EXPORT void trellis_networkStateChanged(void)
    __attribute__((alias("trellis_userActionOccurred")));
