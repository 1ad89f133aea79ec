/* Plain C: strings, initialised and zeroed data, a function pointer through
   libc, and an exit status the harness compares. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int table[8] = {31, 4, 15, 9, 26, 5, 35, 8};
static char scratch[4096];

static int cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

int main(int argc, char **argv) {
  (void)argv;
  qsort(table, 8, sizeof table[0], cmp);
  for (int i = 0; i < 8; i++) printf("%d%c", table[i], i == 7 ? '\n' : ' ');
  snprintf(scratch, sizeof scratch, "word size %u, %s-endian", (unsigned)(sizeof(void *) * 8),
           *(const unsigned char *)&(unsigned short){1} ? "little" : "big");
  puts(scratch);
  printf("argc %d, scratch tail %d\n", argc, scratch[sizeof scratch - 1]);
  return 3 + (int)strlen(scratch) % 5;
}
