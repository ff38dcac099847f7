#include "tools/host/commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "tools/host/demo.h"
#include "tools/host/ids.h"
#include "tools/host/records.h"
#include "tools/host/run.h"
#include "tools/host/tables.h"

namespace fs = std::filesystem;

namespace trellishost {

namespace {

int usage(const std::string& synopsis) { return refuse("usage: " + synopsis); }

// The full id of each added file, after its table: "  id <ID>".
void printIds(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) printText(std::cout, "  id " + id);
}

// --- Adding and labelling

int cmdAdd(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty() || a.size() > 3) return usage("add PATH [NAME [EXTENSION]]");
  const std::string name = a.size() > 1 ? a[1] : fs::path(a[0]).filename().string();
  const std::string extension = a.size() > 2 ? a[2] : "";
  openStore(options);
  const std::string id = takeString(trellis_addFile(a[0].c_str(), name.c_str(), extension.c_str()));
  if (id.empty()) return fail("could not add " + a[0]);
  printFiles({fileInfo(id)}, accountDirectory(options));
  printIds({id});
  return 0;
}

int cmdAddMany(const Options& options) {
  const auto& paths = options.arguments;
  if (paths.empty()) return usage("add-many PATH...");
  std::vector<std::string> names, extensions;
  for (const std::string& path : paths) {
    names.push_back(fs::path(path).filename().string());
    extensions.push_back("");
  }
  openStore(options);
  TextPointers p(paths), n(names), e(extensions);
  const auto added = takeFileInfoArray(
      trellis_addFiles(p.count(), p.data(), n.count(), n.data(), e.count(), e.data()));
  printFiles(added, accountDirectory(options));
  std::vector<std::string> ids;
  for (const File& file : added) ids.push_back(file.id);
  printIds(ids);
  return added.size() == paths.size() ? 0 : fail("some files could not be added");
}

int cmdLabel(const Options& options) {
  const auto& a = options.arguments;
  if (a.empty()) return usage("label ID LABEL...");
  std::vector<std::string> ids;
  if (!resolveIds(options, {a[0]}, 0, ids)) return kUsageExitCode;
  const std::vector<std::string> labels(a.begin() + 1, a.end());
  TextPointers l(labels);
  trellis_setLabels(ids[0].c_str(), l.count(), l.data());
  printLabels("labels of " + shortId(ids[0]), labelsOf(ids[0]));
  return 0;
}

int changeTag(const Options& options, bool add) {
  const auto& a = options.arguments;
  if (a.size() < 2) return usage(std::string(add ? "tag" : "untag") + " LABEL ID...");
  std::vector<std::string> ids;
  if (!resolveIds(options, a, 1, ids)) return kUsageExitCode;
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

constexpr const char kListUsage[] = "list LABEL [QUERY] [--max N]";

int cmdList(const Options& options) {
  std::vector<std::string> a = options.arguments;
  int64_t maxCount = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != "--max") continue;
    if (i + 1 >= a.size()) return usage(kListUsage);
    // Every count the C call takes: 0 gives at most one file, a negative
    // one gives all.
    if (!readWholeNumber("--max", a[i + 1], INT32_MIN, INT32_MAX, maxCount)) {
      return kUsageExitCode;
    }
    a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
    break;
  }
  if (a.empty() || a.size() > 2) return usage(kListUsage);
  const std::string query = a.size() > 1 ? a[1] : "";
  openStore(options);
  printFiles(listFiles(a[0], query, static_cast<int32_t>(maxCount)), accountDirectory(options));
  return 0;
}

int cmdShow(const Options& options) {
  if (options.arguments.size() != 1) return usage("show ID");
  std::vector<std::string> ids;
  if (!resolveIds(options, options.arguments, 0, ids)) return kUsageExitCode;
  printFileRecord(ids[0]);
  return 0;
}

int cmdLabels(const Options& options) {
  if (options.arguments.empty()) {
    openStore(options);
    printAllLabels();
    return 0;
  }
  std::vector<std::string> ids;
  if (!resolveIds(options, options.arguments, 0, ids)) return kUsageExitCode;
  TextPointers i(ids);
  printLabels("most specific labels",
              takeStringArray(trellis_getSelectedLabelsFor(i.count(), i.data())));
  return 0;
}

int cmdSize(const Options& options) {
  if (!options.arguments.empty()) return usage("size");
  openStore(options);
  std::cout << "  overall size: " << trellis_getOverallSize() << " bytes\n";
  return 0;
}

// --- Storage

int cmdShrink(const Options& options) {
  if (!options.arguments.empty()) return usage("shrink");
  openStore(options);
  const int64_t before = trellis_getOverallSize();
  printSizeChange("files expired or unloaded", trellis_shrink(), before);
  return 0;
}

int cmdUnshrink(const Options& options) {
  if (!options.arguments.empty()) return usage("unshrink");
  openStore(options);
  const int64_t before = trellis_getOverallSize();
  if (!trellis_unshrink()) return fail("unshrink failed");
  printSizeChange(before);
  return 0;
}

