#include "tools/host/commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "tools/host/demo.h"
#include "tools/host/records.h"
#include "tools/host/run.h"
#include "tools/host/tables.h"

namespace fs = std::filesystem;

namespace trellishost {

namespace {

// Full ids of the files the arguments from `first` on name.
std::vector<std::string> resolveIds(const std::vector<std::string>& arguments, size_t first = 0) {
  std::vector<std::string> ids;
  for (size_t i = first; i < arguments.size(); ++i) ids.push_back(resolveId(arguments[i]));
  return ids;
}

// --- Adding and labelling

int cmdAdd(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty() || a.size() > 3) return fail("usage: add PATH [NAME [EXTENSION]]");
  const std::string name = a.size() > 1 ? a[1] : fs::path(a[0]).filename().string();
  const std::string extension = a.size() > 2 ? a[2] : "";
  const std::string id = takeString(trellis_addFile(a[0].c_str(), name.c_str(), extension.c_str()));
  if (id.empty()) return fail("could not add " + a[0]);
  printFiles({fileInfo(id)}, accountDirectory(options));
  std::cout << "  id " << id << "\n";
  return 0;
}

int cmdAddMany(const Options& options) {
  const auto& paths = options.arguments;
  if (paths.empty()) return fail("usage: add-many PATH...");
  std::vector<std::string> names, extensions;
  for (const std::string& path : paths) {
    names.push_back(fs::path(path).filename().string());
    extensions.push_back("");
  }
  TextPointers p(paths), n(names), e(extensions);
  const auto added = takeFileInfoArray(
      trellis_addFiles(p.count(), p.data(), n.count(), n.data(), e.count(), e.data()));
  printFiles(added, accountDirectory(options));
  return added.size() == paths.size() ? 0 : fail("some files could not be added");
}

int cmdLabel(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty()) return fail("usage: label ID LABEL...");
  const std::string id = resolveId(a[0]);
  const std::vector<std::string> labels(a.begin() + 1, a.end());
  TextPointers l(labels);
  trellis_setLabels(id.c_str(), l.count(), l.data());
  printLabels("labels of " + shortId(id), labelsOf(id));
  return 0;
}

int changeTag(const Options& options, bool add) {
  const auto& a = options.arguments;
  if (a.size() < 2) return fail(std::string("usage: ") + (add ? "tag" : "untag") + " LABEL ID...");
  const std::vector<std::string> ids = resolveIds(a, 1);
  TextPointers i(ids);
  if (add) {
    trellis_addLabel(i.count(), i.data(), a[0].c_str());
  } else {
    trellis_removeLabel(i.count(), i.data(), a[0].c_str());
  }
  printFiles(fileInfos(ids), accountDirectory(options));
  return 0;
}

int cmdTag(const Options& options) { return changeTag(options, true); }
int cmdUntag(const Options& options) { return changeTag(options, false); }

// --- Queries

int cmdList(const Options& options) {
  std::vector<std::string> a = options.arguments;
  int32_t maxCount = -1;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--max") {
      maxCount = static_cast<int32_t>(std::atoi(a[i + 1].c_str()));
      a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (a.empty() || a.size() > 2) return fail("usage: list LABEL [QUERY] [--max N]");
  const std::string query = a.size() > 1 ? a[1] : "";
  printFiles(listFiles(a[0], query, maxCount), accountDirectory(options));
  return 0;
}

int cmdShow(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: show ID");
  printFileRecord(resolveId(options.arguments[0]));
  return 0;
}

int cmdLabels(const Options& options) {
  if (options.arguments.empty()) {
    printAllLabels();
    return 0;
  }
  const std::vector<std::string> ids = resolveIds(options.arguments);
  TextPointers i(ids);
  printLabels("most specific labels",
              takeStringArray(trellis_getSelectedLabelsFor(i.count(), i.data())));
  return 0;
}

int cmdSize(const Options&) {
  std::cout << "  overall size: " << trellis_getOverallSize() << " bytes\n";
  return 0;
}

