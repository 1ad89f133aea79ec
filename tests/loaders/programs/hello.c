/* Static, static-pie, dynamically linked PIE (glibc or musl). */
#include <stdlib.h>
#include <string.h>

#include "maps.h"

#ifdef WITH_GREET
const char *greet(const char *who);
#endif

static int table[64]; /* .bss */
static char text[] = "primes below 40:"; /* .data */

int main(void) {
  /* Ends at 12, the primes from 2 to 37, so table's 64 entries suffice. */
  int n = 0;
  for (int i = 2; i < 40; i++) {
    /* A composite has a divisor no larger than its square root; 2 and 3 skip the loop and stay
       prime. */
    int p = 1;
    for (int d = 2; d * d <= i; d++)
      if (i % d == 0)
        p = 0;
    if (p)
      table[n++] = i;
  }
  char *copy = malloc(strlen(text) + 1);
  strcpy(copy, text);
  fputs(copy, stdout);
  for (int i = 0; i < n; i++)
    printf(" %d", table[i]);
  putchar('\n');
#ifdef WITH_GREET
  puts(greet("loader"));
#endif
  free(copy);
  dump_maps();
  return 3;
}
