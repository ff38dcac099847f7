/*
 * TrellisLib: the public interface of libtrellis.so.
 *
 * Conventions:
 *  - Every function is a plain C function; the header compiles as C99 and C++.
 *  - Texts are NUL-terminated UTF-8 and never null, both ways.
 *  - Counts are int32_t; a count below 1 means an empty array, and its
 *    pointer is not read.
 *  - Records and texts returned by the library are allocated by it and freed
 *    only through their release function; an empty result is still allocated
 *    and still released.
 *  - No function reports failure by an error code: each returns its failure
 *    result (an empty record or array, "", or false) and logs an Error line.
 *  - Callbacks receive the host's context pointer first. The log callback may
 *    run on any of the library's threads, several at a time: it must be
 *    thread-safe and must return promptly. Every other callback runs on the
 *    library's network thread, one at a time (see "Network service").
 *  - Order of calls: trellis_setNetServiceCallbacks, trellis_init,
 *    trellis_configure, then content calls and a sign-in.
 */
#ifndef TRELLIS_H
#define TRELLIS_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TRELLIS_EXPORT __attribute__((visibility("default")))
#else
#define TRELLIS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: the letter handed with each log line. */
#define TRELLIS_LOG_VERBOSE 86 /* 'V': progress and diagnostics */
#define TRELLIS_LOG_ERROR 69   /* 'E': failures */

/* Receives one log line. `text` is valid only during the call. */
typedef void (*TrellisLogCallback)(void* context, int32_t level, const char* text);

/* ---- Records ---------------------------------------------------------- */

/* One content file. `path` is the absolute path of the file's copy, or ""
 * when there is none here; `isRemote` is true while the file is listed but
 * its content is not held here (pending download or unloaded). `size` is in
 * bytes, `ftime` the file's date in milliseconds since 1970 (newest first in
 * listings). Released with releaseFileInfo. */
typedef struct FileInfo {
  char* id;
  char* path;
  char* name;
  char* extension;
  bool isRemote;
  int64_t size;
  int64_t ftime;
} FileInfo;

/* `count` records at `items`; released with releaseFileInfoArray(count, items). */
typedef struct FileInfoArray {
  int32_t count;
  FileInfo* items;
} FileInfoArray;

/* `count` texts at `items`; released with releaseStringArray(count, items).
 * Also passed in by the host (lists of label lists); the library then only
 * reads it. */
typedef struct StringArray {
  int32_t count;
  char** items;
} StringArray;

/* ---- Release functions -------------------------------------------------
 * Hand back exactly what a call returned. A null pointer is ignored. */

TRELLIS_EXPORT void releaseString(char* text);
TRELLIS_EXPORT void releaseStringArray(int32_t count, char** items);
TRELLIS_EXPORT void releaseFileInfo(FileInfo info);
TRELLIS_EXPORT void releaseFileInfoArray(int32_t count, FileInfo* items);

/* ---- Content store -----------------------------------------------------
 * Content functions are refused (failure result, nothing created) until the
 * first successful trellis_configure. The host calls them one at a time. */

/* Sets the storage: the database directory is root + "/" + account
 * ("default" when the account is empty; content kept there is taken over by
 * the first account configured under the same root). tempDir receives the
 * library's temporary files. Files carrying one of the age labels expire
 * after the matching number of seconds; files carrying one of the size
 * labels are unloaded, oldest first, while the overall size exceeds
 * maxOverallSize; INT64_MAX means no quota (the overall size never exceeds
 * it). meteredSizeLimit limits transfers over metered links;
 * files below autoDownloadSizeLimit are fetched automatically. Every call
 * replaces the whole configuration. A relative root or tempDir is made
 * absolute once, here, by putting the working directory of this call in
 * front of it (no symbolic link or ".." is resolved; an absolute one is
 * kept as given), so every path the library hands out is absolute. An
 * account holding "/", "\" or NUL, or equal to "." or "..", a relative
 * root or tempDir while the working directory cannot be read, and an
 * account directory that cannot be created, are refused (an Error line says
 * why) and leave the store unconfigured.
 * Each call first finishes or undoes what an operation cut off by a crash
 * left in the database directory (the journal ".trellis-changes" beside the
 * database, copies set aside for deletion): every file goes back where the
 * database that survived says it lies. */
