/*
 * Builds small stores and the operations to run on them, for tests that cut an operation off. A
 * scenario pairs a builder, which fills a store through the library and drops extra files by hand,
 * with a function that looks up what it needs and returns the operation as a closure. The library
 * calls act on the one configured store, while lookups and dropped files go by the root path, so
 * configureStore must have been given the same root before. The builder comes next, then the
 * lookup, then the closure. Contents and names are fixed by index, so two builds give the same
 * files.
 */
#include "crash/scenarios.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "api/trellis.h"
#include "content/content_store.h"
#include "sync/file_transfers.h"
#include "sync/metadata_merge.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"

using namespace trellis::content;

using namespace trellis::sync;

namespace fs = std::filesystem;
using trellisproto::proto::UpdatedMetadataMessage;

namespace crash {
namespace {

std::string databaseDirectory(const std::string& root) { return root + "/" + kAccount; }

// The result borrows the strings' own buffers. The argument has to outlive the pointers and stay
// unchanged, so callers keep it in a named variable until the library call returns.
std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> result;
  for (const std::string& text : texts) result.push_back(text.c_str());
  return result;
}

void writeFile(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Sets access and modification time alike, to whole seconds. A symbolic link would be changed
// itself, not its target.
void setModificationTime(const std::string& path, uint32_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Distinct contents of distinct sizes, so every copy is told apart by its
// bytes alone.
std::string contentsFor(const std::string& name, int index) {
  // For ("notes", 1) this is a line of 21 bytes and 47 times 'b', 68 bytes in all. The letter
  // starts again at 'a' from index 26; the number in the first line and the length still tell
  // those contents apart.
  return "contents of " + name + " #" + std::to_string(index) + "\n" +
         std::string(static_cast<size_t>(40 + 7 * index), 'a' + static_cast<char>(index % 26));
}

// Adds the files (name, contents) in one call; returns their ids in order.
std::vector<std::string> addFiles(const std::string& root,
                                  const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> paths, names, extensions;
  for (size_t i = 0; i < files.size(); ++i) {
    // Source files are named by index, so two files of the same name in one call don't overwrite
    // each other.
    paths.push_back(root + "/stage/" + std::to_string(i) + ".source");
    writeFile(paths.back(), files[i].second);
    names.push_back(files[i].first);
    extensions.emplace_back();
  }
  // The pointers are taken only once the lists are complete: a push_back may move the strings and
  // leave earlier pointers dangling.
  auto p = pointers(paths), n = pointers(names), e = pointers(extensions);
  const auto count = static_cast<int32_t>(files.size());
  FileInfoArray added = trellis_addFiles(count, p.data(), count, n.data(), count, e.data());
  // Builders index the ids by position, so a partly added fixture must stop here instead of
  // shifting them.
  if (added.count != count) throw std::runtime_error("the fixture's files were not added");
  std::vector<std::string> ids;
  // The ids are copied out before the array that holds them is released.
  for (int32_t i = 0; i < added.count; ++i) ids.emplace_back(added.items[i].id);
  releaseFileInfoArray(added.count, added.items);
  fs::remove_all(root + "/stage");
  return ids;
}

void setLabels(const std::string& id, const std::vector<std::string>& labels) {
  auto l = pointers(labels);
  trellis_setLabels(id.c_str(), static_cast<int32_t>(labels.size()), l.data());
}

// Runs a query on the fixture's database; every row's first column.
std::vector<std::string> queryColumn(const std::string& root, const std::string& sql,
                                     const std::string& parameter) {
  // Reads through a connection of its own, read-only, so a lookup cannot alter the rows of the
  // fixture.
  sqlite3* db = nullptr;
  const std::string path = databaseDirectory(root) + "/.trellis";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still returns a handle, which has to be closed too.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> values;
  // A statement that cannot be prepared gives an empty list, just as no matching row does. idNamed
  // and column turn that into an exception.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    // Binds exactly one parameter, so every query passed in needs one placeholder.
    sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // A NULL value has no text pointer; it becomes an empty string, since a std::string cannot
      // be made from null.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      values.emplace_back(text != nullptr ? text : "");
    }
  }
  // The statement goes first: sqlite3_close refuses a connection with open statements.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

// Demands exactly one match. Names are not unique in the store, and taking the first of several
// would make the scenario depend on row order.
std::string idNamed(const std::string& root, const std::string& name) {
  const std::vector<std::string> ids =
      queryColumn(root, "SELECT id FROM files WHERE name = ?", name);
  if (ids.size() != 1) throw std::runtime_error("no single file named " + name);
  return ids[0];
}

// The condition looks at no column, so it cannot choose among rows; it is there to use up
// queryColumn's one parameter. Ordering by rowid keeps the list the same from run to run.
std::vector<std::string> allIds(const std::string& root) {
  return queryColumn(root, "SELECT id FROM files WHERE ? = '' ORDER BY rowid", "");
}

// The column name is put into the SQL text because a placeholder can only stand for a value. An
// unknown id throws from at(0), a NULL value from stoll.
int64_t column(const std::string& root, const std::string& column, const std::string& id) {
  return std::stoll(queryColumn(root, "SELECT " + column + " FROM files WHERE id = ?", id).at(0));
}

// --- Fixtures

// Three files in the inbox and one file dropped there that no row names, so
// new names are numbered past it.
constexpr char kDroppedInInbox[] = "Inbox/report - 1.pdf";

void buildSmallInbox(const std::string& root) {
  addFiles(root, {{"report.pdf", contentsFor("report.pdf", 0)},
                  {"notes", contentsFor("notes", 1)},
                  {"photo.jpg", contentsFor("photo.jpg", 2)}});
  // Written straight to the directory, after the adds, so it cannot affect how the three files
  // above were named.
  writeFile(databaseDirectory(root) + "/" + kDroppedInInbox, "dropped by the user\n");
}

constexpr int kSourceCount = 40;
// Taken in turn by index % 6. Over 40 sources the first four entries come up 7 times and the last
// two 6 times, so repeated names collide within one call. The entry "unique" is a marker that the
// scenario replaces with a numbered name.
const char* const kSourceNames[] = {"report.pdf", "notes", "", "photo.jpg", "a.tar.gz", "unique"};

std::string sourcePath(const std::string& root, int index) {
  return root + "/src/" + std::to_string(index) + ".source";
}

// The sources lie under src, outside the database directory, at paths the operation works out
// again with sourcePath.
void buildAdding(const std::string& root) {
  buildSmallInbox(root);
  for (int i = 0; i < kSourceCount; ++i) writeFile(sourcePath(root, i), contentsFor("source", i));
}

// 24 files spread over the inbox, Folder/Work and Folder/Work/2013 (with a
// tag), one of them Unloaded, and a file dropped where a move will go.
constexpr int kLabelledCount = 24;
// The relabelling scenario sends r3.txt to Folder/A, where this file already has its name.
constexpr char kDroppedInA[] = "A/r3.txt";

std::string labelledName(int index) { return "r" + std::to_string(index) + ".txt"; }

void buildLabelled(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kLabelledCount; ++i) {
    files.emplace_back(labelledName(i), contentsFor(labelledName(i), i));
  }
  const std::vector<std::string> ids = addFiles(root, files);
  for (int i = 0; i < kLabelledCount; ++i) {
    // Files 1, 5, ... 21 go to Folder/Work and 2, 6, ... 22 to Folder/Work/2013, six each. The
    // other twelve keep the place that adding gave them, among them number 20, unloaded below.
    if (i % 4 == 1) setLabels(ids[i], {"Folder/Work"});
    if (i % 4 == 2) setLabels(ids[i], {"Folder/Work/2013", "Tag/x"});
  }
  const char* unloaded[] = {ids[20].c_str()};
  trellis_forceUnload(1, unloaded);
  writeFile(databaseDirectory(root) + "/" + kDroppedInA, "dropped by the user\n");
}

// 24 files of growing size; six tagged old, six big.
constexpr int kSizedCount = 24;

// ageLabels and ageSeconds belong together by position: Tag/old with 86,400 seconds, one day. The
// 24 files of buildSized come to 3448 bytes, 448 more than maxOverallSize, so the overall limit is
// exceeded as well.
StoreRules shrinkRules() {
  StoreRules rules;
  rules.ageLabels = {"Tag/old"};
  rules.ageSeconds = {86'400};
  rules.sizeLabels = {"Tag/big", ""};
  rules.maxOverallSize = 3000;
  return rules;
}

void buildSized(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kSizedCount; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    name += ".bin";
    files.emplace_back(name, contentsFor(name, i));
  }
  const std::vector<std::string> ids = addFiles(root, files);
  for (int i = 0; i < kSizedCount; ++i) {
    // Files 0, 4, ... 20 get the label that the age rule and the expiring scenario name; 1, 5, ...
    // 21 get the one in the size rule. The other twelve carry neither.
    if (i % 4 == 0) setLabels(ids[i], {"Tag/old"});
    if (i % 4 == 1) setLabels(ids[i], {"Folder/Big", "Tag/big"});
  }
}

// Files for a merge: six Local ones (one in Folder/Work), one Pending, a
// label row.
const char* const kMergeNames[] = {"alpha.txt", "beta.txt", "gamma.txt", "delta.txt",
                                   "eps.txt",   "zeta.txt", "eta.txt"};

// Positions in ids follow kMergeNames: 5 is zeta, 6 is eta. The unload has to come before
// trellis_unshrink, which is what turns the unloaded eta Pending.
void buildMerge(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 7; ++i) files.emplace_back(kMergeNames[i], contentsFor(kMergeNames[i], i));
  const std::vector<std::string> ids = addFiles(root, files);
  setLabels(ids[5], {"Folder/Work"});
  const char* unloaded[] = {ids[6].c_str()};
  trellis_forceUnload(1, unloaded);
  trellis_unshrink();  // eta is small: Pending
  trellis_createLabel("Tag/keep");
}

