/* Its writable data is only pointers, filled in by relocations at load time,
   so the last loadable segment is all zeros in the file. */
static const int a = 1, b = 2, c = 3;
const int *table[] = {&a, &b, &c};
int sum(void) { return *table[0] + *table[1] + *table[2]; }
