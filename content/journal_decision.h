// Deciding after a crash whether a transaction of the change journal
// (change_journal.h) committed, from the rows it wrote.
//
// Without a commit mark, or with a rolled-back mark, COMMIT never took
// effect. Otherwise the rows decide, once: each file whose before and after
// facts differ votes "committed" when its row now shows the after facts and
// "rolled back" when it shows the before facts. The transaction counts as
// committed on committed votes alone; anything else is undone, because
// undoing never deletes a file, while keeping the changes of a transaction
// that rolled back would lose the copies it had set aside. The database
// format is untouched: the decision reads only the rows the transaction
// wrote anyway.
#pragma once

#include <string>

#include "content/database.h"
#include "content/journal_lines.h"
#include "content/journal_parser.h"

namespace trellis::content {

// The facts of the file's row on an open connection. Throws DatabaseError.
RowFacts readRowFacts(Database& db, const std::string& fileId);

enum class JournalOutcome { Committed, RolledBack };

// Decides one section; `db` is null when there is no database (every row
// then reads as absent). Logs an Error line when the rows disagree. Throws
// DatabaseError.
JournalOutcome decideJournalSection(Database* db, const JournalSection& section);

}  // namespace trellis::content
