/*
 * Plays one scripted session against the trellis exports and compares what they report with
 * results known in advance. runDemo() settles the root directory and the account, then hands the
 * options to Demo, whose run() takes the steps in a fixed order. The two adding steps store the
 * ids by which later steps name their files, and the labels, names and dates left by one step are
 * the starting point of those after it, so moving or dropping a step can upset counts expected
 * further on. A failed check is printed and counted but does not stop the run; the count decides
 * the exit code.
 */
#include "tools/host/demo.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "tools/host/records.h"
#include "tools/host/tables.h"

namespace fs = std::filesystem;

namespace trellishost {

namespace {

// One demo session. Every step is a member function that prints its heading
// and then what it did; the steps share the ids of the files they add.
// run() calls them in order; a step relies only on the steps before it.
class Demo {
 public:
  explicit Demo(Options options) : options_(std::move(options)) {}

  int run() {
    configureRoot();
    writeIncomingFiles();

    addOneFile();
    addFourFiles();
    showAddedOnDisk();
    listUnlabelledInbox();

    labelFiles();
    showFoldersOnDisk();
    listWork();
    listFirstTwoOfWork();
    listMeetings();
    searchTextForBudget();
    searchNamesForReport();
    moveOntoTakenName();
    removeFolderLabel();
    showOneRecord();
    showMostSpecificLabels();

    createLabelsInUse();
    renameYearLabel();
    renameReport();
    renameReportToItsOwnName();
    redatePhoto();
    deleteWorkFolder();
    showDeletedFoldersGone();
    showOverallSize();

    configureQuota();
    shrinkToQuota();
    showUnloadedPhotoOnDisk();
    shrinkAgain();
    changeFilesOutside();
    checkExternalChanges();
    unshrinkSmallFiles();

    return finish();
  }

 private:
  // The five files of writeIncomingFiles() come to 2048 + 45 + 4096 + 29 + 8 = 6226 bytes, above
  // this quota. Without the photo 2130 remain, below the 4500 that shrinkToQuota() expects, so
  // unloading that one file is enough. Keep these proportions when changing a file's contents or
  // this value.
  static constexpr int64_t kDemoQuota = 5000;
  // Lies between the CSV file's 8 bytes and the photo's 4096, so that unshrinkSmallFiles() wants
  // back the first and not the second.
  static constexpr int64_t kDemoAutoDownloadLimit = 1000;

  // --- Adding

  void configureRoot() {
    step("Configure the storage root " + options_.root + " for account \"" + options_.account +
         "\"");
    // Has to precede the steps that add files. account_ is empty until the next line has run, and
    // later steps pass it to the printing helpers and to displayPath().
    configure(options_);
    account_ = accountDirectory(options_);
  }

  // The files a user would drop into the host, before the library sees them.
  void writeIncomingFiles() {
    const std::string incoming = options_.root + "/incoming";
    reportPath_ = write(incoming + "/Quarterly report.pdf", std::string(2048, '%'));
    // The later search for "budget" in lower case has to find these capitals. The second notes
    // file leaves the word out, so exactly one file matches.
    notesPath_ =
        write(incoming + "/meeting-notes.txt", "Agenda\nThe BUDGET for next year\nAction items\n");
    photoPath_ = write(incoming + "/holiday.jpg", std::string(4096, '\xff'));
    notes2Path_ = write(incoming + "/notes-2.txt", "Second meeting\nno money talk\n");
    tablePath_ = write(incoming + "/export", "a,b\n1,2\n");
  }

  void addOneFile() {
    step("Add one file with trellis_addFile (it moves into the inbox)");
    // takeString() turns a null result into an empty id, so the check below covers that case too.
    reportId_ = takeString(trellis_addFile(reportPath_.c_str(), "Quarterly report.pdf", ""));
    check(!reportId_.empty(), "the report was added");
  }

