// service_device: one device of the network service's lab tests, run inside
// a host namespace of the lab (tests/lab/lab.sh), never in the machine's own
// network namespace:
//
//   service_device --root DIR [--name NAME] [--credential-file FILE]
//
// It is the host program's session (tools/host/run.h: "trellis-host run",
// with the same commands and output lines) built on the static library, plus
// one command that looks inside the library:
//   keys      prints "keys lan=<zero|set> account=<zero|credential|other>
//             networking=<on|off> email=<the account's e-mail>", read on the
//             network thread; "credential" means the account key is the one
//             of the credential the session keeps. No key is printed.
#include <future>
#include <string>
#include <vector>

#include "foundation/random.h"
#include "net/net_service.h"
#include "tools/host/run.h"
#include "tools/host/session.h"

using namespace trellis::foundation;

namespace {

using trellisnet::NetService;

void printKeys(const std::vector<std::string>&, const std::string& credential) {
  NetService& service = NetService::instance();
  std::promise<std::string> line;
  service.eventLoop().post([&] {
    const Key lan = service.lanKey();
    const Key account = service.accountKey();
    const std::string accountHex = keyToHexString(account);
    const char* accountState = account == Key{}                             ? "zero"
                               : credential.compare(0, 64, accountHex) == 0 ? "credential"
                                                                            : "other";
    line.set_value(std::string("keys lan=") + (lan == Key{} ? "zero" : "set") + " account=" +
                   accountState + " networking=" + (service.networkingStarted() ? "on" : "off") +
                   " email=" + service.email());
  });
  trellishost::printLine(line.get_future().get());
}

}  // namespace

int main(int argc, char** argv) {
  trellishost::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else {
      options.arguments.push_back(arg);
    }
  }
  return trellishost::runSession(options, {{"keys", &printKeys}});
}
