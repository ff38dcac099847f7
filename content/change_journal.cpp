// The change journal: writing it during a transaction, and deciding and
// undoing what it holds after a crash.
//
// The file is text, one record per line, words separated by one space:
//   begin                                     a transaction's section starts
//   before <id> <facts>                       its row before the first change
//   move <id> <device> <inode> <from> <to>    a change about to be made
//   aside <id> <device> <inode> <from> <to>
//   after <id> <facts>                        its row as COMMIT will leave it
//   commit                                    COMMIT runs next
//   rolled-back                               the section did not commit
// <facts> is "-" for no row, else the state and the stored path. A text word
// is "=" and the text with each control byte, space, "%" and DEL written as
// "%XX"; a path below the database directory is "@" and its relative form in
// the same escaping, so the journal still names the right files when the
// directory is reached by another path or was renamed (the first account
// takes over "default"). A line without its line feed was cut off by a crash
// and is ignored.
#include "content/change_journal.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "content/paths.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace {

// A rewrite of the journal is made under this name beside it and renamed
// over it, so a crash leaves either the old journal or the new one.
constexpr char kRewriteSuffix[] = "-new";

constexpr std::string_view kBegin = "begin";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kAfter = "after";
constexpr std::string_view kMove = "move";
constexpr std::string_view kAside = "aside";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kRolledBack = "rolled-back";
constexpr std::string_view kNoRow = "-";

constexpr char kHexDigits[] = "0123456789ABCDEF";

// --- Words

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string textWord(std::string_view text) {
  std::string word = "=";
  word += escape(text);
  return word;
}

bool parseTextWord(std::string_view word, std::string& text) {
  return !word.empty() && word[0] == '=' && unescape(word.substr(1), text);
}

std::string pathWord(const std::string& directory, const std::string& path) {
  const std::string relative = relativePath(directory, path);
  if (relative.empty()) return textWord(absolutePathOf(path));
  std::string word = "@";
  word += escape(relative);
  return word;
}

// `inside` tells whether the path was recorded below the directory.
bool parsePathWord(const std::string& directory, std::string_view word, std::string& path,
                   bool& inside) {
  if (word.empty()) return false;
  inside = word[0] == '@';
  if (!inside) return parseTextWord(word, path);
  std::string relative;
  if (!unescape(word.substr(1), relative) || relative.empty()) return false;
  path = pathJoin(directory, relative);
  return true;
}

template <typename Number>
bool parseNumber(std::string_view word, Number& value) {
  const char* end = word.data() + word.size();
  const auto [rest, error] = std::from_chars(word.data(), end, value);
  return error == std::errc() && rest == end && !word.empty();
}

std::string factsWords(const RowFacts& facts) {
  if (!facts.exists) return std::string(kNoRow);
  return std::to_string(facts.state) + " " + textWord(facts.path);
}

std::string changeLine(const std::string& directory, const FileChange& change) {
  return formatString(
      "%s %s %llu %llu %s %s\n",
      std::string(change.kind == FileChangeKind::Move ? kMove : kAside).c_str(),
      textWord(change.fileId).c_str(), static_cast<unsigned long long>(change.identity.device),
      static_cast<unsigned long long>(change.identity.inode),
      pathWord(directory, change.from).c_str(), pathWord(directory, change.to).c_str());
}

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// --- Reading a journal

struct Section {
  std::vector<FileChange> changes;
  std::map<std::string, RowFacts> before;
  std::vector<std::pair<std::string, RowFacts>> after;
  bool committing = false;
  bool rolledBack = false;
};

struct ParsedJournal {
  std::vector<Section> sections;  // oldest first
  size_t malformed = 0;
};

bool parseFacts(const std::vector<std::string_view>& words, RowFacts& facts) {
  if (words.size() == 3 && words[2] == kNoRow) {
    facts = RowFacts();
    return true;
  }
  facts.exists = true;
  return words.size() == 4 && parseNumber(words[2], facts.state) &&
         parseTextWord(words[3], facts.path);
}

