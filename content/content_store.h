// ContentStore: the content folder and its SQLite database, and the
// operations the exports and the sync engine call on them.
//
// One process-wide object (instance(), created on first use and never
// destroyed) holds configuration, the last new-file stamp and the sync
// engine's kept connection (KeptConnection, below). Every operation opens its
// own connection (or uses that kept one), and
// an operation that writes does all of it in one WriteTransaction, then calls
// the sync hooks (sync_hooks.h) after the connection is closed. A failed
// operation rolls back, puts back the files it had moved, logs one Error line
// and returns its failure result; it never reports success for a partial
// change, and a failed operation notifies nobody. An operation cut off by a
// crash is finished or undone by the next configure, from the change journal
// every file change is written to first (change_journal.h).
//
// Threads: the host calls the content functions one at a time; the object is
// not locked. Other connections to the same file (another process, a host
// tool) are waited for up to the busy time-out (database.h).
//
// The operations behind the exports implement the functions of the same
// name in api/trellis.h, whose comments are their contract; what is said here
// is only what the host does not see.
//
// Layers below this surface, each working on a connection (or transaction)
// the caller holds and throwing DatabaseError when a statement fails:
//   file_rows.h        file rows, file label lists and the overall size
//   label_rows.h       label rows
//   sync_rows.h        what the sync engine reads and writes beyond single
//                      columns: changed rows, Pending rows, a merge's
//                      statements, the sync log
//   copy_placement.h   folder directories, free names, the move of a copy
//   labelling.h        a file's new label list, its copy following its folder
//   external_changes.h bringing one row in line with its copy on disk
//
// Store operations that read or build wire messages belong to the sync
// engine. They are free functions in sync/ that take the store first and
// keep the ContentStore::... name they are known by, written over runRead or
// runWrite and the layers above (no SQL of their own), never over the store's
// private state: mergeUpdatedMetadata(store, message) in sync/metadata_merge.h
// is ContentStore::mergeUpdatedMetadata.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content/database.h"
#include "content/file_rows.h"
#include "content/records.h"
#include "content/write_transaction.h"
#include "foundation/files.h"

class ContentStore {
 public:
  using ReadBody = std::function<void(Database&)>;
  using WriteBody = std::function<void(Database&, WriteTransaction&)>;

  // The process-wide store used by the exports and the sync engine.
  static ContentStore& instance();

  // A separate, unconfigured store (tests and benchmarks).
  ContentStore() = default;
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // --- Configuration (trellis_configure)

  // Sets the database directory to root + "/" + account and creates it,
  // replaces every list and limit, points SQLite's temporary directory at
  // tempDir, then finishes or undoes the file changes of an operation cut
  // off by a crash (change_journal.h) and puts back or removes the copies it
  // left set aside (set_aside.h). Refused (one Error line, false, the
  // store left unconfigured) as trellis_configure says. Creates no database.
  // The metered limit is the sync engine's: the export hands it on.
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

  // --- The database and its operations

  // dbDir + "/" + kDatabaseFileName.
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
  // line of a failure. runWrite wraps the body in one WriteTransaction (on
  // dbDir) and commits it; a body that throws is rolled back with its file
  // changes undone. Both return false after a failure (logged), true
  // otherwise. The connection is closed when they return; notifying the sync
  // engine is left to the caller, who knows whether the operation changed
  // content.
  bool runRead(const char* what, const ReadBody& body) const;
  bool runWrite(const char* what, const WriteBody& body) const;

  // The stamp of a new local file: max(now, last stamp + 1). Strictly
  // increasing within the process.
  int64_t newFileStamp();

  // While one of these lives on a thread, the runRead and runWrite calls
  // that thread makes (other than one inside another's body) share one
  // connection, which the store keeps across scopes: the sync engine holds
  // one around each trellis_continueSync call, so a run of records costs no
  // connection of its own, nor a read of the schema. Between two uses the
  // connection holds no transaction and no statement that was not reset, so
  // other connections commit freely. Before each use one lstat of the
  // database compares its device and inode with those of the file opened;
  // the connection is opened again (creating a missing database, as any
  // operation does) when the file is gone or was replaced, when the store
  // was configured again since, and after a use that failed. Writes keep
  // BEGIN IMMEDIATE and the busy time-out. Only one thread at a time holds
  // the kept connection; a scope made on another thread meanwhile changes
  // nothing there (its calls open their own connections). Scopes nest.
  class KeptConnection {
   public:
    explicit KeptConnection(const ContentStore& store);
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

   private:
    const ContentStore& store_;
    bool held_;
    const ContentStore* previous_;
  };

  // --- Operations behind the exports
  //
  // Reading operations return their empty result when the database cannot
  // be read. Writing operations notify the sync engine once after COMMIT
  // (also when an id list is empty), unless said otherwise, and return false
  // (or an empty result) after a failure.

  int64_t getOverallSize() const;

  // The id naming this database towards peers (the last row of table id),
  // creating the database when it is missing; "" when the table holds no
  // row or the database cannot be read (logged).
  std::string databaseId() const;

  // Labels of files and the label rows (trellis_getAllLabels, ...).
  std::vector<std::string> getAllLabels() const;
  std::vector<std::string> getLabels(const std::string& id) const;
  std::vector<std::string> getSelectedLabelsFor(const std::vector<std::string>& ids) const;

  bool addLabel(const std::vector<std::string>& ids, const std::string& label);
  bool removeLabel(const std::vector<std::string>& ids, const std::string& label);
  bool setLabels(const std::string& id, const std::vector<std::string>& labels);
  bool setFilesLabels(const std::vector<std::string>& ids,
                      const std::vector<std::vector<std::string>>& lists);

