/* A library's code and data, enough to give it every usual section. */
int counter = 3;
int table[64];

int add(int a) {
  table[a & 63] += a;
  return a + counter;
}
