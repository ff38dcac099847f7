// The "run" command: a long-lived host session driven by commands on
// standard input, one per line, the way a test or a demo drives a device.
//
//   trellis-host [global options] run [--name NAME] [--credential-file FILE]
//
// It sets the network callbacks, calls trellis_init (NAME, "Linux",
// "trellis-host", the storage root, so received files are spooled on the
// content folder's file system), configures the storage and prints "ready".
// Then each input line is one command: the content commands of the usage
// (add, list, tag, ...), or
//   signup EMAIL PASSWORD      trellis_signup with the next tag (1, 2, ...)
//   signin EMAIL PASSWORD      trellis_signin with the next tag
//   signin-background EMAIL    trellis_signin_background with the credential
//                              of the latest success (or of FILE)
//   signout                    trellis_signout
//   user-active                trellis_userActionOccurred
//   force-download ID...       trellis_forceDownload of the files
//   force-sync                 trellis_forceSync
//   status                     trellis_isSyncingPendingFiles
//   quit                       ends the session (as does the end of input)
// Words are separated by blanks; "double quotes" keep blanks in one word.
// Empty lines and lines starting with "#" are skipped.
//
// Standard output, one line per event, flushed at once (stable texts):
//   ready
//   requested <signup|signin|signin-background|signout|user-active> [tag=<n>]
//   signup <result> tag=<n>            the sign-up callback
//   signin <result> tag=<n>            the sign-in callback (background: tag=-1)
//   credential kept                    a success handed out a credential
//   connected <PEERID> <info1> <info2> <local|relayed> mobile=<0|1> workstation=<0|1>
//   closed <PEERID>
//   requested force-download <ID>      once per file
//   requested force-sync
//   status syncing=<0|1>
//   METADATA                           trellis_continueSync: files or labels changed
//   finished <ID>                      trellis_continueSync: the file's content arrived
// and the tables of the content commands. Every line, on standard error
// too, is printed in its printable() form (tables.h): a control character
// becomes "\xNN" and a backslash "\\", so a name or a label that came from
// a peer never forges a line. A command that is refused (a usage error, an
// id that names no one file) prints why on standard error and the session
// goes on. What peers send is handled on a
// sync thread of the session: the incoming-available callback only wakes
// it, and it calls trellis_continueSync while records are outstanding. The
// session calls the library one call at a time, from either thread. Log lines go to standard error
// as "V <text>" or "E <text>". A credential is never printed: it is kept in memory for
// signin-background and, with --credential-file, written to FILE (mode 0600, replaced atomically),
// from which a later session reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/trellis.h"
#include "tools/host/session.h"

namespace trellishost {

// A command a program built on the session adds (the lab's device adds one
// that inspects the library). It runs on the main thread with the line's
// words after the name and the credential the session keeps ("" when none),
// and prints with printLine; it may wait for the network thread. Its name
// is none of the session's commands.
struct RunExtension {
  const char* name;
  void (*run)(const std::vector<std::string>& arguments, const std::string& credential);
  // Whether it runs with libraryLock() held, as the session's own commands
  // do. One that works for long while the sync thread must go on (waiting,
  // measuring) runs without and takes the lock around each library call.
  bool holdsLibraryLock = true;
};

// What a program built on the session sees of the library beside the lines
// the session prints, when it happens (the end-to-end benchmark's device
// stamps and counts these). Each is optional.
struct RunHooks {
  // A log line of the library, on the thread that logs it. It takes the
  // line instead of the session, which then writes nothing of it.
  void (*log)(int32_t level, const char* text) = nullptr;
  // The incoming-available callback, before the sync thread is woken; it
  // runs on the network thread under the sync engine's queue lock, so it
  // must return at once and call nothing of the library.
  void (*recordQueued)() = nullptr;
  // The results of each trellis_continueSync, on the sync thread right
  // after the call returned, before the session prints them.
  void (*results)(const StringArray& results) = nullptr;
};

// The "run" command. Returns 0 at the end of the input or on "quit", 2 for a
// usage error.
int runSession(const Options& options);
int runSession(const Options& options, const std::vector<RunExtension>& extensions,
               const RunHooks& hooks = {});

// Prints one line on standard output, whole, and flushes it. Safe from any
// thread; also what extensions print with.
void printLine(const std::string& line);

// The lock the session holds around every library call (the library wants
// its content and sync functions called one at a time).
std::mutex& libraryLock();

// trellis_init as the session calls it: the device's name, "Linux",
// "trellis-host" and `root`, the directory received files are kept in while
// they arrive. An extension that moves the session to another storage root
// calls it, then configure().
void initLibrary(const std::string& name, const std::string& root);

}  // namespace trellishost