// One Local file whose copy was edited on disk after the store wrote it.
void buildEdited(const std::string& root) {
  // Only theta is edited below. iota stays as the store wrote it, so the merge meets an edited and
  // an untouched copy side by side.
  addFiles(root,
           {{"theta.txt", contentsFor("theta.txt", 0)}, {"iota.txt", contentsFor("iota.txt", 1)}});
  // Edited in place: the same size, another modification time.
  const std::string copy = databaseDirectory(root) + "/Inbox/theta.txt";
  // Opening for both reading and writing keeps the old contents, so just the first six bytes,
  // "conten", are replaced. The stream is a temporary and closes at the end of this statement; a
  // later flush would overwrite the time set next.
  std::fstream(copy, std::ios::binary | std::ios::in | std::ios::out) << "EDITED";
  setModificationTime(copy, kBuildSeconds - 100);
}

// A Pending file in Folder/Work whose name is taken there, and the file a
// peer streamed for it, waiting in the incoming directory.
constexpr char kDownloadId[] = "DOWNLOADED";
constexpr char kDroppedInWork[] = "Work/report.pdf";
// In milliseconds, five seconds before the build time. The widening comes before the
// multiplication because the product does not fit in 32 bits.
constexpr int64_t kDownloadMtime = int64_t{kBuildSeconds} * 1000 - 5000;

