/* A host written in C reads the records through their documented offsets. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api/trellis.h"

/* Uses the library as a plain C program would, reading record fields at fixed byte offsets. It
   first compares the struct layouts with the expected numbers, then adds one file, looks it up,
   labels it, lists it and releases each result. Failed checks are counted here and the run goes
   on; the exit code is 1 if there were any and 2 if the setup or the final removal failed. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, also after an if without braces. A
   failed check does not stop the program, so later lines must cope with a wrong result. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Copies the pointer out bytewise, which needs no aligned or correctly typed address. The text
   still belongs to the record and is gone after its release. */
static const char* textAt(const void* record, size_t offset) {
  const char* text;
  memcpy(&text, (const char*)record + offset, sizeof text);
  return text;
}

static int64_t int64At(const void* record, size_t offset) {
  int64_t value;
  memcpy(&value, (const char*)record + offset, sizeof value);
  return value;
}

int main(void) {
  CHECK(offsetof(FileInfo, id) == 0);
  CHECK(offsetof(FileInfo, path) == 8);
  CHECK(offsetof(FileInfo, name) == 16);
  CHECK(offsetof(FileInfo, extension) == 24);
  CHECK(offsetof(FileInfo, isRemote) == 32);
  /* The flag takes one byte at 32; seven bytes of padding follow, because a 64-bit field starts at
     a multiple of 8. */
  CHECK(offsetof(FileInfo, size) == 40);
  CHECK(offsetof(FileInfo, ftime) == 48);
  CHECK(sizeof(FileInfo) == 56);
  /* A 32-bit count, four bytes of padding and an 8-byte pointer give 16, so these numbers hold for
     64-bit builds. */
  CHECK(offsetof(FileInfoArray, items) == 8 && sizeof(FileInfoArray) == 16);
  CHECK(offsetof(StringArray, items) == 8 && sizeof(StringArray) == 16);
  /* The network callbacks: eight pointer-size fields. */
  CHECK(offsetof(NetServiceCallbacks, context) == 0);
  CHECK(offsetof(NetServiceCallbacks, log) == 8);
  CHECK(offsetof(NetServiceCallbacks, incomingAvailable) == 16);
  CHECK(offsetof(NetServiceCallbacks, newConnection) == 24);
  CHECK(offsetof(NetServiceCallbacks, connectionClosed) == 32);
  CHECK(offsetof(NetServiceCallbacks, isOnMobileInternet) == 40);
  CHECK(offsetof(NetServiceCallbacks, signupResult) == 48);
  CHECK(offsetof(NetServiceCallbacks, signinResult) == 56);
  CHECK(sizeof(NetServiceCallbacks) == 64);

  /* mkdtemp writes the final name over the X characters, so this must be a writable array and not
     a pointer to a literal. */
  char root[] = "/tmp/trellis-c-host-XXXXXX";
  if (mkdtemp(root) == NULL) return 2;
  char source[256], temp[256], command[600];
  snprintf(source, sizeof source, "%s/hello.txt", root);
  snprintf(temp, sizeof temp, "%s/tmp", root);
  FILE* file = fopen(source, "w");
  if (file == NULL) return 2;
  fputs("hello", file);
  fclose(file);

  /* Must come before the other exports. The second argument becomes the directory under root, as
     the path check on /c/Inbox/ shows. */
  trellis_configure(root, "c", temp, 0, NULL, 0, NULL, 0, NULL, 0, 10000, 0);
  const char* paths[] = {source};
  const char* names[] = {"hello.txt"};
  const char* extensions[] = {""};
  FileInfoArray added = trellis_addFiles(1, paths, 1, names, 1, extensions);
  CHECK(*(const int32_t*)&added == 1);
  FileInfo* items;
  memcpy(&items, (const char*)&added + 8, sizeof items);
  CHECK(items == added.items);
  /* The release below frees the id, so it is copied first. If nothing was added the copy is empty,
     and the length check fails instead of the program crashing. */
  char* id = strdup(added.count == 1 ? textAt(&items[0], 0) : "");
  releaseFileInfoArray(added.count, added.items);
  CHECK(strlen(id) == 32);

  FileInfo info = trellis_getContentFileInfo(id);
  CHECK(strcmp(textAt(&info, 0), id) == 0);
  CHECK(strstr(textAt(&info, 8), "/c/Inbox/hello.txt") != NULL);
  CHECK(strcmp(textAt(&info, 16), "hello.txt") == 0);
  /* The extension was passed as an empty text, so txt has been taken from the name. */
  CHECK(strcmp(textAt(&info, 24), "txt") == 0);
  CHECK(*((const unsigned char*)&info + 32) == 0);
  /* fputs writes no newline and no terminator, so hello is 5 bytes long. */
  CHECK(int64At(&info, 40) == 5);
  CHECK(int64At(&info, 48) > 0);
  releaseFileInfo(info);

  const char* labels[] = {"Tag/c"};
  trellis_setLabels(id, 1, labels);
  /* The name is in lower case, so this also shows that the search ignores case. */
  FileInfoArray listed = trellis_listAllContentFilesMatching("Tag/c", "HELLO", -1);
  CHECK(*(const int32_t*)&listed == 1);
  memcpy(&items, (const char*)&listed + 8, sizeof items);
  /* The count is tested again because the check above does not stop the run; items[0] must not be
     read when the list is empty. */
  CHECK(listed.count == 1 && strcmp(textAt(&items[0], 0), id) == 0);
  CHECK(listed.count == 1 && int64At(&items[0], 40) == 5);
  releaseFileInfoArray(listed.count, listed.items);

  StringArray fileLabels = trellis_getLabels(id);
  /* One label was set, but the file had no folder among its labels, so Folder/Inbox was appended
     as the second. */
  CHECK(*(const int32_t*)&fileLabels == 2);
  char** texts;
  memcpy(&texts, (const char*)&fileLabels + 8, sizeof texts);
  CHECK(fileLabels.count == 2 && strcmp(texts[0], "Tag/c") == 0);
  CHECK(fileLabels.count == 2 && strcmp(texts[1], "Folder/Inbox") == 0);
  releaseStringArray(fileLabels.count, fileLabels.items);
  free(id);

  releaseString(NULL);

  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0) return 2;
  return failures == 0 ? 0 : 1;
}
