/* A shared library of the program's own that crashes inside itself. */
__attribute__((noinline)) static void fault_inner(volatile int *p) {
  *p = 7; /* frame: fault_inner */
}

__attribute__((noinline)) void fault_entry(volatile int *p) {
  fault_inner(p); /* frame: fault_entry */
}
