// trellis-host as a user runs it, one process per command: ids that name no
// one file, numbers that are not numbers, unknown commands and usage errors
// are refused with exit status 2 and change nothing, and every line printed
// holds no control character.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Runs the built trellis-host program as child processes and compares exit status, both output
// streams and the directory contents with what a user should see. runHost starts one child and
// returns an Outcome; linesOf and idLines split its text, and snapshot records a directory tree so
// that a refused command can be shown to have changed nothing. The HostStore tests begin with
// SetUp, which fills a store through the program itself and keeps the ids it printed; the
// HostProgram tests start from an empty directory. No process outlives its runHost call, so what
// one command leaves for the next is on disk.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays -1 when the child could not be started or did not exit normally, for example when a
  // signal ended it. No test expects -1, so such a run fails its status check.
  int status = -1;
  std::string out, err;
};

// Runs trellis-host with `arguments` in `directory`, `input` on its
// standard input.
Outcome runHost(const std::vector<std::string>& arguments, const std::string& directory,
                const std::string& input = "") {
  // The three stream files live in a directory of their own, not in `directory`, because callers
  // check that `directory` stayed empty or unchanged. Plain files also mean that the child meets
  // end of input after `input`, and that large output cannot block it as a full pipe would.
  const TempDir io;
  const std::string inPath = io.write("in", input), outPath = io / "out", errPath = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the streams are opened before the child
  // changes directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  const std::string program = TRELLIS_HOST_PROGRAM;
  // argv borrows the characters of `program` and `arguments`, which both outlive the spawn call.
  // The casts are there because posix_spawn takes char* const[]; the list must end with a null
  // pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = readWholeFile(outPath);
  outcome.err = readWholeFile(errPath);
  return outcome;
}

// A final line break adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. Tests that compare the whole vector therefore also check that nothing more was
// printed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file below `directory` with its bytes, and every directory.
std::map<std::string, std::string> snapshot(const std::string& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string relative = fs::relative(it->path(), directory).string();
    entries[relative] = it->is_directory() ? "(directory)" : readWholeFile(it->path().string());
  }
  return entries;
}

// is_directory comes first because is_empty throws for a missing path and is true for a file of
// zero bytes.
bool isEmptyDirectory(const std::string& directory) {
  return fs::is_directory(directory) && fs::is_empty(directory);
}

// The prefix takes 5 characters and the id 32, hence the size of 37. The search for a space from
// position 5 drops table headers that happen to have that length. Ids come back in the order
// printed.
std::vector<std::string> idLines(const std::string& out) {
  std::vector<std::string> ids;
  for (const std::string& line : linesOf(out)) {
    // "  id <32 digits>", not the header of a table.
    if (line.rfind("  id ", 0) == 0 && line.size() == 37 &&
        line.find(' ', 5) == std::string::npos) {
      ids.push_back(line.substr(5));
    }
  }
  return ids;
}

