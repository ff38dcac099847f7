// Label texts and label lists.
//
// A label is a "/"-separated text compared byte for byte ("folder/A" is not a
// folder label). Its first component with the "/" is its root prefix and acts
// as its kind; "Folder/" is the kind of folder labels, which place a file in
// exactly one folder ("Folder/Inbox" when it has none). A file's label list
// holds every ancestor of each label down to, but not including, the first
// component alone. All functions here are pure.
#pragma once

#include <string>
#include <vector>

namespace trellis::content {

using LabelList = std::vector<std::string>;

constexpr const char kFolderRootPrefix[] = "Folder/";
// The folder of a file that has no folder label, and where the files of a
// deleted folder go.
constexpr const char kInboxLabel[] = "Folder/Inbox";
constexpr const char kTrashLabel[] = "Folder/Trash";

// The text up to and including the first "/"; the whole label when it has
// none ("Folder/Work/2013" gives "Folder/").
std::string labelRootPrefix(const std::string& label);
// The text after the first "/"; the whole label when it has none.
std::string labelWithoutRoot(const std::string& label);
// Whether the root prefix is exactly "Folder/".
bool isFolderLabel(const std::string& label);

// The label followed by each shorter prefix ending just before a "/",
// longest first, while the prefix still holds a "/": "Folder/A/B" gives
// {"Folder/A/B", "Folder/A"}; "Tag" gives {}.
LabelList labelAncestors(const std::string& label);
// Appends every ancestor of every entry (also of entries appended on the way)
// that the list does not hold yet; existing entries and duplicates stay.
void expandLabelAncestors(LabelList& labels);

// The label equals the base or begins with base + "/".
bool isLabelAtOrBelow(const std::string& base, const std::string& label);

// The effective folder: the first folder label of the list, replaced by a
// later one only when that lies at or below it; "Folder/Inbox" when the list
// holds none.
std::string folderLabelOf(const LabelList& labels);
// Appends "Folder/Inbox" when the list holds no folder label.
void ensureFolderLabel(LabelList& labels);

// Removes every entry that begins with the prefix text.
void removeLabelsWithPrefix(LabelList& labels, const std::string& prefix);
// Removes every entry equal to the value; true when one was removed.
bool eraseAllEqual(LabelList& labels, const std::string& value);
// Drops every entry that is a proper ancestor of another entry; the rest keep
// their order, duplicates included.
void selectedLabels(LabelList& labels);
bool containsLabel(const LabelList& labels, const std::string& value);
// Appends, in source order, each source label the destination does not hold
// yet (a label repeated in the source is appended once).
void appendMissingLabels(LabelList& destination, const LabelList& source);

// For a label at or below `from`: `to` followed by the rest of the label;
// any other label unchanged.
std::string rebaseLabel(const std::string& label, const std::string& from, const std::string& to);
// The entries not at or below the base, in order.
LabelList labelsNotAtOrBelow(const LabelList& labels, const std::string& base);
// A new list: entries at or below `from` rebased onto `to`, other entries of
// from's kind dropped, the rest kept in order; then the missing ancestors.
LabelList rebaseLabels(const LabelList& labels, const std::string& from, const std::string& to);

}  // namespace trellis::content