int cmdExpire(const Options& options) {
  if (options.arguments.size() != 1) return usage("expire LABEL");
  openStore(options);
  const int64_t before = trellis_getOverallSize();
  if (!trellis_shrinkLabel(options.arguments[0].c_str())) return fail("expiring failed");
  printSizeChange(before);
  return 0;
}

int cmdUnload(const Options& options) {
  if (options.arguments.empty()) return usage("unload ID...");
  std::vector<std::string> ids;
  if (!resolveIds(options, options.arguments, 0, ids)) return kUsageExitCode;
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
  openStore(options);
  TextPointers p(paths);
  const int64_t before = trellis_getOverallSize();
  printSizeChange("changes found", trellis_checkIfExternallyModified(p.count(), p.data()), before);
  return 0;
}

// --- Label administration and editing

int cmdCreateLabel(const Options& options) {
  if (options.arguments.empty()) return usage("create-label LABEL...");
  openStore(options);
  TextPointers l(options.arguments);
  trellis_createLabels(l.count(), l.data());
  printAllLabels();
  return 0;
}

int cmdDeleteLabel(const Options& options) {
  if (options.arguments.size() != 1) return usage("delete-label LABEL");
  openStore(options);
  trellis_deleteLabel(options.arguments[0].c_str());
  printAllLabels();
  return 0;
}

int moveLabel(const Options& options, bool rename) {
  if (options.arguments.size() != 2) {
    return usage(rename ? "rename-label LABEL NEW-NAME" : "move-label FROM TO");
  }
  openStore(options);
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
  if (a.size() < 2 || a.size() > 3) return usage("rename ID NEW-NAME [EXT]");
  std::vector<std::string> ids;
  if (!resolveIds(options, {a[0]}, 0, ids)) return kUsageExitCode;
  const std::string extension = a.size() > 2 ? a[2] : "";
  trellis_renameFile(ids[0].c_str(), a[1].c_str(), extension.c_str());
  printFiles({fileInfo(ids[0])}, accountDirectory(options));
  return 0;
}

int cmdRedate(const Options& options) {
  const auto& a = options.arguments;
  int64_t ftime = 0;
  if (a.size() < 2 || !parseDate(a[0], ftime)) return usage("redate DATE ID...");
  std::vector<std::string> ids;
  if (!resolveIds(options, a, 1, ids)) return kUsageExitCode;
  TextPointers i(ids);
  trellis_redateFiles(i.count(), i.data(), ftime);
  printFiles(fileInfos(ids), accountDirectory(options));
  return 0;
}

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
    {"demo", "demo [DIR]", "walk through a session on a fresh root", runDemo},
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
     runSession},
};

// The usage's summaries start in this column.
constexpr size_t kSummaryColumn = 31;
constexpr const char kCommandIndent[] = "  ";
constexpr size_t kResultColumn = 39;

constexpr const char kUsageHead[] =
    R"(usage: trellis-host [--root DIR] [--account NAME] COMMAND [ARGS...]

The storage root defaults to ./trellis-data, the account to "" (the default
directory). An id may be shortened to its first characters (the tables show
8) when no other file the host can list starts with them; a file without
labels is listed nowhere, so it is named by its full id, as add prints it.

Storage rules (give them on every run):
  --quota BYTES                maximum overall size (default: none)
  --size-label LABEL           files unloaded first above the quota (repeatable)
  --age-label LABEL SECONDS    files that expire after an age (repeatable)
  --auto-download BYTES        files up to this size are fetched from other
                               devices; unshrink wants those below it again

Commands:
)";

// What each result of the sign-up and sign-in callbacks means, as "run"
// prints them ("signup RESULT tag=N", "signin RESULT tag=N").
constexpr const char* kSigninResults[][2] = {
    {"signup_success", "a new account was made; signed in"},
    {"signup_signedin", "the account existed with this password; signed in"},
    {"signup_error_email_exists", "an account with that e-mail exists, with another password"},
    {"signup_error_protocol_mismatch", "the server does not speak this program's protocol"},
    {"signup_error_connect", "the authentication server could not be reached"},
    {"signup_error_server", "the authentication server failed; try again later"},
    {"signin_success", "signed in"},
    {"signin_error_authentication_denied",
     "wrong password (background sign-in: the credential was refused)"},
    {"signin_error_email_free", "no account with that e-mail"},
    {"signin_error_protocol_mismatch", "the server does not speak this program's protocol"},
    {"signin_error_connect", "the authentication server could not be reached"},
    {"signin_error_server", "the authentication server failed; try again later"},
};

constexpr const char kUsageTail[] = R"(
Exit status: 0 done; 1 the library refused or failed (its Error line is
printed); 2 a usage error, a bad number or an id that names no one file (then
nothing was changed or created).

Sign-in results, as run prints them ("signup RESULT tag=N", "signin RESULT tag=N"):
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
  out << kUsageTail;
  for (const auto& result : kSigninResults) {
    std::string line = std::string(kCommandIndent) + result[0];
    line.resize(std::max(line.size() + 1, kResultColumn), ' ');
    out << line << result[1] << "\n";
  }
}

}  // namespace trellishost
