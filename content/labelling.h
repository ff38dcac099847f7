// Labelling files inside a writing operation: the step that every label
// operation of the content store (labelling and label administration) uses to
// give one file its new label list.
#pragma once

#include <string>
#include <vector>

#include "content/write_transaction.h"

namespace trellis::content {

// Writes `labels` (unchanged: no ancestors added, duplicates kept) as the
// file's label list. When the file is Local and its effective folder maps to
// another directory, its copy first moves onto a free name there (the move
// is recorded in the transaction; path and localmtime follow it). A copy
// that cannot be moved stays where it is, keeps its path, and the labels are
// written all the same (one Error line). Stamps nothing.
void setFileLabelsInDb(WriteTransaction& transaction, const std::string& id,
                       const std::vector<std::string>& labels);

}  // namespace trellis::content