TRELLIS_EXPORT void trellis_configure(const char* root, const char* account, const char* tempDir,
                                      int32_t nAgeLabels, const char** ageLabels, int32_t nAges,
                                      const int64_t* ageSeconds, int32_t nSizeLabels,
                                      const char** sizeLabels, int64_t maxOverallSize,
                                      int64_t meteredSizeLimit, int64_t autoDownloadSizeLimit);

/* Bytes held in files that are here or wanted here; 0 on failure. */
TRELLIS_EXPORT int64_t trellis_getOverallSize(void);

/* ---- Files -------------------------------------------------------------- */

/* Moves the regular file at sourcePath into the folder of "Folder/Inbox"
 * under a name no other file uses there (name as given, else "name - 1.ext",
 * "name - 2.ext", ...; an empty name gives "unnamed.<time>.<extension>").
 * The stored name keeps the text as given; extension "" means the text after
 * the last "." of the name. Returns the new file's id (release with
 * releaseString), or "" when the file could not be added; then nothing was
 * moved. A new file carries no labels, and no listing shows a file without
 * labels: a host keeps the id returned here (or by trellis_addFiles) to
 * reach the file until it has labels. */
TRELLIS_EXPORT char* trellis_addFile(const char* sourcePath, const char* name,
                                     const char* extension);
/* Adds several files in one step; names[i] and extensions[i] belong to
 * paths[i]. Returns one record per added file, in the order of the paths
 * (a source that cannot be added is left out). Refused (empty result,
 * nothing moved) when there are fewer names or extensions than paths. */
TRELLIS_EXPORT FileInfoArray trellis_addFiles(int32_t nPaths, const char** paths, int32_t nNames,
                                              const char** names, int32_t nExtensions,
                                              const char** extensions);

/* The record of one file; for an unknown id a record holding only the id. */
TRELLIS_EXPORT FileInfo trellis_getContentFileInfo(const char* id);
/* The files carrying exactly `label`, newest first, whose name (or, for
 * plain-text files held here, content) contains the query, ASCII letters in
 * any case; an empty query matches all. At most maxCount files (0 gives at
 * most one, a negative count gives all). */
TRELLIS_EXPORT FileInfoArray trellis_listAllContentFilesMatching(const char* label,
                                                                 const char* query,
                                                                 int32_t maxCount);
/* Whether the file matches the query as above and carries exactly `label`. */
TRELLIS_EXPORT bool trellis_isContentFileMatching(const char* id, const char* label,
                                                  const char* query);

/* ---- Labels ------------------------------------------------------------
 * Labels are "/"-separated texts; those beginning with "Folder/" place a file
 * in one folder ("Folder/Inbox" when it has none), whose directory lies below
 * the database directory. */

/* Labelling files. Each call is one step and tells the connected devices
 * once. A Local file whose folder changes moves into the new folder's
 * directory under a name no other file uses there (a copy that cannot be
 * moved stays where it is; its record keeps naming it). */

/* Gives each file the label and its ancestors, replacing the file's labels
 * of the same kind (the text up to the first "/": adding a folder label
 * moves the file out of its old folder). */
TRELLIS_EXPORT void trellis_addLabel(int32_t count, const char** ids, const char* label);
/* Removes from each file every label of the label's kind; a file left
 * without a folder goes to "Folder/Inbox". */
TRELLIS_EXPORT void trellis_removeLabel(int32_t count, const char** ids, const char* label);
/* Replaces one file's labels by the list, its ancestors and, when it holds
 * no folder label, "Folder/Inbox". */
TRELLIS_EXPORT void trellis_setLabels(const char* id, int32_t count, const char** labels);
/* As trellis_setLabels for ids[i] with lists[i]; lists beyond nIds are
 * ignored, and a call with fewer lists than ids is refused. */
TRELLIS_EXPORT void trellis_setFilesLabels(int32_t nIds, const char** ids, int32_t nLists,
                                           const StringArray* lists);

/* Every active label, once per label row (a text may appear twice). */
TRELLIS_EXPORT StringArray trellis_getAllLabels(void);
/* The labels of one file, ancestors included; empty for an unknown id. */
TRELLIS_EXPORT StringArray trellis_getLabels(const char* id);
/* The most specific labels of each file, united in the order of the ids. */
TRELLIS_EXPORT StringArray trellis_getSelectedLabelsFor(int32_t count, const char** ids);