std::string receivedPath(const std::string& root) {
  return root + "/incoming/0123456789ABCDEF0123456789ABCDEF.tmp";
}

// The row comes from a peer's message, not from adding a file, so the store knows the file but
// holds no copy of it.
void buildDownload(const std::string& root) {
  addFiles(root, {{"notes.txt", contentsFor("notes.txt", 0)}});
  const std::string contents = contentsFor("report.pdf", 3);
  UpdatedMetadataMessage message;
  message.set_database_id("PEERDATABASE");
  message.set_time(int64_t{kBuildSeconds} * 1000);
  auto* file = message.add_files();
  file->set_id(kDownloadId);
  file->set_name("report.pdf");
  file->set_extension("pdf");
  // Declares the size of the very contents written to receivedPath below, so row and received file
  // agree.
  file->set_size(contents.size());
  file->set_ftime(kDownloadMtime);
  file->set_mtime(kDownloadMtime);
  file->set_globaltime(kDownloadMtime);
  file->set_expired(false);
  file->add_labels("Folder/Work");
  mergeUpdatedMetadata(ContentStore::instance(), message);
  writeFile(databaseDirectory(root) + "/" + kDroppedInWork, "dropped by the user\n");
  writeFile(receivedPath(root), contents);
}

// `count` Pending files in Folder/Work (the first two of one name, which a
// file the user dropped there takes as well) and the files a peer streamed
// for them, waiting in the incoming directory.
constexpr char kDroppedSameInWork[] = "Work/same.jpg";