bool parseLine(const std::string& directory, std::string_view line, ParsedJournal& journal) {
  const std::vector<std::string_view> words = splitWords(line);
  const std::string_view word = words[0];
  if (word == kBegin && words.size() == 1) {
    journal.sections.emplace_back();
    return true;
  }
  if (journal.sections.empty()) return false;
  Section& section = journal.sections.back();
  if ((word == kCommit || word == kRolledBack) && words.size() == 1) {
    (word == kCommit ? section.committing : section.rolledBack) = true;
    return true;
  }
  if ((word == kBefore || word == kAfter) && words.size() >= 3) {
    std::string id;
    RowFacts facts;
    if (!parseTextWord(words[1], id) || !parseFacts(words, facts)) return false;
    if (word == kBefore) {
      section.before.emplace(id, facts);  // the first one counts
    } else {
      section.after.emplace_back(id, facts);
    }
    return true;
  }
  if ((word == kMove || word == kAside) && words.size() == 6) {
    FileChange change;
    change.kind = word == kMove ? FileChangeKind::Move : FileChangeKind::SetAside;
    bool fromInside = false;
    bool toInside = false;
    if (!parseTextWord(words[1], change.fileId) || !parseNumber(words[2], change.identity.device) ||
        !parseNumber(words[3], change.identity.inode) ||
        !parsePathWord(directory, words[4], change.from, fromInside) ||
        !parsePathWord(directory, words[5], change.to, toInside)) {
      return false;
    }
    // Every change goes into the database directory; a line that says
    // otherwise was not written by a transaction and moves nothing.
    if (!toInside) return false;
    section.changes.push_back(std::move(change));
    return true;
  }
  return false;
}

ParsedJournal parseJournal(const std::string& directory, const std::string& text) {
  ParsedJournal journal;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // the rest was cut off mid-line
    const std::string_view line(text.data() + start, end - start);
    if (!parseLine(directory, line, journal)) ++journal.malformed;
    start = end + 1;
  }
  return journal;
}

bool readWholeFile(const std::string& path, std::string& text) {
  FileHandle file = FileHandle::openRead(path);
  if (!file.isOpen()) return false;
  char buffer[65536];
  int32_t n;
  while ((n = file.read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return n == 0;
}

// --- Deciding and finishing

enum class Outcome { Committed, RolledBack };

Outcome decide(Database* db, const Section& section) {
  if (section.rolledBack || !section.committing) return Outcome::RolledBack;
  int committed = 0;
  int rolledBack = 0;
  for (const auto& [id, after] : section.after) {
    const auto before = section.before.find(id);
    if (before == section.before.end() || before->second == after) continue;
    const RowFacts now = db != nullptr ? readRowFacts(*db, id) : RowFacts();
    if (now == after) {
      ++committed;
    } else if (now == before->second) {
      ++rolledBack;
    }
  }
  if (committed > 0 && rolledBack > 0) {
    logError(
        formatString("Change journal: %d rows show an operation committed and %d that it was "
                     "not; its file changes are undone",
                     committed, rolledBack));
  }
  return committed > 0 && rolledBack == 0 ? Outcome::Committed : Outcome::RolledBack;
}

// A committed transaction may have been cut off before it unlinked the copies
// it set aside.
void finishCommitted(const Section& section) {
  for (const FileChange& change : section.changes) {
    if (change.kind != FileChangeKind::SetAside) continue;
    FileIdentity identity;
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
  if (getFileIdentity(change.from, atOld)) {
    failure = formatString("cannot move %s back to %s: something lies there", change.to.c_str(),
                           change.from.c_str());
    return UndoStep::Failed;
  }
  if (!moveFile(change.to, change.from)) {
    const int error = errno;
    failure = formatString("cannot move %s back to %s: %s (%d)", change.to.c_str(),
                           change.from.c_str(), std::strerror(error), error);
    return UndoStep::Failed;
  }
  return UndoStep::MovedBack;
}

}  // namespace

std::string changeJournalPath(const std::string& databaseDirectory) {
  return pathJoin(databaseDirectory, kChangeJournalName);
}

void prepareChangeJournal(const std::string& databaseDirectory) {
  const std::string path = changeJournalPath(databaseDirectory);
  FileStatus status;
  if (getFileStatus(path, status)) return;
  FileHandle file = FileHandle::openWrite(path, true, true, false, 0644);
  if (!file.isOpen() || !file.close()) return;
  syncDirectory(databaseDirectory);
}

RowFacts readRowFacts(Database& db, const std::string& fileId) {
  Statement select(db, "SELECT state, path FROM files WHERE id = ?");
  select.bind(1, fileId);
  RowFacts facts;
  while (select.step()) {  // the last row counts, as for every reader of a row
    facts.exists = true;
    facts.state = select.columnInt64(0);
    facts.path = select.columnText(1);
  }
  return facts;
}

// --- Undoing

bool UndoBarrier::holds(const FileChange& change) const {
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
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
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
    if (outcome.failure.empty()) outcome.failure = failure;
    barrier.add(*change);
    outcome.kept.insert(outcome.kept.begin(), *change);
  }
  return outcome;
}

// --- Writing

ChangeJournal::ChangeJournal(std::string databaseDirectory)
    : directory_(std::move(databaseDirectory)), path_(changeJournalPath(directory_)) {}

void ChangeJournal::recordChange(const FileChange& change, const RowFacts* before) {
  // Only the first change of a transaction is synced on its own: the later
  // ones of an operation that journals change by change ride on the commit
  // mark's sync, as they always have.
  appendChanges({change}, {before}, !file_.isOpen());
}

void ChangeJournal::recordChanges(const std::vector<FileChange>& changes,
                                  const std::vector<const RowFacts*>& before) {
  appendChanges(changes, before, true);
}

void ChangeJournal::appendChanges(const std::vector<FileChange>& changes,
                                  const std::vector<const RowFacts*>& before, bool durable) {
  std::string lines;
  const bool opening = !file_.isOpen();
  if (opening) lines.append(kBegin).append("\n");
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i < before.size() && before[i] != nullptr) {
      lines.append(kBefore)
          .append(" ")
          .append(textWord(changes[i].fileId))
          .append(" ")
          .append(factsWords(*before[i]))
          .append("\n");
    }
    lines += changeLine(directory_, changes[i]);
  }
  bool created = false;
  if (opening) {
    // The file stays in place between transactions, cut back to what an
    // earlier recovery kept there (nothing, as a rule); only a new one needs
    // its directory entry made durable.
    FileStatus status;
    const bool existed = getFileStatus(path_, status) && status.isDirectory == 0;
    keptBytes_ = existed ? status.size : 0;
    created = !existed;
    file_ = FileHandle::openWrite(path_, true, false, true, 0644);
    if (!file_.isOpen()) {
      throw DatabaseError(formatString("cannot open the change journal %s", path_.c_str()));
    }
  }
  append(lines);
  if (durable) {
    // A change may only be made once its line survives a power loss, and so
    // does the journal's own entry in the directory.
    if (!file_.fsync() || (created && !syncDirectory(directory_))) {
      throw DatabaseError(formatString("cannot make the change journal %s durable", path_.c_str()));
    }
  }
}

