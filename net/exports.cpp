// The exported network functions: copy the texts, call the network service,
// catch everything. Each only stores or posts; results reach the host later
// through its callbacks.
#include <exception>
#include <string>

#include "api/trellis.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "net/net_service.h"

namespace {

using trellisnet::NetService;

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

void logUnexpected(const char* function) {
  try {
    throw;
  } catch (const std::exception& e) {
    logError(formatString("%s: %s", function, e.what()));
  } catch (...) {
    logError(formatString("%s: unknown exception", function));
  }
}

}  // namespace

extern "C" TRELLIS_EXPORT void trellis_setNetServiceCallbacks(NetServiceCallbacks callbacks) {
  try {
    NetService::instance().setCallbacks(callbacks);
  } catch (...) {
    logUnexpected("trellis_setNetServiceCallbacks");
  }
}

extern "C" TRELLIS_EXPORT void trellis_init(const char* clientInfo1, const char* clientInfo2,
                                            const char* clientInfo3, const char* directory) {
  try {
    NetService::instance().init(textOf(clientInfo1), textOf(clientInfo2), textOf(clientInfo3),
                                textOf(directory));
  } catch (...) {
    logUnexpected("trellis_init");
  }
}

extern "C" TRELLIS_EXPORT void trellis_signup(const char* email, const char* password,
                                              int32_t tag) {
  try {
    NetService::instance().signup(textOf(email), textOf(password), tag);
  } catch (...) {
    logUnexpected("trellis_signup");
  }
}

extern "C" TRELLIS_EXPORT void trellis_signin(const char* email, const char* password,
                                              int32_t tag) {
  try {
    NetService::instance().signin(textOf(email), textOf(password), tag);
  } catch (...) {
    logUnexpected("trellis_signin");
  }
}

extern "C" TRELLIS_EXPORT void trellis_signin_background(const char* email,
                                                         const char* credential) {
  try {
    NetService::instance().signinBackground(textOf(email), textOf(credential));
  } catch (...) {
    logUnexpected("trellis_signin_background");
  }
}

extern "C" TRELLIS_EXPORT void trellis_signout(void) {
  try {
    NetService::instance().signout();
  } catch (...) {
    logUnexpected("trellis_signout");
  }
}

extern "C" TRELLIS_EXPORT void trellis_userActionOccurred(void) {
  try {
    NetService::instance().userActionOccurred();
  } catch (...) {
    logUnexpected("trellis_userActionOccurred");
  }
}

// The same function under its second name.
extern "C" TRELLIS_EXPORT void trellis_networkStateChanged(void)
    __attribute__((alias("trellis_userActionOccurred")));