  void addFourFiles() {
    step("Add four more in one trellis_addFiles call; two carry the same name, one has none");
    // The same index in the three lists describes one file. notes-2.txt is added as a second
    // meeting-notes.txt, the clash that moveOntoTakenName() needs, and the last file has an empty
    // name but the extension csv.
    const std::vector<std::string> paths{notesPath_, photoPath_, notes2Path_, tablePath_};
    const std::vector<std::string> names{"meeting-notes.txt", "holiday.jpg", "meeting-notes.txt",
                                         ""};
    const std::vector<std::string> extensions{"", "", "", "csv"};
    TextPointers p(paths), n(names), e(extensions);
    const auto added = takeFileInfoArray(
        trellis_addFiles(p.count(), p.data(), n.count(), n.data(), e.count(), e.data()));
    check(added.size() == 4, "four files were added");
    std::vector<File> all{fileInfo(reportId_)};
    all.insert(all.end(), added.begin(), added.end());
    printFiles(all, account_);
    // Ids are matched to files by position, so the results must come in the order of the paths.
    // With any other count the four ids stay empty and the run goes on, since check() does not
    // stop it.
    if (added.size() == 4) {
      notesId_ = added[0].id;
      photoId_ = added[1].id;
      notes2Id_ = added[2].id;
      tableId_ = added[3].id;
    }
  }

  void showAddedOnDisk() {
    step("On disk, below " + account_);
    printTree(account_);
  }

  void listUnlabelledInbox() {
    step("New files carry no labels, so the inbox listing is still empty");
    const auto unlabelled = listFiles("Folder/Inbox");
    printFiles(unlabelled, account_);
    check(unlabelled.empty(), "no listing shows unlabelled files");
  }

  // --- Labelling, listing and searching

  void labelFiles() {
    step(
        "Label them: folders place files, tags sort them (trellis_setLabels, "
        "trellis_setFilesLabels)");
    setLabels(reportId_, {"Folder/Work/2024", "Tag/important"});
    {
      const std::vector<std::string> ids{notesId_, photoId_, notes2Id_};
      // Each inner list belongs to the id at the same index: the photo, at index 1, gets only
      // Folder/Personal/Travel.
      const std::vector<std::vector<std::string>> lists{{"Folder/Work/2024", "Tag/meetings"},
                                                        {"Folder/Personal/Travel"},
                                                        {"Folder/Work", "Tag/meetings"}};
      std::vector<TextPointers> listPointers;
      std::vector<StringArray> arrays;
      for (const auto& list : lists) listPointers.emplace_back(list);
      // The raw pointers are taken in a second pass, once listPointers has stopped growing, so
      // they do not depend on what a reallocation does to its elements. The texts themselves
      // belong to `lists`, which must outlive the call below.
      for (auto& list : listPointers) {
        // StringArray holds char**, hence the cast. These arrays point into host memory, so they
        // must never reach takeStringArray(), which would release them.
        arrays.push_back({list.count(), const_cast<char**>(list.data())});
      }
      TextPointers i(ids);
      trellis_setFilesLabels(i.count(), i.data(), static_cast<int32_t>(arrays.size()),
                             arrays.data());
    }
    // With a tag and no folder label the CSV file stays in the inbox, where the quota and unshrink
    // steps expect it.
    addLabel(tableId_, "Tag/data");
    showLabels({reportId_, notesId_, photoId_, notes2Id_, tableId_});
  }

  void showFoldersOnDisk() {
    step("Folder labels moved the copies into their folders' directories");
    printTree(account_);
  }

  void listWork() {
    step("List \"Folder/Work\" (a file carries every ancestor of its labels), newest first");
    const auto work = listFiles("Folder/Work");
    printFiles(work, account_);
    // The report and the first notes carry Folder/Work/2024 and count through its ancestor; only
    // the second notes file was given Folder/Work itself.
    check(work.size() == 3, "three files are in Folder/Work");
  }

  void listFirstTwoOfWork() {
    step("The first two only (maxCount 2)");
    printFiles(listFiles("Folder/Work", "", 2), account_);
  }

  void listMeetings() {
    step("List \"Tag/meetings\"");
    printFiles(listFiles("Tag/meetings"), account_);
  }

  void searchTextForBudget() {
    step("Search \"Folder/Work\" for \"budget\": found inside the text of a .txt file");
    const auto budget = listFiles("Folder/Work", "budget");
    printFiles(budget, account_);
    // The size is tested first, so budget[0] is not read when the list is empty.
    check(budget.size() == 1 && budget[0].id == notesId_, "the notes mention the budget");
    check(trellis_isContentFileMatching(notesId_.c_str(), "Tag/meetings", "BUDGET"),
          "trellis_isContentFileMatching agrees");
  }