std::string groupId(int index) { return "GROUPED" + std::to_string(index); }
std::string groupReceivedPath(const std::string& root, int index) {
  char name[64];
  // Pads the index with zeros to 32 digits: 7 becomes 31 zeros, a 7 and ".tmp". That is 36
  // characters, well within the buffer.
  std::snprintf(name, sizeof name, "%032d.tmp", index);
  return root + "/incoming/" + name;
}

void buildDownloads(const std::string& root, int count) {
  UpdatedMetadataMessage message;
  message.set_database_id("PEERDATABASE");
  message.set_time(int64_t{kBuildSeconds} * 1000);
  for (int i = 0; i < count; ++i) {
    // Files 0 and 1 are both same.jpg; from 2 on each has its own name, such as d2.txt.
    const std::string name = i < 2 ? "same.jpg" : "d" + std::to_string(i) + ".txt";
    const std::string contents = contentsFor(name, i);
    auto* file = message.add_files();
    file->set_id(groupId(i));
    file->set_name(name);
    file->set_extension(i < 2 ? "jpg" : "txt");
    file->set_size(contents.size());
    // ftime and globaltime rise by one per file, which gives the rows distinct times. mtime stays
    // the same for the whole group, as completeGroup passes kDownloadMtime for each file.
    file->set_ftime(kDownloadMtime + i);
    file->set_mtime(kDownloadMtime);
    file->set_globaltime(kDownloadMtime + i);
    file->set_expired(false);
    file->add_labels("Folder/Work");
    writeFile(groupReceivedPath(root, i), contents);
  }
  // One merge for the whole group, after the loop, so the rows arrive together.
  mergeUpdatedMetadata(ContentStore::instance(), message);
  writeFile(databaseDirectory(root) + "/" + kDroppedSameInWork, "dropped by the user\n");
}

// Ids, paths and time must match what buildDownloads wrote for the same count. The closure holds
// its own copy of the list because it runs after this function has returned.
std::function<void()> completeGroup(const std::string& root, int count) {
  std::vector<ReceivedFile> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({groupId(i), groupReceivedPath(root, i), kDownloadMtime});
  }
  return [files] { completeDownloads(ContentStore::instance(), files); };
}

// --- Merge messages

struct ElementChange {
  std::string name;
  // Milliseconds added to the row's own mtime: above 0 the peer has a newer version of the
  // contents, at 0 the same one.
  int64_t mtimeDelta = 0;
  bool expired = false;
  // The list is sent as it stands, not added to the row's labels, so a file elsewhere than the
  // inbox must name its folder again, as zeta does.
  std::vector<std::string> labels = {"Folder/Inbox"};
};