/* ---- Label administration ----------------------------------------------
 * Labels are also objects of their own, listed by trellis_getAllLabels and
 * shared with the account's other devices. Each call below is one change,
 * announced to the peers once. */

/* Makes the label and each of its ancestors an active label ("Tag/a/b" also
 * makes "Tag/a"); a deleted label of the same text comes back. A label
 * without "/" creates nothing. */
TRELLIS_EXPORT void trellis_createLabel(const char* label);
/* trellis_createLabel for each of the count labels, as one change. */
TRELLIS_EXPORT void trellis_createLabels(int32_t count, const char** labels);
/* Deletes the label and every label below it (they stop being listed; the
 * deletion reaches the other devices). Files of a deleted folder label lose
 * their folders and go to "Folder/Trash" (copies that are here move into its
 * directory); files of any other label lose it and the labels below it and
 * keep the rest. */
TRELLIS_EXPORT void trellis_deleteLabel(const char* label);
/* Moves the label `from` with everything below it to `to` ("Folder/Work" to
 * "Folder/Old/Work" turns "Folder/Work/2013" into "Folder/Old/Work/2013").
 * Files carrying it are relabelled (their other labels of the same kind are
 * dropped) and copies whose folder changes move into the new folder's
 * directory; a folder label moved out of "Folder/" leaves its files in
 * "Folder/Inbox". `to` may lie below `from`. */
TRELLIS_EXPORT void trellis_moveLabel(const char* from, const char* to);
/* Replaces the last component of the label: trellis_moveLabel to the label
 * up to its last "/" followed by newName ("Tag/a/b" and "c" give "Tag/a/c";
 * a newName holding "/" moves the label deeper). */
TRELLIS_EXPORT void trellis_renameLabel(const char* label, const char* newName);

/* ---- Renaming and redating files -------------------------------------- */

/* Renames a file that is here (not remote): its copy moves onto the new name
 * in its folder's directory, or onto the numbered form "stem - n.ext" when
 * that name is taken (also by the file itself); an empty name gives the
 * unnamed form with newExtension. The stored extension is kept. A remote
 * file, or one whose copy cannot be moved, keeps its name and path. */
TRELLIS_EXPORT void trellis_renameFile(const char* id, const char* newName,
                                       const char* newExtension);
/* Sets the date (ftime, milliseconds since 1970; may be negative) of the n
 * files and gives each a new version stamp. Unknown ids are skipped. */
TRELLIS_EXPORT void trellis_redateFiles(int32_t n, const char** ids, int64_t ftime);

/* ---- Storage: shrinking and unshrinking ---------------------------------
 * These change only whether a file's content is held here; they never mark
 * a file as changed for the other devices. A file whose content is not held
 * stays listed (isRemote) unless it expired. A copy that cannot be deleted
 * keeps its file as it was (an Error line says so). */

/* Expires the files of each age label whose last change is older than its
 * age (an age label without an age, or with a negative age, expires
 * nothing); then, while the overall size exceeds maxOverallSize, unloads the
 * files of the size labels, oldest first, until it is 10% below the maximum
 * (at most 10,000,000 bytes below); then forgets expired files after 93
 * days. True when some file expired or was unloaded. */
TRELLIS_EXPORT bool trellis_shrink(void);

/* Wants again every expired or unloaded file smaller than
 * autoDownloadSizeLimit (it becomes pending), lists the other expired files
 * again as unloaded, then applies the rules of trellis_shrink (without
 * forgetting anything). True unless it failed. */
TRELLIS_EXPORT bool trellis_unshrink(void);

/* Expires now every file carrying `label` ("" for every file) last changed
 * before the current second, then compacts the database. True unless it
 * failed. */
TRELLIS_EXPORT bool trellis_shrinkLabel(const char* label);

/* Unloads the given files that are held here or pending; others are left
 * alone. */
TRELLIS_EXPORT void trellis_forceUnload(int32_t count, const char** ids);

/* ---- External changes ---------------------------------------------------
 * Looks at the copies at the given absolute paths (count 0: at every file
 * held here or unloaded): a copy with a new modification time, or one put
 * back for an unloaded file, is recorded with its new size; a missing copy
 * makes the file unloaded. Each change is marked for the other devices.
 * Only regular files count as copies. True when something changed. */