  void searchNamesForReport() {
    step("Search \"Folder/Work\" for \"REPORT\": found in a name, in any case");
    printFiles(listFiles("Folder/Work", "REPORT"), account_);
  }

  void moveOntoTakenName() {
    step("A folder move that meets a name already taken: the second notes file joins Work/2024");
    // This also brings the third file into Folder/Work/2024, which the count in renameYearLabel()
    // depends on.
    addLabel(notes2Id_, "Folder/Work/2024");
    const File moved = fileInfo(notes2Id_);
    printFiles({moved}, account_);
    check(displayPath(moved.path, account_) == "Work/2024/meeting-notes - 1.txt",
          "it took the next free name");
  }

  void removeFolderLabel() {
    step("Removing the folder label sends the photo back to the inbox");
    const char* ids[] = {photoId_.c_str()};
    // The photo was labelled Folder/Personal/Travel, so removing the parent has to take the label
    // below it away as well. Back in the inbox, the photo becomes a candidate for shrinkToQuota().
    trellis_removeLabel(1, ids, "Folder/Personal");
    printTree(account_);
  }

  void showOneRecord() {
    step("One file's record and labels");
    printFileRecord(notesId_);
  }

  void showMostSpecificLabels() {
    step("The most specific labels of the report and the notes");
    const char* ids[] = {reportId_.c_str(), notesId_.c_str()};
    printLabels("label", takeStringArray(trellis_getSelectedLabelsFor(2, ids)));
  }

  // --- Label administration, a rename and a redate, ending with a folder
  // deletion into the trash

  void createLabelsInUse() {
    step("Create the labels in use as labels of their own (trellis_createLabels)");
    const std::vector<std::string> labels{"Folder/Work/2024", "Folder/Personal/Travel",
                                          "Tag/important", "Tag/meetings", "Tag/data"};
    TextPointers l(labels);
    trellis_createLabels(l.count(), l.data());
    printAllLabels();
  }

  void renameYearLabel() {
    step("Rename the label Folder/Work/2024 to 2025: its files' copies move to Work/2025");
    // The second argument is only the new last part of the label, not a full path.
    trellis_renameLabel("Folder/Work/2024", "2025");
    printTree(account_);
    check(listFiles("Folder/Work/2025").size() == 3, "three files are in Folder/Work/2025");
  }

  void renameReport() {
    step("Rename the report (trellis_renameFile): the copy is renamed in its folder");
    trellis_renameFile(reportId_.c_str(), "Annual report.pdf", "");
    const File renamed = fileInfo(reportId_);
    printFiles({renamed}, account_);
    check(displayPath(renamed.path, account_) == "Work/2025/Annual report.pdf",
          "the report's copy has its new name");
  }

  void renameReportToItsOwnName() {
    step("Rename it to the name it already has: that name is taken (by itself), so it is numbered");
    trellis_renameFile(reportId_.c_str(), "Annual report.pdf", "");
    const File numbered = fileInfo(reportId_);
    printFiles({numbered}, account_);
    check(displayPath(numbered.path, account_) == "Work/2025/Annual report - 1.pdf",
          "the same name gives the numbered form");
  }

  void redatePhoto() {
    step("Redate the photo to 2019-08-14 (trellis_redateFiles)");
    int64_t date = 0;
    parseDate("2019-08-14", date);
    const char* ids[] = {photoId_.c_str()};
    // The old date matters later: the CSV file is in the inbox too, and shrinkToQuota() expects
    // the photo to go first because it is the oldest.
    trellis_redateFiles(1, ids, date);
    const File photo = fileInfo(photoId_);
    printFiles({photo}, account_);
    check(photo.ftime == date, "the photo has its new date");
  }

  void deleteWorkFolder() {
    step("Delete the folder label Folder/Work: its files go to Folder/Trash, copies into Trash");
    // All three files are in Folder/Work/2025 by now, so the count below shows that deleting a
    // label reaches the files under its children.
    trellis_deleteLabel("Folder/Work");
    printTree(account_);
    const auto trash = listFiles("Folder/Trash");
    printFiles(trash, account_);
    check(trash.size() == 3, "the three files of Folder/Work are in the trash");
  }

  void showDeletedFoldersGone() {
    step("Folder/Work and Folder/Work/2025 are no longer listed (their deletion reaches peers)");
    printAllLabels();
    showLabels({reportId_});
  }