void ChangeJournal::recordCommit(const std::vector<std::pair<std::string, RowFacts>>& after) {
  std::string lines;
  for (const auto& [id, facts] : after) {
    lines.append(kAfter)
        .append(" ")
        .append(textWord(id))
        .append(" ")
        .append(factsWords(facts))
        .append("\n");
  }
  lines.append(kCommit).append("\n");
  append(lines);
  if (!file_.fsync()) {
    throw DatabaseError(formatString("cannot make the change journal %s durable", path_.c_str()));
  }
}

bool ChangeJournal::recordRolledBack() {
  try {
    append(std::string(kRolledBack) + "\n");
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

bool ChangeJournal::discard() {
  if (!file_.isOpen()) return true;
  file_.close();
  // Cut back, never removed: an empty journal holds nothing to recover, and
  // the next transaction finds its file (and its directory entry) in place.
  return truncateFile(path_, keptBytes_) || errno == ENOENT;
}

void ChangeJournal::append(const std::string& lines) {
  if (file_.write(lines.data(), static_cast<uint32_t>(lines.size())) !=
      static_cast<int32_t>(lines.size())) {
    throw DatabaseError(formatString("cannot write the change journal %s", path_.c_str()));
  }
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
    std::unique_ptr<Database> db;
    if (getFileStatus(databasePath, status) && status.isDirectory == 0) {
      db = std::make_unique<Database>(Database::open(databasePath));
      // No other writer runs while the rows are read and the files put back;
      // a journal found then belongs to no transaction still under way.
      db->exec("BEGIN IMMEDIATE TRANSACTION");
    }
    std::string text;
    if (!readWholeFile(journal, text)) {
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
      if (decide(db.get(), *section) == Outcome::Committed) {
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
      for (auto section = kept.rbegin(); section != kept.rend(); ++section) {
        rewritten.append(kBegin).append("\n");
        for (const FileChange& change : *section) {
          rewritten += changeLine(databaseDirectory, change);
        }
        rewritten.append(kRolledBack).append("\n");
      }
      // When the rewrite fails the old journal stays: it decides the same
      // way next time.
      writeJournal(journal, rewritten);
      logError(
          formatString("Could not undo %zu file changes of an operation that did not commit "
                       "(%s); they stay in %s for the next configure",
                       keptChanges, failure.c_str(), journal.c_str()));
    }
    if (db) db->tryExec("ROLLBACK");
  } catch (const std::exception& e) {
    logError(formatString("Unfinished file changes kept in %s: %s", journal.c_str(), e.what()));
    result.keepAllSetAside = true;
  }
  return result;
}
