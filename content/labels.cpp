#include "content/labels.h"

#include <algorithm>

namespace trellis::content {

namespace {}  // namespace

std::string labelRootPrefix(const std::string& label) {
  const size_t slash = label.find('/');
  return slash == std::string::npos ? label : label.substr(0, slash + 1);
}

std::string labelWithoutRoot(const std::string& label) {
  const size_t slash = label.find('/');
  return slash == std::string::npos ? label : label.substr(slash + 1);
}

bool isFolderLabel(const std::string& label) { return labelRootPrefix(label) == kFolderRootPrefix; }

LabelList labelAncestors(const std::string& label) {
  LabelList result;
  std::string working = label;
  for (size_t slash; (slash = working.rfind('/')) != std::string::npos;) {
    result.push_back(working);
    working.resize(slash);
  }
  return result;
}

void expandLabelAncestors(LabelList& labels) {
  for (size_t i = 0; i < labels.size(); ++i) {
    for (const std::string& ancestor : labelAncestors(labels[i])) {
      if (!containsLabel(labels, ancestor)) labels.push_back(ancestor);
    }
  }
}

bool isLabelAtOrBelow(const std::string& base, const std::string& label) {
  if (label.compare(0, base.size(), base) != 0) return false;
  return label.size() == base.size() || label[base.size()] == '/';
}

std::string folderLabelOf(const LabelList& labels) {
  std::string choice;
  for (const std::string& label : labels) {
    if (!isFolderLabel(label)) continue;
    if (choice.empty() || isLabelAtOrBelow(choice, label)) choice = label;
  }
  return choice.empty() ? std::string(kInboxLabel) : choice;
}

void ensureFolderLabel(LabelList& labels) {
  if (std::none_of(labels.begin(), labels.end(), isFolderLabel)) labels.push_back(kInboxLabel);
}

void removeLabelsWithPrefix(LabelList& labels, const std::string& prefix) {
  labels.erase(std::remove_if(labels.begin(), labels.end(),
                              [&](const std::string& label) {
                                return label.compare(0, prefix.size(), prefix) == 0;
                              }),
               labels.end());
}

bool eraseAllEqual(LabelList& labels, const std::string& value) {
  const size_t before = labels.size();
  labels.erase(std::remove(labels.begin(), labels.end(), value), labels.end());
  return labels.size() != before;
}

void selectedLabels(LabelList& labels) {
  LabelList kept;
  for (const std::string& label : labels) {
    const bool properAncestor =
        std::any_of(labels.begin(), labels.end(), [&](const std::string& other) {
          if (other == label) return false;
          const LabelList ancestors = labelAncestors(other);
          return containsLabel(ancestors, label);
        });
    if (!properAncestor) kept.push_back(label);
  }
  labels = std::move(kept);
}

bool containsLabel(const LabelList& labels, const std::string& value) {
  return std::find(labels.begin(), labels.end(), value) != labels.end();
}

void appendMissingLabels(LabelList& destination, const LabelList& source) {
  for (const std::string& label : source) {
    if (!containsLabel(destination, label)) destination.push_back(label);
  }
}

std::string rebaseLabel(const std::string& label, const std::string& from, const std::string& to) {
  if (!isLabelAtOrBelow(from, label)) return label;
  return to + label.substr(from.size());
}

LabelList labelsNotAtOrBelow(const LabelList& labels, const std::string& base) {
  LabelList result;
  for (const std::string& label : labels) {
    if (!isLabelAtOrBelow(base, label)) result.push_back(label);
  }
  return result;
}

LabelList rebaseLabels(const LabelList& labels, const std::string& from, const std::string& to) {
  const std::string kind = labelRootPrefix(from);
  LabelList result;
  for (const std::string& label : labels) {
    if (isLabelAtOrBelow(from, label)) {
      result.push_back(rebaseLabel(label, from, to));
    } else if (label.compare(0, kind.size(), kind) != 0) {
      result.push_back(label);
    }
  }
  expandLabelAncestors(result);
  return result;
}

}  // namespace trellis::content
