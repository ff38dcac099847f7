// ContentStore: the content folder and its SQLite database.
//
// One process-wide object (instance(), created on first use and never
// destroyed) holds only configuration and the last new-file stamp; it keeps no
// connection and no lock. Every operation opens its own connection, and an
// operation that writes does all of it in one WriteTransaction, then calls the
// sync hooks (sync_hooks.h) after the connection is closed. A failed operation
// rolls back, puts back the files it had moved, logs one Error line and
// returns its failure result; it never reports success for a partial change.
//
// Threads: the host calls the content functions one at a time; the object is
// not locked. Other connections to the same file (another process, a host
// tool) are waited for up to the busy time-out (database.h).
//
// Below this surface, on a connection the caller holds: the row layer
// (file_rows.h, label_rows.h) and the placement layer (copy_placement.h).
// Operations of the Parts named ContentStore::... that read or build wire
// messages belong to the sync engine and are written over those layers as
// free functions in sync/ that take the store first, under the same name:
// mergeUpdatedMetadata(store, message) in sync/metadata_merge.h is
// ContentStore::mergeUpdatedMetadata. They use runRead and runWrite below,
// never the store's private state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "content/database.h"
#include "content/file_rows.h"
#include "content/records.h"
#include "content/stored_values.h"
#include "content/write_transaction.h"

class ContentStore {
 public:
  using ReadBody = std::function<void(Database&)>;
  using WriteBody = std::function<void(Database&, WriteTransaction&)>;

  // The process-wide store used by the exports.
  static ContentStore& instance();

  // A separate, unconfigured store (tests; the exports use instance()).
  ContentStore() = default;
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // --- Configuration

  // Sets the database directory to root + "/" + account ("default" when the
  // account is empty), taking over an existing root/default directory the
  // first time an account is configured under the root; creates the
  // directories; replaces every list and limit; points SQLite's temporary
  // directory at tempDir; then puts back or removes copies left set aside by
  // an operation that did not finish. An account holding "/", "\" or NUL, or
  // equal to "." or "..", and an account directory that cannot be created,
  // are refused (one Error line, false) and leave the store unconfigured
  // until a valid configure. Creates no database.
  bool configure(const std::string& root, const std::string& account, const std::string& tempDir,
                 std::vector<std::string> ageLabels, std::vector<int64_t> ageSeconds,
                 std::vector<std::string> sizeLabels, int64_t maxOverallSize,
                 int64_t autoDownloadSizeLimit);
  bool isConfigured() const { return configured_; }

  const std::string& tempDir() const { return tempDir_; }
  const std::string& dbDir() const { return dbDir_; }
  const std::vector<std::string>& ageShrinkLabels() const { return ageShrinkLabels_; }
  const std::vector<int64_t>& ageShrinkSeconds() const { return ageShrinkSeconds_; }
  const std::vector<std::string>& sizeShrinkLabels() const { return sizeShrinkLabels_; }
  int64_t maxOverallSize() const { return maxOverallSize_; }
  int64_t autoDownloadSizeLimit() const { return autoDownloadSizeLimit_; }

  // --- The database

  // dbDir + "/.trellis".
  std::string databasePath() const;

  // Opens a connection on the database, creating the file and its schema
  // when it is missing or empty. Throws DatabaseError when the store is not
  // configured, the file cannot be opened, or it holds anything but a
  // complete content database (which is never overwritten).
  Database openDatabase() const;

  // Creates the database when it is missing; false when it cannot be made
  // usable (logged).
  bool ensureDatabase() const;

  // Run `body` on a fresh connection; `what` names the operation in the Error
  // line of a failure. runWrite wraps the body in one WriteTransaction and
  // commits it; a body that throws is rolled back with its file changes
  // undone. Both return false after a failure (logged), true otherwise. The
  // connection is closed when they return; notifying the sync engine is left
  // to the caller, who knows whether the operation changes content.
  bool runRead(const char* what, const ReadBody& body) const;
  bool runWrite(const char* what, const WriteBody& body) const;

  // The stamp of a new local file: max(now, last stamp + 1). Strictly
  // increasing within the process.
  int64_t newFileStamp();

  // --- Overall size

  // 0 when the database cannot be read (logged).
  int64_t getOverallSize() const;

  // --- Label listings

