// Label texts and label lists.
#include "content/labels.h"

#include <gtest/gtest.h>

using namespace trellis::content;

namespace {

using L = LabelList;

// Checks the pure text rules for labels and label lists, with no database behind them. A label is
// split at slashes, and its root, the part up to the first slash, decides whether it is a folder
// label. The list functions build on that split; several change the list they are given, and the
// order of the results is part of what is compared.
TEST(Labels, PartsOfALabel) {
  EXPECT_EQ(labelRootPrefix("Folder/Work/2013"), "Folder/");
  EXPECT_EQ(labelRootPrefix("Tag"), "Tag");
  EXPECT_EQ(labelWithoutRoot("Folder/Work/2013"), "Work/2013");
  EXPECT_EQ(labelWithoutRoot("Tag"), "Tag");
  EXPECT_TRUE(isFolderLabel("Folder/A"));
  EXPECT_TRUE(isFolderLabel("Folder/"));
  EXPECT_FALSE(isFolderLabel("FolderX/a"));
  EXPECT_FALSE(isFolderLabel("folder/a"));
  EXPECT_FALSE(isFolderLabel("Folder"));
}

TEST(Labels, Ancestors) {
  // The walk starts with the label itself and stops before the bare root, so Folder alone has no
  // entry at all.
  EXPECT_EQ(labelAncestors("Folder/A/B"), (L{"Folder/A/B", "Folder/A"}));
  EXPECT_EQ(labelAncestors("Tag/x"), (L{"Tag/x"}));
  EXPECT_EQ(labelAncestors("Folder"), L{});
  EXPECT_EQ(labelAncestors("x/"), (L{"x/"}));

  L labels{"Tag/a/b", "Folder/A/B", "Tag/a/b"};
  expandLabelAncestors(labels);
  // New ancestors go to the end, each once, while the repeated Tag/a/b is left as it was.
  EXPECT_EQ(labels, (L{"Tag/a/b", "Folder/A/B", "Tag/a/b", "Tag/a", "Folder/A"}));
}

TEST(Labels, AtOrBelowAndRebase) {
  EXPECT_TRUE(isLabelAtOrBelow("Folder/A", "Folder/A"));
  EXPECT_TRUE(isLabelAtOrBelow("Folder/A", "Folder/A/B"));
  // A common beginning is not enough; the next character must be a slash.
  EXPECT_FALSE(isLabelAtOrBelow("Folder/A", "Folder/AB"));
  EXPECT_EQ(rebaseLabel("Tag/a/x", "Tag/a", "Tag/b"), "Tag/b/x");
  EXPECT_EQ(rebaseLabel("Tag/ab", "Tag/a", "Tag/b"), "Tag/ab");
  EXPECT_EQ(labelsNotAtOrBelow({"Tag/a", "Tag/a/b", "Tag/ab"}, "Tag/a"), (L{"Tag/ab"}));
  // The labels at or below Folder/Work are rewritten in place. Their new position has an ancestor
  // the list lacks, Folder/Old, which is appended.
  EXPECT_EQ(rebaseLabels({"Folder/Work", "Folder/Work/2013", "Tag/x", "Folder/Other"},
                         "Folder/Work", "Folder/Old/Work"),
            (L{"Folder/Old/Work", "Folder/Old/Work/2013", "Tag/x", "Folder/Old"}));
}

TEST(Labels, EffectiveFolder) {
  struct Case {
    L labels;
    const char* folder;
  } cases[] = {
      {{}, "Folder/Inbox"},
      {{"Folder/A", "Folder/B"}, "Folder/A"},
      {{"Folder/A", "Tag/x", "Folder/A/B"}, "Folder/A/B"},
      {{"Folder/A/B", "Folder/A"}, "Folder/A/B"},
      {{"Tag/x"}, "Folder/Inbox"},
      {{"FolderX/a", "folder/a"}, "Folder/Inbox"},
  };
  // The first folder label counts unless the list holds one below it: Folder/A gives way to
  // Folder/A/B, but not to Folder/B.
  for (const Case& c : cases) EXPECT_EQ(folderLabelOf(c.labels), c.folder);

  L labels{"Tag/x"};
  ensureFolderLabel(labels);
  EXPECT_EQ(labels, (L{"Tag/x", "Folder/Inbox"}));
  ensureFolderLabel(labels);
  EXPECT_EQ(labels.size(), 2u);
}

TEST(Labels, ListOperations) {
  L labels{"xy/z", "x", "Tag/a", "x"};
  // The prefix is plain text, so x removes xy/z too.
  removeLabelsWithPrefix(labels, "x");
  EXPECT_EQ(labels, (L{"Tag/a"}));

  labels = {"a", "b", "a"};
  EXPECT_TRUE(eraseAllEqual(labels, "a"));
  EXPECT_EQ(labels, (L{"b"}));
  EXPECT_FALSE(eraseAllEqual(labels, "a"));

  struct Case {
    L in, out;
  } selections[] = {
      {{"Folder/A", "Folder/A/B", "Tag/x"}, {"Folder/A/B", "Tag/x"}},
      {{"A", "A/B"}, {"A", "A/B"}},  // a one-component label is never an ancestor
      {{"T/a", "T/a"}, {"T/a", "T/a"}},
  };
  for (Case& c : selections) {
    // Works in place and drops labels that have another one below them. Equal labels are not below
    // each other, so both copies of T/a stay.
    selectedLabels(c.in);
    EXPECT_EQ(c.in, c.out);
  }

  L destination{"a"};
  // The second b is skipped because the first is already in the destination by then.
  appendMissingLabels(destination, {"b", "a", "b", "c"});
  EXPECT_EQ(destination, (L{"a", "b", "c"}));
}

}  // namespace
