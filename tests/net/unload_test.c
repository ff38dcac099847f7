/* A host that loads the library at run time, starts its threads and unloads
 * it again: the library must stay mapped, since its threads are never
 * joined and would go on running unmapped code. */
#include <dlfcn.h>
#include <stdio.h>

typedef void (*InitFunction)(const char*, const char*, const char*, const char*);

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: unload_test LIBRARY\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  InitFunction init = (InitFunction)dlsym(library, "trellis_init");
  if (init == NULL) {
    fprintf(stderr, "no trellis_init\n");
    return 1;
  }
  init("unload test", "Linux", "1", "/nonexistent");
  if (dlclose(library) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return 1;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL) {
    fprintf(stderr, "the library was unmapped by dlclose\n");
    return 1;
  }
  printf("still loaded\n");
  return 0;
}
