/*
 * Splits the journal at its line feeds and files each parsed line under the section opened by the
 * latest begin line. parseJournal runs the loop and counts what addLine refuses; since a line
 * carries no transaction number, its position alone decides where it belongs.
 */
#include "content/journal_parser.h"

#include <string_view>

namespace trellis::content {

namespace {

bool addLine(const std::string& directory, std::string_view text, ParsedJournal& journal) {
  JournalLine line;
  if (!parseJournalLine(directory, text, line)) return false;
  if (line.kind == JournalLine::Kind::Begin) {
    journal.sections.emplace_back();
    return true;
  }
  if (journal.sections.empty()) return false;
  JournalSection& section = journal.sections.back();
  switch (line.kind) {
    case JournalLine::Kind::Commit:
      section.committing = true;
      break;
    case JournalLine::Kind::RolledBack:
      section.rolledBack = true;
      break;
    case JournalLine::Kind::Before:
      section.before.emplace(line.fileId, line.facts);  // the first one counts
      break;
    case JournalLine::Kind::After:
      // Repeated after lines of one file are all kept, so decideJournalSection weighs each by
      // itself.
      section.after.emplace_back(line.fileId, line.facts);
      break;
    case JournalLine::Kind::Change:
      section.changes.push_back(std::move(line.change));
      break;
    case JournalLine::Kind::Begin:
      break;
  }
  return true;
}

}  // namespace

ParsedJournal parseJournal(const std::string& directory, const std::string& text) {
  ParsedJournal journal;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    // For "begin\ncom" the loop handles "begin" and stops here, leaving one section that is not
    // committing.
    if (end == std::string::npos) break;  // the rest was cut off mid-line
    const std::string_view line(text.data() + start, end - start);
    if (!addLine(directory, line, journal)) ++journal.malformed;
    start = end + 1;
  }
  return journal;
}

}  // namespace trellis::content
