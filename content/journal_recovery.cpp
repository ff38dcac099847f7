/*
 * Brings the files back in step with the database after an operation was cut off.
 * recoverChangeJournal opens a write transaction, parses the journal and walks its sections from
 * newest to oldest, finishing those decided as committed and undoing the others through
 * undoFileChanges. One UndoBarrier serves the whole walk, so a change that cannot be undone also
 * holds back older ones that share a path or file id with it. Changes held back are written to a
 * new journal; when there are none, the journal is deleted.
 */
#include "content/journal_recovery.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "content/change_journal.h"
#include "content/database.h"
#include "content/journal_decision.h"
#include "content/journal_parser.h"
#include "foundation/file_handle.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::deleteFile;
using trellis::foundation::FileHandle;
using trellis::foundation::FileIdentity;
using trellis::foundation::FileStatus;
using trellis::foundation::formatString;
using trellis::foundation::getFileIdentity;
using trellis::foundation::getFileStatus;
using trellis::foundation::logErrnoError;
using trellis::foundation::logError;
using trellis::foundation::logMessage;
using trellis::foundation::moveFile;
using trellis::foundation::moveFileReplacing;
using trellis::foundation::parentDirectory;
using trellis::foundation::syncDirectory;

namespace trellis::content {

namespace {

// A rewrite of the journal is made under this name beside it and renamed
// over it, so a crash leaves either the old journal or the new one.
constexpr char kRewriteSuffix[] = "-new";

bool readWholeFile(const std::string& path, std::string& text) {
  FileHandle file = FileHandle::openRead(path);
  if (!file.isOpen()) return false;
  char buffer[65536];
  int32_t n;
  while ((n = file.read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  // Zero is the end of the file, a negative count a failed read. Without the distinction a partly
  // read journal would be parsed as if it were whole, and later sections would be lost.
  return n == 0;
}

// A committed transaction may have been cut off before it unlinked the copies
// it set aside.
void finishCommitted(const JournalSection& section) {
  for (const FileChange& change : section.changes) {
    // Moves need no work here: the committed row already stands for the new place.
    if (change.kind != FileChangeKind::SetAside) continue;
    FileIdentity identity;
    // The name may be free by now or taken by another file; only the very file the journal
    // recorded is unlinked.
    if (!getFileIdentity(change.to, identity) || !(identity == change.identity)) continue;
    if (!deleteFile(change.to) && errno != ENOENT) logErrnoError(change.to, "unlink");
  }
}

bool writeJournal(const std::string& path, const std::string& text) {
  const std::string rewrite = path + kRewriteSuffix;
  deleteFile(rewrite);
  {
    FileHandle file = FileHandle::openWrite(rewrite, true, true, false, 0644);
    if (!file.isOpen()) return false;
    // The contents are synced before the rename, so the journal's name cannot come to stand for a
    // file whose data had not reached the disk. The directory sync further down does the same for
    // the rename itself.
    if (file.write(text.data(), static_cast<uint32_t>(text.size())) !=
            static_cast<int32_t>(text.size()) ||
        !file.fsync()) {
      file.close();
      deleteFile(rewrite);
      return false;
    }
  }
  if (!moveFileReplacing(rewrite, path)) {
    deleteFile(rewrite);
    return false;
  }
  syncDirectory(parentDirectory(path));
  return true;
}

enum class UndoStep { MovedBack, NothingToDo, Failed };

UndoStep undoOne(const FileChange& change, std::string& failure) {
  FileIdentity atNew;
  // Not there: the change was never made, is undone already, or the file has
  // gone meanwhile. Either way there is nothing to put back.
  if (!getFileIdentity(change.to, atNew) || !(atNew == change.identity)) {
    return UndoStep::NothingToDo;
  }
  FileIdentity atOld;
  // Whatever lies at the old path now is left alone; the change fails and is kept for a later
  // attempt.
  if (getFileIdentity(change.from, atOld)) {
    failure = formatString("cannot move %s back to %s: something lies there", change.to.c_str(),
                           change.from.c_str());
    return UndoStep::Failed;
  }
  if (!moveFile(change.to, change.from)) {
    // Saved at once, since the calls that build the message may change errno.
    const int error = errno;
    failure = formatString("cannot move %s back to %s: %s (%d)", change.to.c_str(),
                           change.from.c_str(), std::strerror(error), error);
    return UndoStep::Failed;
  }
  return UndoStep::MovedBack;
}

}  // namespace

// --- Undoing

bool UndoBarrier::holds(const FileChange& change) const {
  // Say a file moved from A to B, then from B to C, and the second move cannot be undone. Without
  // the barrier, undoOne would look for the file at B, miss it and answer NothingToDo, and the
  // record of the first move would be dropped. As B and the file id are held, that move is kept as
  // well.
  return paths_.count(change.from) != 0 || paths_.count(change.to) != 0 ||
         fileIds_.count(change.fileId) != 0;
}

void UndoBarrier::add(const FileChange& change) {
  paths_.insert(change.from);
  paths_.insert(change.to);
  fileIds_.insert(change.fileId);
}

UndoOutcome undoFileChanges(const std::vector<FileChange>& changes, UndoBarrier& barrier) {
  UndoOutcome outcome;
  // Newest first, because each step expects the file where the later change found it: after A to B
  // and B to C, it must return to B before it can return to A.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    // This text stands for a change the barrier holds back; undoOne replaces it when the attempt
    // itself fails.
    std::string failure =
        formatString("%s waits for a newer change that could not be undone", change->to.c_str());
    if (!barrier.holds(*change)) {
      const UndoStep step = undoOne(*change, failure);
      if (step == UndoStep::MovedBack) {
        ++outcome.undone;
        outcome.putBack.push_back(change->from);
      }
      if (step != UndoStep::Failed) continue;
    }
    // The first failure is the one reported, as later ones may merely follow from it.
    if (outcome.failure.empty()) outcome.failure = failure;
    barrier.add(*change);
    // The walk runs backwards, so inserting at the front keeps the list oldest first, the order in
    // which a journal lists changes.
    outcome.kept.insert(outcome.kept.begin(), *change);
  }
  return outcome;
}

// --- Recovery

JournalRecovery recoverChangeJournal(const std::string& databaseDirectory,
                                     const std::string& databasePath) {
  JournalRecovery result;
  const std::string journal = changeJournalPath(databaseDirectory);
  FileStatus status;
  // A rewrite cut off before its rename: the journal itself is whole.
  if (getFileStatus(journal + kRewriteSuffix, status)) deleteFile(journal + kRewriteSuffix);
  // No journal, or an empty one: no operation was cut off.
  if (!getFileStatus(journal, status) || status.size == 0) return result;

  try {
    // Stays null when no database file exists; decideJournalSection then takes every row as
    // absent.
    std::unique_ptr<Database> db;
    if (getFileStatus(databasePath, status) && status.isDirectory == 0) {
      db = std::make_unique<Database>(Database::open(databasePath));
      // No other writer runs while the rows are read and the files put back;
      // a journal found then belongs to no transaction still under way.
      db->exec("BEGIN IMMEDIATE TRANSACTION");
    }
    std::string text;
    if (!readWholeFile(journal, text)) {
      // Thrown to reach the handler below, which leaves the journal in place and sets
      // keepAllSetAside.
      throw DatabaseError(formatString("cannot read %s", journal.c_str()));
    }
    const ParsedJournal parsed = parseJournal(databaseDirectory, text);
    if (parsed.malformed > 0) {
      logError(formatString("Change journal %s: %zu unreadable lines ignored", journal.c_str(),
                            parsed.malformed));
    }

    UndoBarrier barrier;
    std::vector<std::vector<FileChange>> kept;  // newest first
    size_t committed = 0, rolledBack = 0, undone = 0, keptChanges = 0;
    std::string failure;
    for (auto section = parsed.sections.rbegin(); section != parsed.sections.rend(); ++section) {
      if (decideJournalSection(db.get(), *section) == JournalOutcome::Committed) {
        finishCommitted(*section);
        ++committed;
        continue;
      }
      ++rolledBack;
      UndoOutcome outcome = undoFileChanges(section->changes, barrier);
      undone += outcome.undone;
      result.putBack.insert(result.putBack.end(), outcome.putBack.begin(), outcome.putBack.end());
      if (outcome.kept.empty()) continue;
      if (failure.empty()) failure = outcome.failure;
      keptChanges += outcome.kept.size();
      for (const FileChange& change : outcome.kept) {
        // This copy still lies under its set-aside name and is needed to undo the change, so the
        // result names it.
        if (change.kind == FileChangeKind::SetAside) result.keptSetAside.insert(change.to);
      }
      kept.push_back(std::move(outcome.kept));
    }
    logMessage(
        formatString("Change journal: %zu operations finished after COMMIT, %zu undone "
                     "(%zu files put back)",
                     committed, rolledBack, undone));

    if (kept.empty()) {
      if (!deleteFile(journal) && errno != ENOENT) logErrnoError(journal, "unlink");
    } else {
      std::string rewritten;
      // `kept` was filled newest first, so it is written in reverse. The before and after lines
      // are left out: the rolled-back mark alone makes decideJournalSection answer RolledBack next
      // time, without reading a row.
      for (auto section = kept.rbegin(); section != kept.rend(); ++section) {
        rewritten += journalBeginLine();
        for (const FileChange& change : *section) {
          rewritten += journalChangeLine(databaseDirectory, change);
        }
        rewritten += journalRolledBackLine();
      }
      // When the rewrite fails the old journal stays: it decides the same
      // way next time.
      writeJournal(journal, rewritten);
      logError(
          formatString("Could not undo %zu file changes of an operation that did not commit "
                       "(%s); they stay in %s for the next configure",
                       keptChanges, failure.c_str(), journal.c_str()));
    }
    // The transaction served only to hold off other writers; no row was changed in it.
    if (db) db->tryExec("ROLLBACK");
  } catch (const std::exception& e) {
    logError(formatString("Unfinished file changes kept in %s: %s", journal.c_str(), e.what()));
    // After an exception it is unknown which set-aside copies are still needed, so the flag covers
    // them all. Files already put back stay listed in `result`, which is declared outside the try
    // block.
    result.keepAllSetAside = true;
  }
  return result;
}

}  // namespace trellis::content
