/* A host built against the installed library only: it configures a fresh
 * root, adds one file, reads its record back and releases everything. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <trellis.h>
#include <unistd.h>

int main(void) {
  char root[] = "/tmp/trellis-package-host-XXXXXX";
  if (mkdtemp(root) == NULL) return 2;
  char source[256], temp[256];
  snprintf(source, sizeof source, "%s/hello.txt", root);
  snprintf(temp, sizeof temp, "%s/tmp", root);
  FILE* file = fopen(source, "w");
  if (file == NULL) return 2;
  fputs("hello", file);
  fclose(file);

  trellis_configure(root, "package", temp, 0, NULL, 0, NULL, 0, NULL, 0, 10000, 0);
  char* id = trellis_addFile(source, "hello.txt", "txt");
  int ok = strlen(id) == 32;
  FileInfo info = trellis_getContentFileInfo(id);
  ok = ok && strcmp(info.id, id) == 0 && strcmp(info.name, "hello.txt") == 0 && info.size == 5 &&
       !info.isRemote && access(info.path, R_OK) == 0;
  printf("%s %s %lld\n", ok ? "ok" : "FAILED", info.name, (long long)info.size);
  releaseFileInfo(info);
  releaseString(id);

  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  if (system(command) != 0) ok = 0;
  return ok ? 0 : 1;
}