// A store of 20 files: 18 carry the tag Tag/x (so some first digit starts
// two of their ids), one Tag/x and Folder/Work, and one has no labels.
class HostStore : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may index ids_ without
  // checking its size.
  void SetUp() override {
    std::vector<std::string> arguments{"--root", root(), "add-many"};
    for (int i = 0; i < 20; ++i) {
      arguments.push_back(dir_.write("new/f" + std::to_string(i) + ".txt", std::to_string(i)));
    }
    const Outcome added = runHost(arguments, dir_.path());
    ASSERT_EQ(added.status, 0) << added.err;
    ids_ = idLines(added.out);
    ASSERT_EQ(ids_.size(), 20u);
    unlabelled_ = ids_.back();
    std::vector<std::string> tag{"--root", root(), "tag", "Tag/x"};
    // All ids but the last get Tag/x, which makes 19 files; ids_[0] then gets Folder/Work as well.
    // The last file must stay without labels, since tests rely on its shortened id being refused.
    tag.insert(tag.end(), ids_.begin(), ids_.end() - 1);
    ASSERT_EQ(runHost(tag, dir_.path()).status, 0);
    ASSERT_EQ(runHost({"--root", root(), "tag", "Folder/Work", ids_[0]}, dir_.path()).status, 0);

    // A first digit two labelled files share; an 8-digit start no file has.
    std::map<char, int> firstDigits;
    // The last id is left out because the shared digit has to come from labelled files. With 19
    // ids and 16 possible hexadecimal digits, at least two must share one, so ambiguous_ is always
    // set.
    for (size_t i = 0; i + 1 < ids_.size(); ++i) ++firstDigits[ids_[i][0]];
    for (const auto& [digit, count] : firstDigits) {
      if (count > 1) ambiguous_ = std::string(1, digit);
    }
    // The multiplier is odd, so n gives a different 8-digit value each time: 00000000, then
    // 9E3779B1, and so on. The 20 ids can rule out at most 20 of them, so the loop ends by the
    // 21st try.
    for (unsigned n = 0; absent_.empty(); ++n) {
      char text[9];
      std::snprintf(text, sizeof text, "%08X", n * 2654435761u);
      if (std::none_of(ids_.begin(), ids_.end(),
                       [&](const std::string& id) { return id.rfind(text, 0) == 0; })) {
        absent_ = text;
      }
    }
    unique_ = ids_[0].substr(0, 10);
  }

  std::string root() const { return dir_ / "r"; }
  // The root option goes in front of the command, and the child runs in dir_, the parent of the
  // root. The source files under new/ are thus outside snapshot(root()).
  Outcome host(std::vector<std::string> arguments, const std::string& input = "") const {
    arguments.insert(arguments.begin(), {"--root", root()});
    return runHost(arguments, dir_.path(), input);
  }

  TempDir dir_;
  std::vector<std::string> ids_;
  std::string unlabelled_, ambiguous_, absent_, unique_;
};

// Each command that takes ids, with ID where the id goes.
const std::vector<std::vector<std::string>> kIdCommands = {
    {"show", "ID"},
    {"label", "ID", "Tag/y"},
    {"tag", "Tag/y", "ID"},
    {"untag", "Tag/x", "ID"},
    {"labels", "ID"},
    {"unload", "ID"},
    {"rename", "ID", "n.txt"},
    {"redate", "2020-01-02", "ID"},
};

// Replaces whole words equal to "ID", not parts of words. The command is taken by value, so the
// shared table keeps its placeholders.
std::vector<std::string> withId(std::vector<std::string> command, const std::string& id) {
  std::replace(command.begin(), command.end(), std::string("ID"), id);
  return command;
}

TEST_F(HostStore, EveryCommandRefusesAnIdThatNamesNoOneFileAndChangesNothing) {
  const std::string hint = "; a file without labels is named by its full id, as add prints it";
  const std::string noFile = "trellis-host: no file with id ";
  struct Case {
    // Messages are matched as substrings. The ambiguous one stops before the part that depends on
    // how many ids share the digit. The full-id one ends in a line break right after the id, which
    // proves that the hint about full ids is not added there.
    std::string what, id, message;
  } cases[] = {
      {"ambiguous", ambiguous_, "trellis-host: id " + ambiguous_ + " is ambiguous: "},
      {"not hexadecimal", "NOPE", noFile + "NOPE" + hint},
      {"no such start", absent_, noFile + absent_ + hint},
      {"unlabelled, shortened", unlabelled_.substr(0, 8), noFile + unlabelled_.substr(0, 8) + hint},
      {"unknown full id", std::string(32, '0'), noFile + std::string(32, '0') + "\n"},
      {"empty", "", noFile + "\"\""},
  };
  const auto before = snapshot(root());
  for (const auto& command : kIdCommands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command[0] + ", " + c.what);
      const Outcome outcome = host(withId(command, c.id));
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(snapshot(root()), before);
    }
    // A good id beside a bad one: the whole command is refused.
    if (command.back() == "ID" && command[0] != "show") {
      SCOPED_TRACE(command[0] + ", a good and a bad id");
      // The good id comes first, so a host that applied ids one by one would already have changed
      // the store on reaching NOPE. Only commands ending in the id can take a second one by
      // appending it.
      std::vector<std::string> both = withId(command, ids_[1]);
      both.push_back("NOPE");
      EXPECT_EQ(host(both).status, 2);
      EXPECT_EQ(snapshot(root()), before);
    }
  }
  // The ambiguity names the candidates and asks for more.
  const Outcome ambiguity = host({"show", ambiguous_});
  EXPECT_NE(ambiguity.err.find("files (" + ambiguous_), std::string::npos) << ambiguity.err;
  EXPECT_NE(ambiguity.err.find("); give more of it\n"), std::string::npos) << ambiguity.err;
}

