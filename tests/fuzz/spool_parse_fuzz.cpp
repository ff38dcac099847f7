// The parse of a long message's spool file: parseFromFile on arbitrary
// file contents under a code a peer or server sends.
//
// Input: one selector byte (as in message_parse_fuzz: a received code, or
// the code from the next 4 bytes), one byte whose low 4 bits are how many
// leading bytes of the spool lie before the read position, then the spool.
//
// Checked: the file parse agrees with the parse of the same bytes from
// memory: both fail, or both succeed with the same message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/file_handle.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/sample_messages.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/message_factory.h"

using trellisproto::MessageType;

using namespace trellis::foundation;

namespace {

// One spool path per process, in a directory removed at exit.
class SpoolPath {
 public:
  SpoolPath() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "trellis-fuzz-spool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    directory_ = pattern;
    path_ = directory_ + "/spool.tmp";
  }
  ~SpoolPath() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

const std::string& spoolPath() {
  static const SpoolPath spool;
  return spool.path();
}

void writeSpool(const std::string& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fuzzCheck(fd >= 0, "cannot create the spool file");
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    fuzzCheck(n > 0, "cannot write the spool file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const MessageType type = fuzzsamples::pickMessageType(input);
  const size_t skipped = input.byte() & 0x0f;
  const std::string spool = input.rest();
  const std::unique_ptr<google::protobuf::MessageLite> fromFile =
      trellisproto::createMessageForType(type);
  if (!fromFile) return 0;

  writeSpool(spoolPath(), spool);
  FileHandle file = FileHandle::openRead(spoolPath());
  fuzzCheck(file.isOpen(), "cannot open the spool file");
  const size_t start = skipped < spool.size() ? skipped : spool.size();
  fuzzCheck(file.seek(static_cast<int64_t>(start), SeekOrigin::Begin), "cannot seek the spool");
  const bool fileParsed = trellisproto::parseFromFile(*fromFile, file);

  const std::unique_ptr<google::protobuf::MessageLite> fromMemory =
      trellisproto::createMessageForType(type);
  const bool memoryParsed =
      trellisproto::parseFromArray(*fromMemory, spool.data() + start, spool.size() - start);
  fuzzCheck(fileParsed == memoryParsed, "the file and memory parses disagree");
  if (!fileParsed) return 0;
  std::string a;
  std::string b;
  trellisproto::serializeToString(*fromFile, &a);
  trellisproto::serializeToString(*fromMemory, &b);
  fuzzCheck(a == b, "the file and memory parses read different messages");
  return 0;
}

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  std::string largeSelector;
  fuzzsamples::forEachReceivedType(
      [&](const std::string& selector, const std::string& name, MessageType type) {
        seeds.add(name, selector + std::string(1, '\0') + fuzzsamples::sampleBody(type));
        // The same body behind three bytes that lie before the read position.
        seeds.add(name + "-offset",
                  selector + std::string("\x03junk", 5) + fuzzsamples::sampleBody(type));
        if (type == trellisproto::MSG_UPDATED_METADATA) largeSelector = selector;
      });
  // The metadata answer is what usually travels as a long message: one with
  // many rows.
  fuzzsamples::pb::UpdatedMetadataMessage large;
  fuzzsamples::fillMetadata(large);
  for (int i = 0; i < 200; ++i) *large.add_files() = large.files(0);
  std::string body;
  trellisproto::serializeToString(large, &body);
  seeds.add("code-1003-large", largeSelector + std::string(1, '\0') + body);
}