// Copies the row's present values and alters only what the change asks for, so the row must exist
// when the message is built.
void addElement(UpdatedMetadataMessage& message, const std::string& root, const std::string& id,
                const ElementChange& change) {
  auto* file = message.add_files();
  file->set_id(id);
  file->set_name(change.name);
  file->set_extension(queryColumn(root, "SELECT extension FROM files WHERE id = ?", id).at(0));
  file->set_size(static_cast<uint64_t>(column(root, "size", id)));
  file->set_ftime(static_cast<uint64_t>(column(root, "ftime", id)));
  file->set_mtime(static_cast<uint64_t>(column(root, "mtime", id) + change.mtimeDelta));
  // Ten seconds later than the row's own time, for every element, whether or not its contents
  // changed.
  file->set_globaltime(static_cast<uint64_t>(column(root, "globaltime", id) + 10'000));
  file->set_expired(change.expired);
  for (const std::string& label : change.labels) file->add_labels(label);
}

// Announces a file by an id that the fixture has no row for. The name comes from the id, so
// NEWPENDING is called NEWPENDING.dat.
void addNewElement(UpdatedMetadataMessage& message, const std::string& id, uint64_t size,
                   bool expired) {
  auto* file = message.add_files();
  file->set_id(id);
  file->set_name(id + ".dat");
  file->set_extension("dat");
  file->set_size(size);
  file->set_ftime(int64_t{kBuildSeconds} * 1000);
  file->set_mtime(int64_t{kBuildSeconds} * 1000);
  file->set_globaltime(int64_t{kBuildSeconds} * 1000 + 5);
  file->set_expired(expired);
  file->add_labels("Tag/peer");
}

// The message is finished and moved into the closure beforehand, so running the operation performs
// the merge and none of the lookups that built the message.
std::function<void()> mergeOperation(UpdatedMetadataMessage message) {
  return
      [message = std::move(message)] { mergeUpdatedMetadata(ContentStore::instance(), message); };
}

UpdatedMetadataMessage peerAnswer() {
  UpdatedMetadataMessage message;
  message.set_database_id("PEERDATABASE");
  message.set_time(int64_t{kRunSeconds} * 1000 - 60'000);
  return message;
}

}  // namespace

// The pointer lists are named locals because they must last through the call. Each list goes with
// its own count, so default rules need no special case.
void configureStore(const std::string& root, const StoreRules& rules) {
  auto ageLabels = pointers(rules.ageLabels), sizeLabels = pointers(rules.sizeLabels);
  trellis_configure(root.c_str(), kAccount, (root + "/tmp").c_str(),
                    static_cast<int32_t>(ageLabels.size()), ageLabels.data(),
                    static_cast<int32_t>(rules.ageSeconds.size()), rules.ageSeconds.data(),
                    static_cast<int32_t>(sizeLabels.size()), sizeLabels.data(),
                    rules.maxOverallSize, 0, rules.autoDownloadSizeLimit);
}

// The last function of each entry has two stages: called with the root it may read the built
// store, and what it returns is the operation. Called before the builder, idNamed would throw.
// Only the shrinking scenario sets rules of its own.
std::vector<Scenario> allScenarios() {
  std::vector<Scenario> scenarios;

  scenarios.push_back(
      {"adding-files",
       {},
       {kDroppedInInbox},
       buildAdding,
       [](const std::string& root) -> std::function<void()> {
         std::vector<std::string> paths, names, extensions;
         for (int i = 0; i < kSourceCount; ++i) {
           paths.push_back(sourcePath(root, i));
           const std::string base = kSourceNames[i % 6];
           // Index 5 gives unique-5.txt. A source without a name gets the extension jpg instead;
           // the others pass an empty extension.
           names.push_back(base == "unique" ? "unique-" + std::to_string(i) + ".txt" : base);
           extensions.emplace_back(base.empty() ? "jpg" : "");
         }
         // Captures the strings and makes the pointers inside: pointers made outside would refer
         // to the local vectors, which are gone when the closure runs.
         return [paths, names, extensions] {
           auto p = pointers(paths), n = pointers(names), e = pointers(extensions);
           FileInfoArray added = trellis_addFiles(kSourceCount, p.data(), kSourceCount, n.data(),
                                                  kSourceCount, e.data());
           releaseFileInfoArray(added.count, added.items);
         };
       }});

  scenarios.push_back(
      {"relabelling-files",
       {},
       {kDroppedInA},
       buildLabelled,
       [](const std::string& root) -> std::function<void()> {
         std::vector<std::string> ids;
         std::vector<std::vector<std::string>> lists;
         for (int i = 0; i < kLabelledCount; ++i) {
           ids.push_back(idNamed(root, labelledName(i)));
           // Eight files for each of the three lists. Since the fixture spreads its labels by
           // index % 4, every starting place meets every kind of list, the empty one included.
           if (i % 3 == 0) lists.push_back({"Folder/A"});
           if (i % 3 == 1) lists.push_back({"Folder/B/C", "Tag/y"});
           if (i % 3 == 2) lists.push_back({});
         }
         // A file listed twice moves twice.
         ids.push_back(ids[5]);
         // r5 starts in Folder/Work (5 % 4 is 1), gets the empty list at its own turn (5 % 3 is 2)
         // and is given Folder/Work again by this 25th entry.
         lists.push_back({"Folder/Work"});
         return [ids, lists] {
           // texts owns the pointer arrays that the StringArray entries refer to, so both have to
           // last until the call returns.
           std::vector<std::vector<const char*>> texts;
           std::vector<StringArray> arrays;
           for (const auto& list : lists) texts.push_back(pointers(list));
           for (auto& list : texts) {
             arrays.push_back({static_cast<int32_t>(list.size()), const_cast<char**>(list.data())});
           }
           auto i = pointers(ids);
           trellis_setFilesLabels(static_cast<int32_t>(ids.size()), i.data(),
                                  static_cast<int32_t>(arrays.size()), arrays.data());
         };
       }});

  scenarios.push_back({"adding-a-folder-label",
                       {},
                       {kDroppedInA},
                       buildLabelled,
                       [](const std::string& root) -> std::function<void()> {
                         std::vector<std::string> ids;
                         // r0 to r15 cover each starting place: eight files left where adding put
                         // them, four in Folder/Work and four in Folder/Work/2013. The unloaded
                         // r20 is not among them.
                         for (int i = 0; i < 16; ++i) ids.push_back(idNamed(root, labelledName(i)));
                         return [ids] {
                           auto i = pointers(ids);
                           trellis_addLabel(static_cast<int32_t>(ids.size()), i.data(),
                                            "Folder/Projects/2024");
                         };
                       }});

  scenarios.push_back({"moving-a-label",
                       {},
                       {kDroppedInA},
                       buildLabelled,
                       [](const std::string&) -> std::function<void()> {
                         // Six files carry this label itself and six more the label
                         // Folder/Work/2013 beneath it.
                         return [] { trellis_moveLabel("Folder/Work", "Folder/Old/Work"); };
                       }});

  scenarios.push_back({"deleting-a-label",
                       {},
                       {kDroppedInA},
                       buildLabelled,
                       [](const std::string&) -> std::function<void()> {
                         return [] { trellis_deleteLabel("Folder/Work"); };
                       }});

  scenarios.push_back({"renaming-a-file",
                       {},
                       {kDroppedInInbox},
                       buildSmallInbox,
                       [](const std::string& root) -> std::function<void()> {
                         const std::string id = idNamed(root, "notes");
                         // The new name is held by another file of the store, and the first
                         // numbered one by the dropped file, so the rename has to get past both.
                         return [id] { trellis_renameFile(id.c_str(), "report.pdf", "pdf"); };
                       }});

  scenarios.push_back(
      {"shrinking", shrinkRules(), {}, buildSized, [](const std::string&) -> std::function<void()> {
         return [] { trellis_shrink(); };
       }});

  scenarios.push_back(
      {"expiring-a-label", {}, {}, buildSized, [](const std::string&) -> std::function<void()> {
         return [] { trellis_shrinkLabel("Tag/old"); };
       }});

  scenarios.push_back(
      {"unloading-files", {}, {}, buildSized, [](const std::string& root) -> std::function<void()> {
         const std::vector<std::string> ids = allIds(root);
         // The ids were read beforehand, so the operation itself contains just the unload.
         return [ids] {
           auto i = pointers(ids);
           trellis_forceUnload(static_cast<int32_t>(ids.size()), i.data());
         };
       }});

  scenarios.push_back(
      {"merging-moves-replacements-and-deletions",
       {},
       {},
       buildMerge,
       [](const std::string& root) -> std::function<void()> {
         UpdatedMetadataMessage message = peerAnswer();
         // beta's copy is replaced (set aside), and alpha, renamed, takes
         // beta's freed name in the same merge.
         addElement(message, root, idNamed(root, "beta.txt"),
                    {.name = "beta.txt", .mtimeDelta = 1000});
         // Comes after beta in the message and keeps alpha's mtime: a rename alone, without new
         // contents.
         addElement(message, root, idNamed(root, "alpha.txt"), {.name = "beta.txt"});
         addElement(message, root, idNamed(root, "gamma.txt"),
                    {.name = "gamma.txt", .labels = {"Folder/Work"}});
         addElement(message, root, idNamed(root, "delta.txt"),
                    {.name = "delta.txt", .mtimeDelta = 5000});
         // Changes name and folder at once, where gamma changes only its folder and delta only its
         // contents.
         addElement(message, root, idNamed(root, "eps.txt"),
                    {.name = "eps2.txt", .labels = {"Folder/Archive", "Tag/peer"}});
         addElement(message, root, idNamed(root, "zeta.txt"),
                    {.name = "zeta-renamed.txt", .expired = true, .labels = {"Folder/Work"}});
         // eta is Pending and has no copy on disk, so this newer version finds nothing to replace.
         addElement(message, root, idNamed(root, "eta.txt"),
                    {.name = "eta.txt", .mtimeDelta = 1000});
         addNewElement(message, "NEWPENDING", 50, false);
         addNewElement(message, "NEWUNLOADED", 20'000, false);
         addNewElement(message, "NEWEXPIRED", 70, true);
         // The row for the label that eps and the three new elements carry.
         auto* label = message.add_labels();
         label->set_id("PEERLABEL");
         label->set_label("Tag/peer");
         label->set_active(true);
         label->set_globaltime(int64_t{kBuildSeconds} * 1000 + 7);
         return mergeOperation(std::move(message));
       }});

  scenarios.push_back({"merging-over-an-edited-copy",
                       {},
                       {},
                       buildEdited,
                       [](const std::string& root) -> std::function<void()> {
                         UpdatedMetadataMessage message = peerAnswer();
                         addElement(message, root, idNamed(root, "theta.txt"),
                                    {.name = "theta.txt", .mtimeDelta = 3000});
                         // The same time shift as for theta, so the edit on disk is what sets the
                         // two cases apart.
                         addElement(message, root, idNamed(root, "iota.txt"),
                                    {.name = "iota.txt", .mtimeDelta = 3000});
                         return mergeOperation(std::move(message));
                       }});

  scenarios.push_back({"completing-a-download",
                       {},
                       {kDroppedInWork},
                       buildDownload,
                       [](const std::string& root) -> std::function<void()> {
                         const std::string received = receivedPath(root);
                         return [received] {
                           completeDownload(ContentStore::instance(), kDownloadId, received,
                                            kDownloadMtime);
                         };
                       }});

  // With 2, both files and the dropped one compete for same.jpg; with 100, another 98 with names
  // of their own join the same call. count is captured by value because the functions run after
  // the loop has ended.
  for (const int count : {2, 100}) {
    scenarios.push_back({"completing-" + std::to_string(count) + "-downloads-together",
                         {},
                         {kDroppedSameInWork},
                         [count](const std::string& root) { buildDownloads(root, count); },
                         [count](const std::string& root) { return completeGroup(root, count); }});
  }

  return scenarios;
}

}  // namespace crash