  // Label administration. moveLabel gives every row whose text is that of an
  // Active row at or below `from` the rebased text under its own id, so the
  // other devices rename their row of the same id.
  bool createLabels(const std::vector<std::string>& labels);
  bool createLabel(const std::string& label) { return createLabels({label}); }
  bool deleteLabel(const std::string& label);
  bool moveLabel(const std::string& from, const std::string& to);
  bool renameLabel(const std::string& label, const std::string& newName);

  // Records and queries. The record of an id that cannot be read holds only
  // the id. maxCount is compared unsigned, so a negative count from the host
  // gives every match.
  ContentFileInfo getContentFileInfo(const std::string& id) const;
  std::vector<ContentFileInfo> listAllContentFilesMatching(const std::string& label,
                                                           const std::string& query,
                                                           uint32_t maxCount) const;
  bool isContentFileMatching(const std::string& id, const std::string& label,
                             const std::string& query) const;

  // Adding files. addFile notifies only when it added the file; addFiles
  // adds every path in one transaction, and after a failure nothing is
  // recorded and every file is moved back.
  std::string addFile(const std::string& sourcePath, const std::string& name,
                      const std::string& extension);
  std::vector<ContentFileInfo> addFiles(const std::vector<std::string>& paths,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& extensions);

  // Renaming and redating files; both notify also when nothing changed.
  bool renameFile(const std::string& id, const std::string& newName,
                  const std::string& newExtension);
  bool redateFiles(const std::vector<std::string>& ids, int64_t ftime);

  // Shrinking and unshrinking change storage states only: they stamp no row
  // and notify nothing. Expired rows lose their path; Unloaded rows keep it,
  // so the name stays reserved. A Local file's copy is set aside in the
  // transaction and unlinked after COMMIT; a copy that cannot be set aside
  // keeps its row as it was (one Error line). shrink and unshrink ask the
  // sync engine to query its peers again when they changed something
  // (unshrink always does). The sync engine calls shrink after a merge that
  // changed something.
  bool shrink();
  bool unshrink();
  bool shrinkLabel(const std::string& label);
  bool forceUnload(const std::vector<std::string>& ids);

  // Notifies when something changed; false when nothing did or it failed.
  bool checkIfExternallyModified(const std::vector<std::string>& paths) const;

 private:
  // The files of addFile or addFiles inside their transaction: each source
  // that can be added is moved onto a free name in the inbox (the moves
  // journaled together) and recorded; the records of the added files, in
  // order. Their sizes are added to `overallSize`, which the caller writes
  // back once. A source that cannot be added is logged and left out. Their
  // rows' localtime is `transactionNow`, the time the transaction began.
  std::vector<ContentFileInfo> addFilesToDb(WriteTransaction& transaction, int64_t transactionNow,
                                            const std::vector<std::string>& paths,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::string>& extensions,
                                            int64_t& overallSize);
  // The files [first, end) of addFilesToDb, their records appended to
  // `added`.
  void addBatchToDb(WriteTransaction& transaction, int64_t transactionNow,
                    const std::vector<std::string>& paths, const std::vector<std::string>& names,
                    const std::vector<std::string>& extensions, size_t first, size_t end,
                    int64_t& overallSize, std::vector<ContentFileInfo>& added);

  // The steps of shrinking inside the caller's transaction; each returns
  // whether it changed a state.
  bool shrinkAll(Database& db, WriteTransaction& transaction) const;
  bool expireLabelBefore(Database& db, WriteTransaction& transaction, const std::string& label,
                         int64_t cutoff) const;
  bool shrinkLabelToSize(Database& db, WriteTransaction& transaction, const std::string& label,
                         int64_t target) const;
  // Lets go of the copy of a file about to leave the Local state: true when
  // the row may change (the file is not Local, its copy is gone, or the copy
  // was set aside), false when the copy cannot be set aside (logged).
  bool releaseCopy(Database& db, WriteTransaction& transaction, const std::string& id,
                   FileState state) const;
  // Runs VACUUM and logs "Vacuum: <SQLite result code>".
  void vacuum() const;

  // What a refused configure leaves: every content call is refused.
  void leaveUnconfigured();

  // Runs `work` on the kept connection when this thread holds it and it is
  // not in use, else on a connection of its own; logs a failure under
  // `what`.
  bool runOnConnection(const char* what, const std::function<void(Database&)>& work) const;
  // The kept connection, checked and (re)opened, or null when this thread
  // does not hold it or it is in use. Throws DatabaseError as openDatabase.
  Database* keptConnection() const;

  std::string tempDir_;
  std::string dbDir_;
  std::vector<std::string> ageShrinkLabels_;
  std::vector<int64_t> ageShrinkSeconds_;
  std::vector<std::string> sizeShrinkLabels_;
  int64_t maxOverallSize_ = 0;
  int64_t autoDownloadSizeLimit_ = 0;
  int64_t lastTimestampMs_ = 0;
  bool configured_ = false;

  // The kept connection and what it was opened on.
  mutable std::recursive_mutex keptMutex_;  // held by the thread whose scope keeps it
  mutable std::unique_ptr<Database> kept_;
  mutable FileIdentity keptIdentity_;
  mutable uint64_t keptGeneration_ = 0;
  mutable bool keptInUse_ = false;
  // Counts configure calls, so the kept connection follows a new one.
  std::atomic<uint64_t> generation_{0};
};
