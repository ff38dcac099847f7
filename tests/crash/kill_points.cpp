/*
 * Numbers the changes made to the disk and ends the process at a chosen number. Two sources feed
 * one counter: a SQLite VFS that forwards to the default one, and the library's FileChangeWatch.
 * The VFS counts a change before it forwards it, so the chosen change is never begun. Counter,
 * target and commit list are plain globals without locks. The order of use is install, arm, run
 * the operation, disarm, then read the commit steps.
 */
#include "crash/kill_points.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "foundation/files.h"
#include "support/platform_override.h"

namespace crash {
namespace {

bool armed = false;
int64_t steps = 0;
int64_t killAt = 0;
std::vector<int64_t> commits;

// With killAt 3 the third call dies, leaving two changes made. The counter rises before the
// comparison, so it is at least 1 there and a killAt of 0 never matches.
void step() {
  if (!armed) return;
  ++steps;
  if (steps == killAt) ::kill(::getpid(), SIGKILL);
}

// --- A file system that delegates to SQLite's default one and counts each
// change as a step.

sqlite3_vfs* realVfs = nullptr;
// SQLite keeps the pointer it is given at registration, so this has to live as long as the
// process.
sqlite3_vfs countingVfs;

// SQLite allocates szOsFile bytes and passes them around as a sqlite3_file, so base must stay the
// first member for the casts to hold.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;  // lies right behind this struct
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real; }

int fileClose(sqlite3_file* file) {
  sqlite3_file* inner = real(file);
  const int rc = inner->pMethods != nullptr ? inner->pMethods->xClose(inner) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}
int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  step();
  return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  step();
  return real(file)->pMethods->xTruncate(real(file), size);
}
int fileSync(sqlite3_file* file, int flags) {
  step();
  return real(file)->pMethods->xSync(real(file), flags);
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int fileLock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}
int fileUnlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}
int fileCheckReservedLock(sqlite3_file* file, int* result) {
  return real(file)->pMethods->xCheckReservedLock(real(file), result);
}
int fileControl(sqlite3_file* file, int op, void* argument) {
  return real(file)->pMethods->xFileControl(real(file), op, argument);
}
int fileSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

// Version 1: no shared memory (no WAL) and no memory mapping, so every page
// reaches the file through xWrite.
const sqlite3_io_methods countingMethods = {
    1,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Sets up both halves of the block SQLite allocated: this struct, then the real file's own data
// right behind it.
int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  counting->real = reinterpret_cast<sqlite3_file*>(counting + 1);
  // Cleared first, so that after xOpen a non-null value means the real VFS wants xClose called,
  // which SQLite expects even after a failed open.
  counting->real->pMethods = nullptr;
  // The flag alone decides: an open that may create counts as a step even if the file already
  // exists.
  if ((flags & SQLITE_OPEN_CREATE) != 0) step();
  const int rc = realVfs->xOpen(realVfs, name, counting->real, flags, outFlags);
  file->pMethods = counting->real->pMethods != nullptr ? &countingMethods : nullptr;
  return rc;
}
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  step();
  const size_t length = std::strlen(name);
  constexpr char kJournalSuffix[] = "-journal";
  // The suffix array has 9 bytes with its terminator, hence the - 1 to compare 8 characters. The
  // step is already counted, so the recorded number is that of the deletion itself: killing at it
  // leaves the journal in place, killing at the next step finds it gone.
  if (armed && length >= sizeof kJournalSuffix - 1 &&
      std::strcmp(name + length - (sizeof kJournalSuffix - 1), kJournalSuffix) == 0) {
    commits.push_back(steps);
  }
  return realVfs->xDelete(realVfs, name, syncDir);
}
// From here on calls are forwarded uncounted. They pass realVfs, not the pointer received, because
// the real VFS may read its own fields.
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
  return realVfs->xAccess(realVfs, name, flags, result);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return realVfs->xFullPathname(realVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return realVfs->xDlOpen(realVfs, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { realVfs->xDlError(realVfs, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return realVfs->xDlSym(realVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { realVfs->xDlClose(realVfs, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
  return realVfs->xRandomness(realVfs, size, out);
}
int vfsSleep(sqlite3_vfs*, int microseconds) { return realVfs->xSleep(realVfs, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* now) { return realVfs->xCurrentTime(realVfs, now); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs->xGetLastError != nullptr ? realVfs->xGetLastError(realVfs, size, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return realVfs->xCurrentTimeInt64(realVfs, now);
}

}  // namespace

void installKillPoints() {
  // Without this guard a second call would find countingVfs as the default and wrap it in itself,
  // so that forwarding would never end.
  if (realVfs == nullptr) {
    realVfs = sqlite3_vfs_find(nullptr);
    std::memset(&countingVfs, 0, sizeof countingVfs);
    countingVfs.iVersion = 2;
    // Room for both structs in one allocation; vfsOpen relies on it.
    countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + realVfs->szOsFile;
    countingVfs.mxPathname = realVfs->mxPathname;
    countingVfs.zName = "crash-kill-points";
    countingVfs.xOpen = vfsOpen;
    countingVfs.xDelete = vfsDelete;
    countingVfs.xAccess = vfsAccess;
    countingVfs.xFullPathname = vfsFullPathname;
    countingVfs.xDlOpen = vfsDlOpen;
    countingVfs.xDlError = vfsDlError;
    countingVfs.xDlSym = vfsDlSym;
    countingVfs.xDlClose = vfsDlClose;
    countingVfs.xRandomness = vfsRandomness;
    countingVfs.xSleep = vfsSleep;
    countingVfs.xCurrentTime = vfsCurrentTime;
    countingVfs.xGetLastError = vfsGetLastError;
    countingVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    // The 1 makes it the default, so connections opened later without a VFS name use it.
    sqlite3_vfs_register(&countingVfs, 1);
  }
  // Installed once, for the rest of the process.
  static FileChangeWatch* const watch =
      new FileChangeWatch([](FileSystemChange, const std::string&) { step(); });
  (void)watch;
}

// Each arming starts again from zero, so step numbers and commit steps of different runs are only
// comparable if the operation is the same.
void armKillPoints(int64_t at) {
  steps = 0;
  commits.clear();
  killAt = at;
  armed = true;
}

int64_t disarmKillPoints() {
  armed = false;
  return steps;
}

// A reference to the live list: the next armKillPoints empties it, so copy what must outlast that.
const std::vector<int64_t>& commitSteps() { return commits; }

}  // namespace crash
