/* Calls into libcrash-lib.so, which crashes. */
#include <stddef.h>

void fault_entry(volatile int *p);

__attribute__((noinline)) static void caller(void) {
  fault_entry(NULL); /* frame: caller */
}

int main(void) {
  caller(); /* frame: main */
  return 0;
}
