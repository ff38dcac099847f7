// Reading a change journal (change_journal.h) back into the sections of the
// transactions it holds, line by line (journal_lines.h).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "content/journal_lines.h"

namespace trellis::content {

// What the journal holds of one transaction.
struct JournalSection {
  std::vector<FileChange> changes;                      // oldest first
  std::map<std::string, RowFacts> before;               // the first line of a file counts
  std::vector<std::pair<std::string, RowFacts>> after;  // as written
  bool committing = false;                              // the commit mark is there
  bool rolledBack = false;                              // the rolled-back mark is there
};

struct ParsedJournal {
  std::vector<JournalSection> sections;  // oldest first
  size_t malformed = 0;                  // lines that are none of the journal's, or before a begin
};

// Parses the journal's text; the part after the last line feed was cut off
// mid-line and is ignored, each malformed line counted and skipped.
ParsedJournal parseJournal(const std::string& databaseDirectory, const std::string& text);

}  // namespace trellis::content
