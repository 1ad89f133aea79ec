/* Linked against libshape.so, found through its run path. */
#include <stdio.h>

int shape_describe(int i);
extern int shape_calls;

int main(void) {
  int total = 0;
  for (int i = 0; i < 4; i++) total += shape_describe(i);
  printf("total %d after %d calls\n", total, shape_calls);
  return total % 7;
}