TEST_F(HostStore, ASessionRefusesTheSameIdsOnStandardErrorAndGoesOn) {
  const auto before = snapshot(root());
  std::string input;
  for (const auto& command : kIdCommands) {
    for (const std::string& id : {ambiguous_, std::string("NOPE"), unlabelled_.substr(0, 8)}) {
      // Each word is quoted, giving lines such as "show" "NOPE", with one command to a line.
      for (const std::string& word : withId(command, id)) input += "\"" + word + "\" ";
      input += "\n";
    }
  }
  input += "force-download NOPE\nforce-download " + ids_[1] + " " + ambiguous_ + "\nstatus\n";
  const Outcome outcome = host({"run"}, input);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto out = linesOf(outcome.out);
  // Standard output holds just the greeting and the answer to the last command, so the session
  // read on past every refusal, and the good id beside the ambiguous one left nothing syncing.
  EXPECT_EQ(out, (std::vector<std::string>{"ready", "status syncing=0"})) << outcome.out;
  size_t refusals = 0;
  for (const std::string& line : linesOf(outcome.err)) {
    refusals += line.rfind("trellis-host: no file with id ", 0) == 0 ||
                line.rfind("trellis-host: id " + ambiguous_ + " is ambiguous: ", 0) == 0;
  }
  // Eight commands with three ids each give 24 refusals, and the two force-download lines add one
  // each, 26 in all. The line with a good and an ambiguous id counts once.
  EXPECT_EQ(refusals, kIdCommands.size() * 3 + 2) << outcome.err;
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(HostStore, AFullIdNamesAFileWithoutLabelsAndAUniqueStartNamesItsFile) {
  // The commands run in table order on one store, so what an earlier one changed is still there
  // for the later ones.
  for (const auto& command : kIdCommands) {
    SCOPED_TRACE(command[0]);
    const Outcome full = host(withId(command, unlabelled_));
    EXPECT_EQ(full.status, 0) << full.err;
    // In lower case too.
    std::string start = unique_;
    std::transform(start.begin(), start.end(), start.begin(), ::tolower);
    const Outcome shortened = host(withId(command, start));
    EXPECT_EQ(shortened.status, 0) << shortened.err;
  }
  // A file reached only through a label that is no label of its own.
  const Outcome work = host({"show", ids_[0].substr(0, 8)});
  EXPECT_NE(work.out.find(ids_[0]), std::string::npos) << work.err;
  const Outcome shown = host({"show", unlabelled_});
  EXPECT_NE(shown.out.find(unlabelled_), std::string::npos);
}

TEST(HostProgram, BadNumbersAndUsageErrorsAreRefusedBeforeAnythingIsCreated) {
  // The upper limits are those of signed 64-bit and 32-bit integers. The cases below try values
  // just outside, such as -1 for a quota and 2147483648 for --max.
  const std::string range = "from 0 to 9223372036854775807";
  const std::string count = "from -2147483648 to 2147483647";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // the first line on standard error
  } cases[] = {
      {{"--auto-download", "1e6", "size"}, "--auto-download 1e6: not a whole number " + range},
      {{"--auto-download", "", "size"}, "--auto-download \"\": not a whole number " + range},
      {{"--quota", "abc", "size"}, "--quota abc: not a whole number " + range},
      {{"--quota", "-1", "size"}, "--quota -1: not a whole number " + range},
      {{"--quota", "99999999999999999999", "size"},
       "--quota 99999999999999999999: not a whole number " + range},
      {{"--quota", " 5", "size"}, "--quota  5: not a whole number " + range},
      {{"--age-label", "Tag/old", "1.5", "shrink"},
       "--age-label Tag/old 1.5: not a whole number " + range},
      {{"list", "Tag/x", "--max", "x"}, "--max x: not a whole number " + count},
      {{"list", "Tag/x", "--max", "2147483648"}, "--max 2147483648: not a whole number " + count},
      {{"list", "Tag/x", "--max"}, "usage: list LABEL [QUERY] [--max N]"},
      {{"--quota"}, "--quota needs a number of bytes"},
      {{"--root"}, "--root needs a directory"},
      {{"--frobnicate", "size"}, "unknown option: --frobnicate"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"list"}, "usage: list LABEL [QUERY] [--max N]"},
      {{"add"}, "usage: add PATH [NAME [EXTENSION]]"},
      {{"tag", "Tag/x"}, "usage: tag LABEL ID..."},
      {{"size", "extra"}, "usage: size"},
      {{"redate", "not-a-date", "0123"}, "usage: redate DATE ID..."},
      {{"show", "NOPE"},
       "no file with id NOPE; a file without labels is named by its full id, as add prints it"},
      {{"unload", "D"},
       "no file with id D; a file without labels is named by its full id, as add prints it"},
      {{"demo", "a", "b"}, "usage: demo [EMPTY-DIRECTORY]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.message);
    // Each case gets a fresh working directory and gives no usable --root, so a store created at a
    // relative path would show up here.
    const TempDir cwd;
    const Outcome outcome = runHost(c.arguments, cwd.path());
    EXPECT_EQ(outcome.status, 2);
    const auto err = linesOf(outcome.err);
    // err[0] is read next, so an empty error stream has to stop the test here.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "trellis-host: " + c.message);
    // The streamed text is evaluated only when the check fails, so begin() is not dereferenced for
    // an empty snapshot.
    EXPECT_TRUE(isEmptyDirectory(cwd.path()))
        << "it created " << snapshot(cwd.path()).begin()->first;
  }
  // demo DIR: a directory holding a user's file, or a file, is refused and
  // left as it was.
  {
    const TempDir user;
    user.write("used/new-files/beach.jpg", "my photo");
    // A file of zero bytes is still a file, not an empty directory, and has to be refused with the
    // same message as the used directory.
    user.write("plain", "");
    const auto before = snapshot(user.path());
    for (const std::string target : {"used", "plain"}) {
      const Outcome outcome = runHost({"demo", target}, user.path());
      EXPECT_EQ(outcome.status, 2) << outcome.err;
      EXPECT_EQ(outcome.err,
                "trellis-host: " + target + " is not empty; give a new or empty directory\n");
    }
    EXPECT_EQ(snapshot(user.path()), before);
  }
  // An unknown command: the word, then where the commands are, and no more.
  const TempDir cwd;
  const Outcome unknown = runHost({"frobnicate"}, cwd.path());
  EXPECT_EQ(linesOf(unknown.err),
            (std::vector<std::string>{"trellis-host: unknown command: frobnicate",
                                      "trellis-host: 'trellis-host --help' lists the commands"}));
  EXPECT_EQ(unknown.out, "");
}

