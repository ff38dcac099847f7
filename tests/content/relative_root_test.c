/* A host written in C configures a root relative to its working directory:
 * every path it is handed is absolute and stays right after the host
 * changes directory; without a readable working directory the root is
 * refused. */
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/trellis.h"

static int failures = 0;
static int errorLines = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void countErrors(void* context, int32_t level, const char* text) {
  (void)context;
  if (level == TRELLIS_LOG_ERROR) {
    ++errorLines;
    fprintf(stderr, "library: %s\n", text);
  }
}

static void configure(const char* root, const char* tempDir) {
  trellis_configure(root, "", tempDir, 0, NULL, 0, NULL, 0, NULL, INT64_MAX, 0, 0);
}

static bool writeFile(const char* path) {
  FILE* file = fopen(path, "w");
  if (file == NULL) return false;
  fputs("hello", file);
  return fclose(file) == 0;
}

static bool isDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

int main(void) {
  NetServiceCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.log = countErrors;
  trellis_setNetServiceCallbacks(callbacks);

  char base[] = "/tmp/trellis-relative-root-XXXXXX";
  if (mkdtemp(base) == NULL || chdir(base) != 0) return 2;
  char expected[512], expectedTemp[512], command[600];
  snprintf(expected, sizeof expected, "%s/relroot/default/Inbox/a.txt", base);
  snprintf(expectedTemp, sizeof expectedTemp, "%s/scratch/tmp", base);

  /* A relative root and temporary directory, as a user types them. */
  configure("relroot", "scratch/tmp");
  CHECK(errorLines == 0);
  CHECK(isDirectory(expectedTemp));
  CHECK(writeFile("a.txt"));
  char* id = trellis_addFile("a.txt", "a.txt", "");
  CHECK(id[0] != '\0');
  FileInfo info = trellis_getContentFileInfo(id);
  CHECK(strcmp(info.path, expected) == 0);
  releaseFileInfo(info);

  /* The host moves elsewhere: the root stays where it was configured. */
  CHECK(chdir("/") == 0);
  const char* labels[] = {"Tag/x"};
  trellis_setLabels(id, 1, labels);
  FileInfoArray listed = trellis_listAllContentFilesMatching("Tag/x", "", -1);
  CHECK(listed.count == 1);
  if (listed.count == 1) CHECK(strcmp(listed.items[0].path, expected) == 0);
  releaseFileInfoArray(listed.count, listed.items);
  CHECK(access(expected, F_OK) == 0);
  releaseString(id);

  /* A working directory that is gone: the root is refused, and the store is
   * left unconfigured. */
  char gone[600], source[600];
  snprintf(gone, sizeof gone, "%s/gone", base);
  snprintf(source, sizeof source, "%s/b.txt", base);
  CHECK(writeFile(source));
  CHECK(mkdir(gone, 0700) == 0 && chdir(gone) == 0 && rmdir(gone) == 0);
  configure("relroot", "");
  CHECK(errorLines == 1);
  char* refused = trellis_addFile(source, "b.txt", "");
  CHECK(refused[0] == '\0');
  releaseString(refused);
  CHECK(access(source, F_OK) == 0);

  CHECK(chdir("/") == 0);
  snprintf(command, sizeof command, "rm -rf '%s'", base);
  if (system(command) != 0) ++failures;
  if (failures == 0) printf("relative root: ok\n");
  return failures == 0 ? 0 : 1;
}