// --- Storage

int cmdShrink(const Options& options) {
  if (!options.arguments.empty()) return fail("usage: shrink");
  const int64_t before = trellis_getOverallSize();
  printSizeChange("files expired or unloaded", trellis_shrink(), before);
  return 0;
}

int cmdUnshrink(const Options& options) {
  if (!options.arguments.empty()) return fail("usage: unshrink");
  const int64_t before = trellis_getOverallSize();
  if (!trellis_unshrink()) return fail("unshrink failed");
  printSizeChange(before);
  return 0;
}

int cmdExpire(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: expire LABEL");
  const int64_t before = trellis_getOverallSize();
  if (!trellis_shrinkLabel(options.arguments[0].c_str())) return fail("expiring failed");
  printSizeChange(before);
  return 0;
}

int cmdUnload(const Options& options) {
  if (options.arguments.empty()) return fail("usage: unload ID...");
  const std::vector<std::string> ids = resolveIds(options.arguments);
  TextPointers i(ids);
  const int64_t before = trellis_getOverallSize();
  trellis_forceUnload(i.count(), i.data());
  printFiles(fileInfos(ids), accountDirectory(options));
  printSizeChange(before);
  return 0;
}

int cmdCheck(const Options& options) {
  std::vector<std::string> paths;
  for (const std::string& path : options.arguments) {
    paths.push_back(fs::absolute(path).lexically_normal().string());
  }
  TextPointers p(paths);
  const int64_t before = trellis_getOverallSize();
  printSizeChange("changes found", trellis_checkIfExternallyModified(p.count(), p.data()), before);
  return 0;
}

// --- Label administration and editing

int cmdCreateLabel(const Options& options) {
  if (options.arguments.empty()) return fail("usage: create-label LABEL...");
  TextPointers l(options.arguments);
  trellis_createLabels(l.count(), l.data());
  printAllLabels();
  return 0;
}

int cmdDeleteLabel(const Options& options) {
  if (options.arguments.size() != 1) return fail("usage: delete-label LABEL");
  trellis_deleteLabel(options.arguments[0].c_str());
  printAllLabels();
  return 0;
}

int moveLabel(const Options& options, bool rename) {
  if (options.arguments.size() != 2) {
    return fail(rename ? "usage: rename-label LABEL NEW-NAME" : "usage: move-label FROM TO");
  }
  const char* label = options.arguments[0].c_str();
  const char* target = options.arguments[1].c_str();
  if (rename) {
    trellis_renameLabel(label, target);
  } else {
    trellis_moveLabel(label, target);
  }
  printAllLabels();
  return 0;
}

int cmdMoveLabel(const Options& options) { return moveLabel(options, false); }
int cmdRenameLabel(const Options& options) { return moveLabel(options, true); }

int cmdRename(const Options& options) {
  const auto& a = options.arguments;
  if (a.size() < 2 || a.size() > 3) return fail("usage: rename ID NEW-NAME [EXT]");
  const std::string id = resolveId(a[0]);
  const std::string extension = a.size() > 2 ? a[2] : "";
  trellis_renameFile(id.c_str(), a[1].c_str(), extension.c_str());
  printFiles({fileInfo(id)}, accountDirectory(options));
  return 0;
}

int cmdRedate(const Options& options) {
  const auto& a = options.arguments;
  int64_t ftime = 0;
  if (a.size() < 2 || !parseDate(a[0], ftime)) return fail("usage: redate DATE ID...");
  const std::vector<std::string> ids = resolveIds(a, 1);
  TextPointers i(ids);
  trellis_redateFiles(i.count(), i.data(), ftime);
  printFiles(fileInfos(ids), accountDirectory(options));
  return 0;
}

using Setup = Command::Setup;