  // Own connection, no transaction; empty results when the database cannot
  // be read (logged).
  std::vector<std::string> getAllLabels() const;
  std::vector<std::string> getLabels(const std::string& id) const;
  // For the ids in order, the union of each file's most specific labels.
  std::vector<std::string> getSelectedLabelsFor(const std::vector<std::string>& ids) const;

  // --- Labelling files

  // Each opens its own connection, runs in one transaction and notifies once
  // (also for an empty id list); false after a failure (rolled back, copies
  // moved back, logged, no notification).
  //
  // addLabel: replaces each file's labels of the label's kind by the label
  // (and its ancestors). removeLabel: removes each file's labels of the
  // label's kind; a file left without a folder goes to "Folder/Inbox".
  // setLabels: the list plus its ancestors (and "Folder/Inbox" when it holds
  // no folder label) becomes the file's labels. setFilesLabels: the same for
  // ids[i] with lists[i]; refused with fewer lists than ids.
  bool addLabel(const std::vector<std::string>& ids, const std::string& label);
  bool removeLabel(const std::vector<std::string>& ids, const std::string& label);
  bool setLabels(const std::string& id, const std::vector<std::string>& labels);
  bool setFilesLabels(const std::vector<std::string>& ids,
                      const std::vector<std::vector<std::string>>& lists);

  // --- Records and queries

  // Own connection; the empty record of the id when it cannot be read.
  ContentFileInfo getContentFileInfo(const std::string& id) const;

  // The files carrying exactly `label` in states Local, Pending and Unloaded,
  // newest ftime first, that match the query; stops after the append that
  // reaches maxCount (so 0 gives at most one file; compared unsigned, so a
  // negative count from the host gives every match).
  std::vector<ContentFileInfo> listAllContentFilesMatching(const std::string& label,
                                                           const std::string& query,
                                                           uint32_t maxCount) const;
  // The file matches the query and carries exactly this label.
  bool isContentFileMatching(const std::string& id, const std::string& label,
                             const std::string& query) const;

  // --- Adding files

  // Moves a regular file into the directory of "Folder/Inbox" under a free
  // name and records it as a new Local file without labels, in one
  // transaction; then notifies. Returns the new id, or "" (logged, nothing
  // recorded, the source left where it was) when the source is missing or
  // not a regular file, the move fails, or the database write fails.
  std::string addFile(const std::string& sourcePath, const std::string& name,
                      const std::string& extension);
  // Adds every path (names[i] and extensions[i] belong to paths[i]) in one
  // transaction and notifies once. Sources that cannot be added are left out
  // of the result. Refused, with nothing moved, when there are fewer names or
  // extensions than paths. On a database failure nothing is recorded, every
  // file is moved back and the result is empty.
  std::vector<ContentFileInfo> addFiles(const std::vector<std::string>& paths,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& extensions);
  // One file inside the caller's transaction; its size is added to
  // `overallSize`, which the caller writes back once. "" when the source
  // cannot be added (logged; nothing written).
  std::string addFileToDb(WriteTransaction& transaction, const std::string& sourcePath,
                          const std::string& name, const std::string& extension,
                          int64_t& overallSize);

  // --- Label administration (label_admin.cpp)
  //
  // Each operation is one transaction and, after its commit, one
  // notification; after a database failure it rolls back (copies moved back),
  // logs one Error line, notifies nothing and returns false.

  // Makes each label and its ancestors Active rows, reactivating Deleted rows
  // of the same text; a label without "/" writes nothing.
  bool createLabels(const std::vector<std::string>& labels);
  bool createLabel(const std::string& label) { return createLabels({label}); }
  // Deletes the label and every label below it: their Active rows (and
  // Deleted rows of the same texts) become Deleted tombstones with new
  // stamps. Each file carrying the label is relabelled and stamped: from a
  // folder label, the file loses its whole folder chain and goes to
  // "Folder/Trash" (a Local copy moves into that directory); from any other
  // label, the labels at or below it go and labels of other kinds, parents
  // and siblings stay.
  bool deleteLabel(const std::string& label);
  // Moves `from` with everything below it to `to`. Each file carrying `from`
  // gets rebaseLabels of its list (other labels of from's kind are dropped)
  // and a new stamp; Local copies whose folder changes move into the new
  // folder's directory. `to` and its ancestors become Active. Every row
  // whose text is that of an Active row at or below `from` keeps its id and
  // state and takes the rebased text, so the other devices rename their row
  // of the same id; the rows are read before anything changes, so a target
  // inside the source ("Tag/a" to "Tag/a/b") rebases nothing twice, and
  // such a target, and ancestors of it, that the move renamed away get new
  // rows.
  bool moveLabel(const std::string& from, const std::string& to);
  // moveLabel to siblingLabel(label, newName) (label_admin.h).
  bool renameLabel(const std::string& label, const std::string& newName);