  void showOverallSize() {
    step("Overall size of the files held here");
    std::cout << "  " << trellis_getOverallSize() << " bytes\n";
    // Labels, renames and the move to the trash leave contents alone, so the total is still the
    // 6226 bytes that write() counted. The comparison belongs before the shrink and the outside
    // edit, which do not update bytesWritten_.
    check(trellis_getOverallSize() == bytesWritten_, "the overall size counts every byte added");
  }

  // --- A quota enforced, changes made behind the library's back, and small
  // files wanted again

  void configureQuota() {
    // A changed copy keeps the root and account, so the second configure() call addresses the same
    // store, and options_ stays as it was.
    Options rules = options_;
    rules.maxOverallSize = kDemoQuota;
    rules.sizeLabels = {"Folder/Inbox"};
    rules.autoDownloadSizeLimit = kDemoAutoDownloadLimit;
    step("Configure a quota of " + std::to_string(kDemoQuota) +
         " bytes; files in the inbox are unloaded first, oldest first");
    configure(rules);
    check(trellis_getOverallSize() > kDemoQuota, "the content is above the quota");
  }

  void shrinkToQuota() {
    step("trellis_shrink unloads until the size is 10% below the quota");
    // Read in a statement of its own because C++ does not fix the order in which a call's
    // arguments are evaluated, and trellis_shrink() changes the size.
    const int64_t before = trellis_getOverallSize();
    printSizeChange("files unloaded", trellis_shrink(), before);
    // Multiplying first keeps the whole-number arithmetic exact: 5000 * 9 / 10 is 4500, whereas 9
    // / 10 on its own would be 0.
    check(trellis_getOverallSize() <= kDemoQuota * 9 / 10, "the size is below the target");
    const File photo = fileInfo(photoId_);
    check(photo.isRemote, "the photo, the oldest file in the inbox, is no longer held here");
    check(!fs::exists(photo.path), "its copy is gone from disk");
    printFiles(listFiles("Folder/Inbox"), account_);
  }

  void showUnloadedPhotoOnDisk() {
    step("On disk the photo's copy is gone; its name stays reserved in the inbox");
    printTree(account_ + "/Inbox");
  }

  void shrinkAgain() {
    step("Shrinking again changes nothing: the quota holds");
    printSizeChange("files unloaded", trellis_shrink(), trellis_getOverallSize());
  }

  void changeFilesOutside() {
    step("Outside the library, the notes are edited and the unnamed CSV file is deleted");
    const File notes = fileInfo(notesId_);
    notesSizeBefore_ = notes.size;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the file's time is read and set below.
    std::ofstream(notes.path, std::ios::app) << kAddedByHand;
    // Moving the time a minute ahead makes it differ from the earlier one even where the file
    // system keeps coarse timestamps. It has to follow the write, which sets the time itself.
    const auto edited = fs::last_write_time(notes.path) + std::chrono::seconds(60);
    fs::last_write_time(notes.path, edited);
    fs::remove(fileInfo(tableId_).path);
  }

  void checkExternalChanges() {
    step("trellis_checkIfExternallyModified records both");
    const int64_t before = trellis_getOverallSize();
    // No ids are passed, yet the checks below expect changes to two files, so an empty list has to
    // cover them both.
    const bool found = trellis_checkIfExternallyModified(0, nullptr);
    printSizeChange("changes found", found, before);
    check(found, "the check found the changes");
    const File notes = fileInfo(notesId_);
    const File table = fileInfo(tableId_);
    printFiles({notes, table}, account_);
    // sizeof counts the terminating zero, which the stream did not write: 15 - 1 = 14, so the
    // notes grow from 45 to 59 bytes.
    check(notes.size == notesSizeBefore_ + static_cast<int64_t>(sizeof kAddedByHand - 1),
          "the notes' new size is recorded");
    check(table.isRemote, "the deleted CSV file is listed as not held here");
  }

