/* A shared library whose last loadable segment is read-only and ends in
 * zeros (tailib.ld places .tail there); tail_sum() reads all of them. */
__attribute__((section(".tail"), used)) const char tail_marker[8] = "TAIL";
extern const volatile unsigned char tail_zeros[] __attribute__((visibility("hidden")));
extern const volatile unsigned char tail_end[] __attribute__((visibility("hidden")));
static int calls = 1; /* something in the writable segment below the tail */

const char *tail_name(void) { return tail_marker; }

unsigned long tail_sum(unsigned long *count) {
  unsigned long sum = 0, n = tail_end - tail_zeros;
  for (unsigned long i = 0; i < n; i++)
    sum += tail_zeros[i];
  *count = n;
  return sum + calls++ - 1;
}