// In the order the usage lists them.
const Command kCommands[] = {
    {"add", "add PATH [NAME [EXT]]", "add one file (it moves into the inbox)", cmdAdd},
    {"add-many", "add-many PATH...", "add several files in one step", cmdAddMany},
    {"label", "label ID LABEL...", "replace a file's labels", cmdLabel},
    {"tag", "tag LABEL ID...", "add a label to files", cmdTag},
    {"untag", "untag LABEL ID...", "remove a label's kind from files", cmdUntag},
    {"list", "list LABEL [QUERY] [--max N]", "files carrying LABEL, newest first", cmdList},
    {"show", "show ID", "a file's record and labels", cmdShow},
    {"labels", "labels [ID...]", "all labels, or the most specific labels of files", cmdLabels},
    {"size", "size", "bytes held in the content folder", cmdSize},
    {"shrink", "shrink", "apply the age rules and the quota", cmdShrink},
    {"unshrink", "unshrink", "want small files again, then apply the quota", cmdUnshrink},
    {"expire", "expire LABEL", "expire every file of LABEL (\"\" for all) now", cmdExpire},
    {"unload", "unload ID...", "unload files (their copies are deleted)", cmdUnload},
    {"check", "check [PATH...]",
     "record changes made to copies outside the\n"
     "library (all files when no path is given)",
     cmdCheck},
    {"create-label", "create-label LABEL...", "create labels (and their ancestors)",
     cmdCreateLabel},
    {"delete-label", "delete-label LABEL",
     "delete a label and those below it; files of\n"
     "a deleted folder go to Folder/Trash",
     cmdDeleteLabel},
    {"move-label", "move-label FROM TO", "move a label with everything below it", cmdMoveLabel},
    {"rename-label", "rename-label LABEL NAME", "replace a label's last component", cmdRenameLabel},
    {"rename", "rename ID NAME [EXT]", "rename a file (its copy too)", cmdRename},
    {"redate", "redate DATE ID...",
     "set files' date (YYYY-MM-DD[ HH:MM:SS] UTC,\n"
     "or milliseconds since 1970)",
     cmdRedate},
    {"demo", "demo [DIR]", "walk through a session on a fresh root", runDemo, Setup::kNone},
    {"run", "run [OPTIONS]",
     "a session driven by commands on standard input\n"
     "(the commands above, signup EMAIL PASSWORD,\n"
     "signin EMAIL PASSWORD, signin-background EMAIL,\n"
     "signout, user-active, force-download ID...,\n"
     "force-sync, status, quit); prints sign-in\n"
     "results, peer connections, METADATA and each\n"
     "finished download. OPTIONS:\n"
     "--name NAME (this device's name for its peers),\n"
     "--credential-file FILE (keeps the credential)",
     runSession, Setup::kNone},
};

// The usage's summaries start in this column.
constexpr size_t kSummaryColumn = 31;
constexpr const char kCommandIndent[] = "  ";

constexpr const char kUsageHead[] =
    R"(usage: trellis-host [--root DIR] [--account NAME] COMMAND [ARGS...]

The storage root defaults to ./trellis-data, the account to "" (the default
directory). Ids of labelled files may be shortened to the first characters
shown in tables.

Storage rules (give them on every run):
  --quota BYTES                maximum overall size (default: none)
  --size-label LABEL           files unloaded first above the quota (repeatable)
  --age-label LABEL SECONDS    files that expire after an age (repeatable)
  --auto-download BYTES        files up to this size are fetched from other
                               devices; unshrink wants those below it again

Commands:
)";

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

void printUsage(std::ostream& out) {
  out << kUsageHead;
  for (const Command& command : kCommands) {
    std::string line = std::string(kCommandIndent) + command.synopsis;
    // At least one space between the columns, also for a long synopsis.
    line.resize(std::max(line.size() + 1, kSummaryColumn), ' ');
    for (const char* c = command.summary; *c != '\0'; ++c) {
      if (*c == '\n') {
        out << line << "\n";
        line.assign(kSummaryColumn, ' ');
      } else {
        line += *c;
      }
    }
    out << line << "\n";
  }
}

}  // namespace trellishost