  // --- Renaming and redating files (renaming.cpp)

  // Renames a Local file within its folder's directory: the copy moves onto
  // a free name there (the numbered form when the name is taken, also by the
  // file itself; the unnamed form built from newExtension when newName is
  // empty), and the row takes the new path and name and a new version stamp.
  // A file that is not Local has no copy of its own at its stored path, so
  // nothing moves and its row is kept; so is the row of a copy that cannot
  // be moved (logged). The extension column never changes. Notifies after
  // the commit, also when nothing moved; false after a database failure
  // (rolled back, copy moved back, logged, no notification).
  bool renameFile(const std::string& id, const std::string& newName,
                  const std::string& newExtension);
  // Sets the date of every listed file and stamps each row once; unknown ids
  // change nothing. Notifies once, also for an empty list; false after a
  // database failure (rolled back, logged, no notification).
  bool redateFiles(const std::vector<std::string>& ids, int64_t ftime);

  // --- Shrinking and unshrinking (shrinking.cpp)
  //
  // These change storage states only: they stamp no row and notify no peer.
  // Expired rows lose their path; Unloaded rows keep it, so the name stays
  // reserved. A Local file's copy is set aside in the transaction and
  // unlinked after COMMIT; a copy that cannot be set aside keeps its row as
  // it was (one Error line). On a failure each rolls back, logs one Error
  // line and returns false.

  // Expires the files of the age labels past their age, unloads the files of
  // the size labels (oldest first) while the overall size exceeds the
  // maximum, then purges Expired rows older than kExpiredRetentionSeconds and
  // label links of files that have no row. True when some file expired or
  // was unloaded; the sync engine is then asked to query its peers again.
  bool shrink();
  // Makes Expired and Unloaded files smaller than the auto-download limit
  // Pending and the other Expired files Unloaded, then evicts as shrink()
  // does (without the purge). Asks the sync engine to query its peers again.
  // True unless it failed.
  bool unshrink();
  // Expires every file carrying `label` (every file for "") stamped before
  // now, then compacts the database. True unless it failed.
  bool shrinkLabel(const std::string& label);
  // Unloads the given Local and Pending files; other ids are left alone.
  // False when it failed.
  bool forceUnload(const std::vector<std::string>& ids);
  // Runs VACUUM and logs "Vacuum: <SQLite result code>".
  void vacuum() const;

  // Inside the caller's transaction; each returns whether it changed a state.
  bool shrinkAll(Database& db, WriteTransaction& transaction) const;
  bool expireLabelBefore(Database& db, WriteTransaction& transaction, const std::string& label,
                         int64_t cutoff) const;
  bool shrinkLabelToSize(Database& db, WriteTransaction& transaction, const std::string& label,
                         int64_t target) const;

  // --- External changes (external_changes.cpp)

  // Checks the rows at the given absolute paths (the Local row holding a
  // path, else an Unloaded one), or every Local and Unloaded row when there
  // are none, in one transaction; notifies the sync engine when something
  // changed. False when nothing changed or it failed.
  bool checkIfExternallyModified(const std::vector<std::string>& paths) const;

 private:
  // Lets go of the copy of a file about to leave the Local state: true when
  // the row may change (the file is not Local, its copy is gone, or the copy
  // was set aside), false when the copy cannot be set aside (logged).
  bool releaseCopy(Database& db, WriteTransaction& transaction, const std::string& id,
                   FileState state) const;
  // What a refused configure leaves: every content call is refused.
  void leaveUnconfigured();

  std::string tempDir_;
  std::string dbDir_;
  std::vector<std::string> ageShrinkLabels_;
  std::vector<int64_t> ageShrinkSeconds_;
  std::vector<std::string> sizeShrinkLabels_;
  int64_t maxOverallSize_ = 0;
  int64_t autoDownloadSizeLimit_ = 0;
  int64_t lastTimestampMs_ = 0;
  bool configured_ = false;
};
