// parseMessageForType on an arbitrary body under every code that arrives
// from a peer or a server (and under any other 32-bit code).
//
// Input: one selector byte, then the body. A selector below the number of
// received codes picks one of them; any other selector takes the code from
// the next 4 bytes (big-endian), so unknown codes and codes that carry no
// body on the wire are tried as well.
//
// Checked: a parsed message is of the class the code carries and has every
// required field; serialising it and parsing that again gives the same
// bytes (nothing undeclared survives, nothing is lost); a code that carries
// no body never yields a message.
#include <google/protobuf/message_lite.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/sample_messages.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"

using trellisproto::MessageType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const MessageType type = fuzzsamples::pickMessageType(input);
  const std::string body = input.rest();

  const std::unique_ptr<google::protobuf::MessageLite> message =
      trellisproto::parseMessageForType(type, body.data(), body.size());
  const std::unique_ptr<google::protobuf::MessageLite> expected =
      trellisproto::createMessageForType(type);
  if (!message) return 0;
  fuzzCheck(expected != nullptr, "a code without a body parsed into a message");
  fuzzCheck(message->GetTypeName() == expected->GetTypeName(), "parsed into the wrong class");
  fuzzCheck(message->IsInitialized(), "a parsed message lacks a required field");

  std::string first;
  fuzzCheck(trellisproto::serializeToString(*message, &first),
            "a parsed message does not serialise");
  const std::unique_ptr<google::protobuf::MessageLite> again =
      trellisproto::parseMessageForType(type, first.data(), first.size());
  fuzzCheck(again != nullptr, "a serialised parse result does not parse again");
  std::string second;
  fuzzCheck(trellisproto::serializeToString(*again, &second),
            "a reparsed message does not serialise");
  fuzzCheck(first == second, "parsing a serialised message changed it");
  return 0;
}

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  fuzzsamples::forEachReceivedType(
      [&](const std::string& selector, const std::string& name, MessageType type) {
        seeds.add(name, selector + fuzzsamples::sampleBody(type));
        seeds.add(name + "-empty", selector);
      });
  // A code given in full: the long-message start, which has no body class.
  seeds.add("code-7000-explicit", std::string("\xff\x00\x00\x1b\x58", 5) + "body");
}
