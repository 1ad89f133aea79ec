/* Reads the zeros at the end of the read-only last segment of libtail.so. */
#include "maps.h"

const char *tail_name(void);
unsigned long tail_sum(unsigned long *count);

int main(void) {
  unsigned long n, sum = tail_sum(&n);
  printf("marker %s, %lu tail bytes, sum %lu\n", tail_name(), n, sum);
  dump_maps();
  return 0;
}