TRELLIS_EXPORT bool trellis_checkIfExternallyModified(int32_t count, const char** paths);

/* ---- Network service ----------------------------------------------------
 * The library joins the account's other devices once the user has signed up
 * or in: it announces itself on the local network, accepts and opens peer
 * connections there and through the relay server, until sign-out.
 *
 * Order: trellis_setNetServiceCallbacks first (a line logged before it is
 * dropped), then trellis_init, then a sign-up, sign-in or background sign-in.
 *
 * Threads: every function below may be called from any host thread; none
 * waits for the network and none reports an error. Sign-in, sign-up and
 * sign-out only hand the request to the network thread; their outcomes
 * arrive later through the callbacks. The callbacks other than `log` run on
 * the library's network thread, one at a time, and (but for
 * incomingAvailable) never while the library holds a lock, so they may call
 * the functions of this section. A callback must return promptly: the
 * network stops while it runs.
 *
 * Texts handed to a callback are valid only during the call. Secrets (the
 * password and the credential) are never logged. */

/* The sync engine has queued a received message. Called on the network
 * thread while the sync engine holds its queue's lock: the host arranges a
 * trellis_continueSync call on one of its own threads and returns at once,
 * without calling into the library. */
typedef void (*TrellisIncomingAvailableCallback)(void* context);

/* A peer device is reachable: its first connection completed its welcome.
 * peerId is its client id, 32 uppercase hexadecimal digits; peerInfo1 and
 * peerInfo2 are the first two texts it gave trellis_init. mobile: the
 * connection is relayed and either side is on mobile internet; relayed: it
 * goes through the relay server; workstation: the peer says it is one. */
typedef void (*TrellisNewConnectionCallback)(void* context, const char* peerId,
                                             const char* peerInfo1, const char* peerInfo2,
                                             bool mobile, bool relayed, bool workstation);

/* The peer device announced by TrellisNewConnectionCallback with this id is
 * gone (once per announcement, also at sign-out). */
typedef void (*TrellisConnectionClosedCallback)(void* context, const char* peerId);

/* Whether this device is on mobile (metered) internet now. Asked on the
 * network thread when a peer connection starts; unset counts as false. */
typedef bool (*TrellisIsOnMobileInternetCallback)(void* context);

/* The outcome of trellis_signup: result is one of "signup_success" (a new
 * account), "signup_signedin" (the account existed with this password),
 * "signup_error_email_exists", "signup_error_protocol_mismatch",
 * "signup_error_connect", "signup_error_server". On success credential is
 * the device's credential (see trellis_signin_background), else "". tag is
 * the request's. */
typedef void (*TrellisSignupResultCallback)(void* context, const char* result,
                                            const char* credential, int32_t tag);

/* The outcome of trellis_signin: "signin_success" with the credential, or
 * "signin_error_authentication_denied" (wrong password),
 * "signin_error_email_free" (no account for the e-mail),
 * "signin_error_protocol_mismatch", "signin_error_connect",
 * "signin_error_server", with "" and the request's tag. A background
 * sign-in reports only failures, with tag -1 (see trellis_signin_background). */
typedef void (*TrellisSigninResultCallback)(void* context, const char* result,
                                            const char* credential, int32_t tag);

/* The host's callbacks, passed by value and stored whole. Any field may be
 * null: that callback is skipped. */
typedef struct NetServiceCallbacks {
  void* context; /* handed back as every callback's first argument */
  TrellisLogCallback log;
  TrellisIncomingAvailableCallback incomingAvailable;
  TrellisNewConnectionCallback newConnection;
  TrellisConnectionClosedCallback connectionClosed;
  TrellisIsOnMobileInternetCallback isOnMobileInternet;
  TrellisSignupResultCallback signupResult;
  TrellisSigninResultCallback signinResult;
} NetServiceCallbacks;

/* Replaces all the callbacks; from now on log lines go to `log`. */
TRELLIS_EXPORT void trellis_setNetServiceCallbacks(NetServiceCallbacks callbacks);

