/* A shared library with its own data, zeroed data and an exported function
   that calls back into libc. */
#include <stdio.h>

int shape_calls;
static const char *names[] = {"triangle", "square", "pentagon"};
static int sides[] = {3, 4, 5};

int shape_describe(int i) {
  shape_calls++;
  printf("%s has %d sides\n", names[i % 3], sides[i % 3]);
  return sides[i % 3];
}
