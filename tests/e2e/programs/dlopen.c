/* Loads the shared object named on the command line at run time and calls
   the function named next with the argument after it. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 4) return 100;
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("dlopen failed: %s\n", dlerror());
    return 101;
  }
  int (*fn)(int) = (int (*)(int))dlsym(h, argv[2]);
  if (!fn) {
    printf("dlsym failed: %s\n", dlerror());
    return 102;
  }
  int r = fn(atoi(argv[3]));
  printf("%s(%s) = %d\n", argv[2], argv[3], r);
  return dlclose(h) == 0 ? r % 50 : 103;
}
