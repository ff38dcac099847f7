// The change journal's line codec: every record comes back as written, paths
// below the database directory are written relative to it, and lines no
// transaction writes are refused.

#include "content/journal_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trellis::foundation;

using namespace trellis::content;

namespace {

// Paths below this directory are written as "@" and the remainder, other paths as "=" and the full
// path.
const std::string kDirectory = "/data/db";

// Lines are built with their newline but parsed without it, so it is checked and then stripped.
// The expectations do not stop the test: after a failed parse the caller still gets a result, and
// its own checks run on that. Passing another directory reads the line as if the database had been
// moved.
JournalLine parsed(const std::string& line, const std::string& directory = kDirectory) {
  EXPECT_EQ(line.back(), '\n') << line;
  JournalLine result;
  EXPECT_TRUE(
      parseJournalLine(directory, std::string_view(line).substr(0, line.size() - 1), result))
      << line;
  return result;
}

TEST(JournalLines, EveryRecordComesBackAsWritten) {
  EXPECT_EQ(journalBeginLine(), "begin\n");
  EXPECT_EQ(parsed(journalBeginLine()).kind, JournalLine::Kind::Begin);
  EXPECT_EQ(parsed(journalCommitLine()).kind, JournalLine::Kind::Commit);
  EXPECT_EQ(parsed(journalRolledBackLine()).kind, JournalLine::Kind::RolledBack);

  // This mixes the field separator, the escape character, control bytes, the markers "=", "@" and
  // "-", and a non-ASCII character, so a codec that leaves one of them ambiguous fails the round
  // trip.
  const std::string awkward = std::string("a b%c\t\n\x7F\x01=@-\xC3\xA9");
  // Default facts are written as a bare "-". The third case, with -1 and an empty path, must not
  // come back equal to them.
  for (const RowFacts& facts :
       {RowFacts{}, RowFacts{true, 3, "dir/" + awkward}, RowFacts{true, -1, ""}}) {
    const JournalLine before = parsed(journalBeforeLine(awkward, facts));
    EXPECT_EQ(before.kind, JournalLine::Kind::Before);
    EXPECT_EQ(before.fileId, awkward);
    EXPECT_EQ(before.facts, facts);
    const JournalLine after = parsed(journalAfterLine("id", facts));
    EXPECT_EQ(after.kind, JournalLine::Kind::After);
    EXPECT_EQ(after.facts, facts);
  }
  // Escaping the space as %20 and the percent sign as %25 lets a line be split at its spaces.
  EXPECT_EQ(journalBeforeLine("f 1", RowFacts{true, 2, "x%"}), "before =f%201 2 =x%25\n");
  EXPECT_EQ(journalAfterLine("f", RowFacts{}), "after =f -\n");

  // The first identity number is the largest unsigned 64-bit value, which a signed parse could not
  // hold.
  FileChange change{FileChangeKind::SetAside, "id", "/home/user/" + awkward,
                    kDirectory + "/in coming/x", FileIdentity{18446744073709551615ull, 7}};
  const std::string line = journalChangeLine(kDirectory, change);
  // "aside =id " is 10 characters, the number 20 and the space 1, which makes 31.
  EXPECT_EQ(line.substr(0, 31), "aside =id 18446744073709551615 ");
  EXPECT_NE(line.find(" @in%20coming/x\n"), std::string::npos) << line;
  // The relative form follows the directory wherever it is found next time.
  const JournalLine moved = parsed(line, "/elsewhere");
  EXPECT_EQ(moved.kind, JournalLine::Kind::Change);
  EXPECT_EQ(moved.change.kind, FileChangeKind::SetAside);
  EXPECT_EQ(moved.change.fileId, "id");
  // The source lay outside the directory and was written in full, so reading under "/elsewhere"
  // leaves it alone, while the destination is rebuilt below the new directory.
  EXPECT_EQ(moved.change.from, change.from);
  EXPECT_EQ(moved.change.to, "/elsewhere/in coming/x");
  EXPECT_TRUE(moved.change.identity == change.identity);
  change.kind = FileChangeKind::Move;
  change.from = kDirectory + "/a";
  EXPECT_EQ(journalChangeLine(kDirectory, change).substr(0, 5), "move ");
  EXPECT_EQ(parsed(journalChangeLine(kDirectory, change)).change.from, change.from);
}

TEST(JournalLines, RefusesLinesNoTransactionWrites) {
  // The entries cover text or spaces after a keyword, missing, surplus or unmarked fields, broken
  // escapes and negative identities. For changes, an empty relative path, a destination outside
  // the directory and a doubled space are refused too.
  const std::vector<std::string> lines = {"",
                                          "begin x",
                                          "commit ",
                                          " begin",
                                          "rolled-back  ",
                                          "unknown",
                                          "begin\r",
                                          "before =a",
                                          "before a -",
                                          "before =a 1",
                                          "before =a x =p",
                                          "before =a 1 =p extra",
                                          "before =a 1 =p%2",
                                          "before =a 1 =p%G0",
                                          "after =a - -",
                                          "move =a 1 2 @x",
                                          "move =a 1 2 @x =/outside",
                                          "move =a -1 2 @x @y",
                                          "aside =a 1 2 @x @",
                                          "move =a 1 2 x @y",
                                          "move =a 1 2 @x @y extra",
                                          "move =a 1 2 @x  @y"};
  for (const std::string& line : lines) {
    JournalLine result;
    EXPECT_FALSE(parseJournalLine(kDirectory, line, result)) << '"' << line << '"';
  }
  JournalLine result;
  // The counterpart to the refused "=/outside" destination: a source may be a full path, a
  // destination may not.
  EXPECT_TRUE(parseJournalLine(kDirectory, "move =a 1 2 =/outside @y", result));  // from anywhere
}

}  // namespace
