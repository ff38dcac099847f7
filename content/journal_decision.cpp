/*
 * Compares the facts a section recorded for its files with what their rows hold now, and turns the
 * matches into one verdict. decideJournalSection checks the marks first, so rows are read through
 * readRowFacts only for a section with a commit mark and no rolled-back mark.
 */
#include "content/journal_decision.h"

#include "foundation/log.h"
#include "foundation/strings.h"

using trellis::foundation::formatString;
using trellis::foundation::logError;

namespace trellis::content {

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

JournalOutcome decideJournalSection(Database* db, const JournalSection& section) {
  if (section.rolledBack || !section.committing) return JournalOutcome::RolledBack;
  int committed = 0;
  int rolledBack = 0;
  for (const auto& [id, after] : section.after) {
    const auto before = section.before.find(id);
    // A file without a before line, or with equal facts on both sides, cannot tell the two
    // outcomes apart, so it is passed over without a query.
    if (before == section.before.end() || before->second == after) continue;
    const RowFacts now = db != nullptr ? readRowFacts(*db, id) : RowFacts();
    // A row matching neither side casts no vote; a section without votes ends as RolledBack.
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
  return committed > 0 && rolledBack == 0 ? JournalOutcome::Committed : JournalOutcome::RolledBack;
}

}  // namespace trellis::content