  void unshrinkSmallFiles() {
    step("trellis_unshrink wants files below " + std::to_string(kDemoAutoDownloadLimit) +
         " bytes again (they wait for a device to send them); the photo stays unloaded");
    // Taken from the record, as the file is no longer on disk. The check below expects a wanted
    // file to count towards the overall size before its content has arrived.
    const int64_t tableSize = fileInfo(tableId_).size;
    const int64_t before = trellis_getOverallSize();
    check(trellis_unshrink(), "unshrink succeeded");
    printSizeChange(before);
    printFiles(listFiles("Folder/Inbox"), account_);
    check(trellis_getOverallSize() == before + tableSize, "the wanted CSV file counts again");
  }

  int finish() {
    std::cout << "\n";
    printText(std::cout, std::string("Demo finished") + (failures_ == 0 ? "" : " WITH FAILURES") +
                             "; the content is in " + account_);
    return failures_ == 0 ? 0 : 1;
  }

  // --- Helpers

  static constexpr char kAddedByHand[] = "Added by hand\n";

  void step(const std::string& text) {
    std::cout << "\n";
    printText(std::cout, "== " + text);
  }

  // Prints only when the condition fails and then returns normally, so a step must guard whatever
  // it does next if that relies on the condition.
  void check(bool condition, const std::string& what) {
    if (!condition) {
      printText(std::cout, "  !! expected: " + what);
      ++failures_;
    }
  }

  // Counts the bytes for showOverallSize(), so every file meant to be added must be written
  // through here. Binary mode keeps the size on disk equal to contents.size(), and the stream is
  // closed before the path is returned.
  std::string write(const std::string& path, const std::string& contents) {
    bytesWritten_ += static_cast<int64_t>(contents.size());
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  static void setLabels(const std::string& id, const std::vector<std::string>& labels) {
    // `labels` is a named parameter, so a caller may pass a braced list: it lives until the call
    // ends, and the overload that TextPointers deletes for temporaries is not chosen.
    TextPointers l(labels);
    trellis_setLabels(id.c_str(), l.count(), l.data());
  }

  static void addLabel(const std::string& id, const char* label) {
    const char* ids[] = {id.c_str()};
    trellis_addLabel(1, ids, label);
  }

  void showLabels(const std::vector<std::string>& ids) {
    Table table({"id", "name", "labels"});
    for (const std::string& id : ids) {
      const File file = fileInfo(id);
      table.add(
          {shortId(id), file.name.empty() ? "(unnamed)" : file.name, joinLabels(labelsOf(id))});
    }
    table.print(std::cout);
  }

  Options options_;
  std::string account_;
  std::string reportPath_, notesPath_, photoPath_, notes2Path_, tablePath_;
  std::string reportId_, notesId_, photoId_, notes2Id_, tableId_;
  // Set by changeFilesOutside() before its edit and compared in checkExternalChanges().
  int64_t notesSizeBefore_ = 0;
  int failures_ = 0;
  int64_t bytesWritten_ = 0;
};

}  // namespace

// Works on a copy because root, account and arguments are replaced. Quota and size rules from the
// command line stay in force until configureQuota() sets its own.
int runDemo(const Options& given) {
  Options options = given;
  if (options.arguments.size() > 1) return refuse("usage: demo [EMPTY-DIRECTORY]");
  if (options.arguments.empty()) {
    std::string pattern = (fs::temp_directory_path() / "trellis-demo-XXXXXX").string();
    // mkdtemp() replaces the six X's inside the string's own buffer, so pattern holds the real
    // directory name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a directory for the demo");
    options.root = pattern;
  } else {
    options.root = options.arguments[0];
    std::error_code error;
    const fs::file_status status = fs::status(options.root, error);
    // An existing path is accepted only as an empty directory that can be read: when reading
    // fails, is_empty() returns false and sets error, which leads to the refusal as well.
    if (fs::exists(status) &&
        (!fs::is_directory(status) || !fs::is_empty(options.root, error) || error)) {
      return refuse(options.root + " is not empty; give a new or empty directory");
    }
    if (!fs::exists(status) && !fs::create_directories(options.root, error)) {
      return fail("cannot make " + options.root + ": " + error.message());
    }
  }
  // Makes the root independent of the working directory and drops "." and ".." parts: "a/../store"
  // given in /home becomes "/home/store". This works on the text alone, so symbolic links are not
  // resolved.
  options.root = fs::absolute(options.root).lexically_normal().string();
  if (options.account.empty()) options.account = "demo";
  options.arguments.clear();
  return Demo(options).run();
}

}  // namespace trellishost
