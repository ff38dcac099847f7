// Candidate file names and their confinement to one component.
#include "content/file_names.h"

#include <gtest/gtest.h>

using namespace trellis::content;

namespace {

// The third constructor argument is held at 1000000, the number unnamed candidates start from, so
// their names can be compared exactly. Each next() moves the one sequence on, so index 0 is the
// plain name and index n, for a named file, carries number n.
std::vector<std::string> firstCandidates(const std::string& name, const std::string& extension,
                                         int count) {
  FileNameCandidates candidates(name, extension, 1000000);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(candidates.next());
  return result;
}

TEST(FileNames, PartsAndForms) {
  EXPECT_EQ(extensionOf("archive.tar.gz"), "gz");
  EXPECT_EQ(stemOf("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(extensionOf("notes"), "");
  EXPECT_EQ(stemOf("notes"), "notes");
  // Numbering always writes the dot, so a name without an extension gains one: "notes" becomes
  // "notes - 1.".
  EXPECT_EQ(numberedFileName("notes", 1), "notes - 1.");
  EXPECT_EQ(numberedFileName("archive.tar.gz", 1), "archive.tar - 1.gz");
  EXPECT_EQ(unnamedFileName(1000, "jpg"), "unnamed.1000.jpg");
}

// The separate extension counts only when the name is empty: "report.pdf" with "png" stays a pdf.
// Unnamed candidates raise their own number and take no " - n" suffix.
TEST(FileNames, CandidatesInOrder) {
  struct Case {
    const char* name;
    const char* extension;
    std::vector<std::string> expected;
  } cases[] = {
      {"report.pdf", "", {"report.pdf", "report - 1.pdf", "report - 2.pdf"}},
      {"report.pdf", "png", {"report.pdf", "report - 1.pdf", "report - 2.pdf"}},
      {"notes", "", {"notes", "notes - 1.", "notes - 2."}},
      {"archive.tar.gz", "", {"archive.tar.gz", "archive.tar - 1.gz", "archive.tar - 2.gz"}},
      {"", "jpg", {"unnamed.1000000.jpg", "unnamed.1000001.jpg", "unnamed.1000002.jpg"}},
      {"", "", {"unnamed.1000000.", "unnamed.1000001.", "unnamed.1000002."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstCandidates(c.name, c.extension, 3), c.expected) << c.name;
  }
}

// Names and extensions from hosts and peers never leave the directory, and
// never name the store's own files.
TEST(FileNames, HostileNamesBecomeOneHarmlessComponent) {
  // The fields are std::string because one name holds a NUL, at which a const char* would end.
  // Separators become underscores before the name is split at its last dot: "../x" turns into
  // ".._x", with stem "." and extension "_x", hence ". - 1._x".
  struct Case {
    std::string name;
    std::string extension;
    std::vector<std::string> expected;
  } cases[] = {
      {"../x", "", {".._x", ". - 1._x"}},
      {"a/b", "", {"a_b", "a_b - 1."}},
      {"a\\b.txt", "", {"a_b.txt", "a_b - 1.txt"}},
      {"..", "", {"unnamed.1000000.", "unnamed.1000001."}},
      {".", "txt", {"unnamed.1000000.txt", "unnamed.1000001.txt"}},
      {"Folder/../../x", "", {"Folder_.._.._x", "Folder_.._. - 1._x"}},
      {".trellis", "", {"unnamed.1000000.trellis", "unnamed.1000001.trellis"}},
      {".trellis-journal",
       "",
       {"unnamed.1000000.trellis-journal", "unnamed.1000001.trellis-journal"}},
      {"", "../x", {"unnamed.1000000..._x", "unnamed.1000001..._x"}},
      {"", "a/b", {"unnamed.1000000.a_b", "unnamed.1000001.a_b"}},
      {std::string("a\0b", 3), "", {"a_b", "a_b - 1."}},
  };
  for (const Case& c : cases) {
    const auto got = firstCandidates(c.name, c.extension, 2);
    EXPECT_EQ(got, c.expected) << c.name;
    for (const std::string& component : got) {
      // The explicit length 3 keeps the NUL in the searched set; without it the set would end
      // after the backslash.
      EXPECT_EQ(component.find_first_of(std::string("/\\\0", 3)), std::string::npos);
      EXPECT_FALSE(isReservedFileName(component));
    }
  }
}

TEST(FileNames, LongNamesAreCutKeepingNumberAndExtension) {
  const std::string stem(300, 's');
  // The limit is 255 bytes, and only the stem gives way: 251 + 4 for ".txt", 247 + 8 for " -
  // 1.txt", 246 + 9 for " - 11.txt".
  auto got = firstCandidates(stem + ".txt", "", 12);
  EXPECT_EQ(got[0], std::string(251, 's') + ".txt");
  EXPECT_EQ(got[1], std::string(247, 's') + " - 1.txt");
  EXPECT_EQ(got[11], std::string(246, 's') + " - 11.txt");
  for (const std::string& component : got) EXPECT_EQ(component.size(), kMaxFileNameBytes);

  // An extension that alone does not fit is cut itself; the number stays.
  const std::string extension(400, 'e');
  got = firstCandidates("a." + extension, "", 3);
  // The stem "a" is gone altogether here, as the oversized extension leaves it no room.
  EXPECT_EQ(got[1].substr(0, 6), " - 1.e");
  EXPECT_NE(got[1], got[2]);
  for (const std::string& component : got) EXPECT_LE(component.size(), kMaxFileNameBytes);

  got = firstCandidates("", extension, 2);
  EXPECT_EQ(got[0].size(), kMaxFileNameBytes);
  // These 16 bytes leave 239 for the extension.
  EXPECT_EQ(got[0].substr(0, 16), "unnamed.1000000.");

  // A cut never splits a UTF-8 sequence.
  std::string umlauts;
  // 200 two-byte characters make 400 bytes. The limit of 255 falls inside the 128th character, so
  // the cut drops back to 254.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  got = firstCandidates(umlauts, "", 1);
  EXPECT_EQ(got[0].size(), 254u);
  EXPECT_EQ(cutUtf8("a\xC3\xA4", 2), "a");
}

}  // namespace
