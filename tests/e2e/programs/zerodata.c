/* Built with lld, -shared -z now: the only writable data is an array of
   pointers that dynamic relocations fill in. The pointees are exported, so
   even targets whose relocations keep their addend in place store zeros:
   the array's bytes in the file are all zero and it forms a load segment of
   its own. */
const char zero_a[] = "alpha", zero_b[] = "beta", zero_c[] = "gamma", zero_d[] = "delta";
const int zero_n1 = 11, zero_n2 = 22;

const void *zero_table[] = {zero_a, zero_b, zero_c, zero_d, &zero_n1, &zero_n2, zero_table};

int zero_pick(int i) {
  const char *s = (const char *)zero_table[i % 4];
  int len = 0;
  while (s[len]) len++;
  /* Also proves the table's self-reference was relocated. */
  return len * 10 + (zero_table[6] == zero_table) + *(const int *)zero_table[4 + i % 2];
}
