/* Every program of the loaders suite ends by printing a marker and its own
 * /proc/self/maps, so that the suite sees the page protections the loader
 * gave each segment, the same way natively, in the VM and under qemu-user
 * (which emulates that file for its guest). */
#include <stdio.h>

static void dump_maps(void) {
  char buf[4096];
  size_t n;
  FILE *f = fopen("/proc/self/maps", "r");
  fflush(stdout);
  puts("@@maps");
  if (!f) {
    puts("cannot open /proc/self/maps");
    return;
  }
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    fwrite(buf, 1, n, stdout);
  fclose(f);
  fflush(stdout);
}