/* Describes this device to its peers and starts the library's threads.
 * clientInfo1 and clientInfo2 reach the peers' TrellisNewConnectionCallback
 * (say, the device's name and its system); clientInfo2 and clientInfo3 also
 * go to the authentication server. A clientInfo2 containing "Windows" marks
 * the device as a workstation. Received files and messages are kept in
 * directory + "/incoming/" while they arrive (the library creates it when
 * it first needs it). The directory must lie on the storage root's file
 * system: a finished file is moved (renamed) into the content folder, never
 * copied, and one that cannot be moved there stays wanted. The first call
 * also deletes the temporary files an earlier process left there
 * (32 hexadecimal digits and ".tmp", directly in that directory). A later
 * call only replaces the texts and the directory.
 * The first call starts the network and resolver threads, also for a host
 * that never signs in; they do no network work before a sign-up or sign-in
 * and run until the process ends. A host that uses only the content
 * functions needs no trellis_init. */
TRELLIS_EXPORT void trellis_init(const char* clientInfo1, const char* clientInfo2,
                                 const char* clientInfo3, const char* directory);

/* Creates an account (or signs in to an existing one with the same
 * password) and, on success, starts networking; the outcome goes to
 * signupResult with `tag`. The e-mail is used trimmed of blanks and with
 * A-Z in lower case. A new sign-up or sign-in replaces one still waiting for
 * its answer, which is then never reported. */
TRELLIS_EXPORT void trellis_signup(const char* email, const char* password, int32_t tag);

/* Signs in with the password and, on success, starts networking; the
 * outcome goes to signinResult with `tag`. Otherwise as trellis_signup. */
TRELLIS_EXPORT void trellis_signin(const char* email, const char* password, int32_t tag);

/* Signs in again without the password, with the credential an earlier
 * success handed out (the e-mail as given then). Networking starts at once;
 * the server's answer completes it. Success is silent; a failure goes to
 * signinResult with tag -1: "signin_error_authentication_denied" (the
 * server refused the credential, and the device is signed out; also for a
 * credential that is not 128 hexadecimal digits or holds no LAN key, which
 * changes nothing), "signin_error_email_free" (no such account any more;
 * signed out), "signin_error_protocol_mismatch" (the server failed; tried
 * again later). A lost connection is retried, not reported. */
TRELLIS_EXPORT void trellis_signin_background(const char* email, const char* credential);

/* Stops networking: every peer connection (each reported closed once), the
 * listener, LAN discovery, the relay connection and any sign-in in progress
 * (a waiting sign-up or sign-in reports "..._error_connect"). */
TRELLIS_EXPORT void trellis_signout(void);

/* The user did something, or the network changed: announce this device on
 * the local network again soon, tell the relay server the device is active
 * and check quiet peer connections. One function under two names. */
TRELLIS_EXPORT void trellis_userActionOccurred(void);
TRELLIS_EXPORT void trellis_networkStateChanged(void);

/* ---- Sync ----------------------------------------------------------------
 * The library keeps the content in step with the account's other devices
 * while they are connected. What they send is queued; the host is told
 * through its incomingAvailable callback and then calls trellis_continueSync
 * on one of its own threads, one call at a time like the content functions. */

/* Handles up to 100 queued messages from peers, oldest first, and returns
 * what the host should react to, in the order it happened: "METADATA" when
 * the files or labels changed (list them again), and the id of each file
 * whose content has arrived (it is no longer remote). Messages beyond the
 * 100 wait for the next call; count 0 when nothing was queued. Release with
 * releaseStringArray.
 *
 * Files are fetched automatically up to the autoDownloadSizeLimit of
 * trellis_configure (larger ones are listed as remote until forced), and
 * over a metered link only below its meteredSizeLimit. A received file is
 * moved into its folder's directory (see trellis_init). */
TRELLIS_EXPORT StringArray trellis_continueSync(void);

/* Wants every pending file outside "Folder/Trash" at once, whatever its
 * size, and asks every connected device to fetch from this one likewise. */
TRELLIS_EXPORT void trellis_forceSync(void);

/* Wants the given files (unloaded ones become pending again) and fetches
 * them whatever their size; the other devices are asked again at once.
 * Unknown ids are ignored. */
TRELLIS_EXPORT void trellis_forceDownload(int32_t count, const char** ids);

/* Whether files are still being fetched from or served to some connected
 * device. */
TRELLIS_EXPORT bool trellis_isSyncingPendingFiles(void);

#ifdef __cplusplus
}
#endif

#endif /* TRELLIS_H */
