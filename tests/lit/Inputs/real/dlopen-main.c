/*
 * Loads the shared object named by argv[1] and prints its sum() result.
 */
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  int (*sum)(void) = (int (*)(void))dlsym(h, "sum");
  printf("sum=%d\n", sum());
  return 0;
}
