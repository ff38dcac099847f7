// The merge of an arbitrary UpdatedMetadataMessage into a small content
// store, made afresh for each input from a template.
//
// Input: one byte, then
//  - when it is even: the body of a metadata answer (type 1003). A body that
//    does not parse never reaches the merge, so it is not merged here either.
//  - when it is odd: a description of the message that mutation keeps valid:
//    each value is taken from a small set of ones that matter here (the
//    template's ids, names and folders, names that try to leave the folder,
//    stamps around the template's, sizes around the download limit and the
//    stored-value limit) or, for one choice in each set, from the input.
//
// The store is fuzz_store.h's template.
//
// Checked after every merge: PRAGMA integrity_check is "ok"; every row's
// path stays inside the content folder and nothing outside it changed; every
// Local row's file is there, holding the copy it held (a copy only goes when
// its row now waits for a new version, and an edited copy is kept as a new
// Local file then); no two Local rows share a copy; every file in the
// content folder is a Local row's copy, the database's, or the stray file,
// which is untouched.
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_target.h"
#include "sync/metadata_merge.h"
#include "trellisproto/message_codec.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using namespace fuzzstore;

namespace {

const Scratch& scratch() {
  static const Scratch s("trellis-fuzz-merge");
  return s;
}

void checkMergedStore(const std::map<std::string, std::string>& outsideBefore) {
  const Scratch& s = scratch();
  const std::string dbDir = s.workDbDir();
  Checker checker(dbDir + "/.trellis");
  fuzzCheck(checker.integrity() == "ok", "PRAGMA integrity_check is not ok");

  std::map<std::string, std::string> localCopies;  // relative path -> id
  std::map<std::string, Row> byId;
  for (const Row& row : checker.files()) {
    byId[row.id] = row;
    if (!row.path.empty())
      fuzzCheck(staysInside(row.path), "a row's path leaves the content folder");
    if (row.state != static_cast<int>(FileState::Local)) continue;
    fuzzCheck(!row.path.empty() && isRegular(dbDir + "/" + row.path),
              "a Local row's file is missing");
    fuzzCheck(localCopies.emplace(row.path, row.id).second, "two Local rows share one copy");
  }

  std::set<std::string> contentsOfLocalCopies;
  for (const auto& [path, id] : localCopies)
    contentsOfLocalCopies.insert(readFile(dbDir + "/" + path));
  for (const TemplateRow& original : templateRows()) {
    if (!original.hasCopy) continue;
    const auto found = byId.find(original.id);
    fuzzCheck(found != byId.end(), "a Local row disappeared");
    const Row& row = found->second;
    if (row.state == static_cast<int>(FileState::Local)) {
      fuzzCheck(readFile(dbDir + "/" + row.path) == copyContents(original.id),
                "a Local row's file holds another copy");
    } else {
      fuzzCheck(row.state == static_cast<int>(FileState::Pending) ||
                    row.state == static_cast<int>(FileState::Unloaded),
                "a Local file left the Local state other than for a new version");
      if (original.edited) {
        fuzzCheck(contentsOfLocalCopies.count(copyContents(original.id)) == 1,
                  "an edited copy was deleted");
      }
    }
  }

  std::set<std::string> localPaths;
  for (const auto& [path, id] : localCopies) localPaths.insert(path);
  checkContentFolder(dbDir, localPaths);
  fuzzCheck(listOutside(s.workRoot(), kAccount) == outsideBefore,
            "something outside the content folder changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  UpdatedMetadataMessage message;
  if (input.byte() % 2 == 1) {
    message = describedMessage(input, {"PEERDATABASE", "OTHERPEER"});
  } else {
    const std::string body = input.rest();
    if (!trellisproto::parseFromString(message, body)) return 0;
  }
  const Scratch& s = scratch();
  s.freshWorkRoot();
  const std::map<std::string, std::string> outsideBefore = listOutside(s.workRoot(), kAccount);
  fuzzCheck(configureStore(s.workRoot()), "cannot configure the work store");
  mergeUpdatedMetadata(ContentStore::instance(), message);
  checkMergedStore(outsideBefore);
  return 0;
}

// --- Seeds

namespace {

struct Element {
  std::string id;
  std::string name;
  std::string extension;
  uint64_t size = 11;
  uint64_t mtime = kRowMtime;
  uint64_t globaltime = kRowStamp + 1000;
  bool expired = false;
  std::vector<std::string> labels = {"Folder/Inbox"};
};

void add(UpdatedMetadataMessage& message, const Element& e) {
  UpdatedMetadataFileInfoMessage* file = message.add_files();
  file->set_id(e.id);
  file->set_name(e.name);
  file->set_extension(e.extension);
  file->set_size(e.size);
  file->set_ftime(123000);
  file->set_mtime(e.mtime);
  file->set_globaltime(e.globaltime);
  file->set_expired(e.expired);
  for (const std::string& label : e.labels) file->add_labels(label);
}

void addLabel(UpdatedMetadataMessage& message, const std::string& id, const std::string& label,
              bool active, uint64_t globaltime) {
  auto* element = message.add_labels();
  element->set_id(id);
  element->set_label(label);
  element->set_active(active);
  element->set_globaltime(globaltime);
}

UpdatedMetadataMessage answer() {
  UpdatedMetadataMessage message;
  message.set_database_id("PEERDATABASE");
  message.set_time(1'700'000'000'000ull);
  return message;
}

// The even mode byte, then the body.
std::string serialized(const UpdatedMetadataMessage& message) {
  std::string bytes;
  trellisproto::serializeToString(message, &bytes);
  return std::string(1, '\0') + bytes;
}

}  // namespace

void writeFuzzSeeds(FuzzSeedSink& seeds) {
  seeds.add("empty", serialized(answer()));

  UpdatedMetadataMessage fresh = answer();
  add(fresh, {"N1", "new.txt", "txt", 100});
  add(fresh, {"N2", "huge.iso", "iso", 5000, kRowMtime, 9000, false, {"Folder/Work"}});
  add(fresh, {"N3", "gone.txt", "txt", 10, kRowMtime, 9000, true, {"Tag/red"}});
  add(fresh, {"N4", "", "", 0, kRowMtime, 9000, false, {}});
  seeds.add("new-files", serialized(fresh));

  UpdatedMetadataMessage hostile = answer();
  add(hostile, {"H1", "..", "", 1, 1, 9000, false, {"Folder/../../escape"}});
  add(hostile, {"H2", "../../etc/passwd", "", 1, 1, 9000, false, {"Folder/.trellis"}});
  add(hostile, {"H3", ".trellis", "", 1, 1, 9000, false, {"Folder//", "Folder/"}});
  add(hostile, {"H4", "a/b\\c", "x/y", 1, 1, 9000, false, {"Folder/a\\..\\..\\b"}});
  add(hostile, {"H5",
                std::string(300, 'n'),
                std::string(300, 'e'),
                1,
                1,
                9000,
                false,
                {"Folder/" + std::string(300, 'd')}});
  add(hostile, {"L1", "../outside", "txt", 11, kRowMtime, 9000, false, {"Folder/../.."}});
  seeds.add("hostile-names", serialized(hostile));

  UpdatedMetadataMessage moves = answer();
  add(moves, {"L1", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Work"}});
  add(moves, {"L2", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  add(moves, {"L4", "notes - 1.", "", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  add(moves, {"L5", "report.pdf", "pdf", 11, kRowMtime, 9000, false, {"Folder/Inbox"}});
  seeds.add("renames-and-moves", serialized(moves));

  UpdatedMetadataMessage versions = answer();
  add(versions, {"L1", "report.pdf", "pdf", 12, kRowMtime + 1, 9000});
  add(versions, {"L3", "draft.doc", "doc", 12, kRowMtime + 1, 9000});
  add(versions, {"L1", "report.pdf", "pdf", 5000, kRowMtime + 2, 9500});
  add(versions, {"E1", "old.txt", "txt", 20, kRowMtime, 9000});
  add(versions, {"P1", "wanted.txt", "txt", 5000, kRowMtime, 9000});
  add(versions, {"U1", "big.iso", "iso", 10, kRowMtime, 9000});
  add(versions, {"L2", "notes.txt", "txt", 11, kRowMtime, 4000, false, {"Folder/Inbox"}});
  seeds.add("new-versions", serialized(versions));

  UpdatedMetadataMessage labels = answer();
  addLabel(labels, "LB1", "Folder/Renamed", true, 9000);
  addLabel(labels, "LB2", "Tag/red", false, 9000);
  addLabel(labels, "LB3", "Folder/Work/Deep", false, 10);
  addLabel(labels, "LB9", "Tag/new", true, 0);
  addLabel(labels, "LB9", "Tag/newer", true, 9000);
  seeds.add("labels", serialized(labels));

  UpdatedMetadataMessage range = answer();
  add(range, {"R1", "r.txt", "txt", uint64_t{1} << 62});
  add(range, {"L1", "report.pdf", "pdf", 11, uint64_t{1} << 63, 9000});
  add(range, {"L2", "notes.txt", "txt", 11, kRowMtime, ~uint64_t{0}});
  addLabel(range, "LB1", "Folder/Work", true, uint64_t{1} << 62);
  seeds.add("out-of-range", serialized(range));

  // Described messages: mode byte, database id, time, files, then per file
  // id, name, extension, size, ftime, mtime, globaltime, expired, labels.
  seeds.add("described-rename-and-new-version",
            std::string("\x01\x00\x00\x02"
                        "\x00\x06\x00\x01\x00\x00\x03\x00\x01\x00"
                        "\x02\x02\x02\x01\x00\x01\x03\x00\x01\x00\x00",
                        25));
}