TEST(HostProgram, NumbersInRangeAreTaken) {
  const TempDir cwd;
  // Both ends of each range count as in range: 0 and 9223372036854775807 for byte counts, and
  // -2147483648 for --max, which unlike --quota accepts negative numbers.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--quota", "9223372036854775807", "--auto-download", "0", "size"},
           {"--age-label", "Tag/old", "0", "--quota", "0", "shrink"},
           {"list", "Tag/x", "--max", "-2147483648"},
           {"list", "Tag/x", "--max", "0"}}) {
    SCOPED_TRACE(arguments.front());
    const Outcome outcome = runHost(arguments, cwd.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

TEST(HostProgram, ACommandTheLibraryRefusesPrintsTheLibrarysErrorLine) {
  const TempDir cwd;
  const Outcome outcome = runHost({"add", "/nonexistent"}, cwd.path());
  // Status 1 marks a command that was well formed but failed in the library, as against 2 for one
  // the host refused. Of the library's own line, only the prefix and the path are checked.
  EXPECT_EQ(outcome.status, 1);
  const auto err = linesOf(outcome.err);
  ASSERT_EQ(err.size(), 2u) << outcome.err;
  EXPECT_EQ(err[0].rfind("trellis-host: library: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find("/nonexistent"), std::string::npos) << err[0];
  EXPECT_EQ(err[1], "trellis-host: could not add /nonexistent");
}

// A name, a path or an argument holding a line break or a backslash never
// starts a line of its own or reads as one.
TEST(HostProgram, EveryLinePrintedEscapesControlCharactersAndBackslashes) {
  const TempDir cwd;
  // The name holds a real line break, a typed \x0A, a tab and a DEL. In the escaped form the line
  // break becomes \x0A and the typed backslash is doubled to \\x0A, so the two can still be told
  // apart.
  const std::string forged = "a\nfinished 0123\\x0A\t\x7f.txt";
  const std::string escaped = "a\\x0Afinished 0123\\\\x0A\\x09\\x7F.txt";
  const std::string source = cwd.write(forged, "text");

  const Outcome added = runHost({"add", source, forged}, cwd.path());
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> ids = idLines(added.out);
  ASSERT_EQ(ids.size(), 1u);
  const std::string& id = ids[0];
  // The tag puts the file in the listing of Tag/x that the session below asks for.
  runHost({"tag", "Tag/x", id}, cwd.path());

  const Outcome shown = runHost({"show", id}, cwd.path());
  // Session commands are separated by line breaks, so the bad path carries the control character 1
  // instead. It is written in octal because \x01f would be read as one hexadecimal escape that
  // swallows the f of "finished".
  const Outcome session = runHost(
      {"run"}, cwd.path(),
      "list Tag/x\nshow " + id + "\nadd \"" + cwd.path() + "/missing\001finished 1\"\nfrob\001\n");
  const Outcome missing = runHost({"add", cwd.path() + "/missing\nfinished 2"}, cwd.path());
  const Outcome badId = runHost({"show", "x\ny\\"}, cwd.path());
  for (const Outcome* outcome : {&added, &shown, &session, &missing, &badId}) {
    for (const std::string* text : {&outcome->out, &outcome->err}) {
      for (const std::string& line : linesOf(*text)) {
        // linesOf splits at line breaks, so an unescaped one in the name or path would leave a
        // line starting with "finished". The next check catches the other control characters.
        EXPECT_EQ(line.rfind("finished", 0), std::string::npos) << line;
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
          // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
          // text would count as control characters.
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        })) << line;
      }
    }
  }
  // These searches show that the name is still printed in full in its escaped form; output that
  // dropped it would pass the loop above.
  EXPECT_NE(added.out.find(escaped), std::string::npos) << added.out;
  EXPECT_NE(shown.out.find(escaped), std::string::npos) << shown.out;
  EXPECT_NE(session.out.find(escaped), std::string::npos) << session.out;
  // The library's log lines, one-shot and in a session, and the refusals.
  EXPECT_NE(missing.err.find("/missing\\x0Afinished 2"), std::string::npos) << missing.err;
  // The library writes a log line's control characters as \xNN itself; the
  // host then shows that backslash as \\.
  const auto sessionErr = linesOf(session.err);
  EXPECT_TRUE(std::any_of(sessionErr.begin(), sessionErr.end(), [](const std::string& line) {
    return line.rfind("E Cannot add ", 0) == 0 &&
           line.find("/missing\\\\x01finished 1") != line.npos;
  })) << session.err;
  EXPECT_NE(session.err.find("unknown command in a session: frob\\x01"), std::string::npos)
      << session.err;
  EXPECT_NE(badId.err.find("no file with id x\\x0Ay\\\\;"), std::string::npos) << badId.err;
}

}  // namespace
