/* A shared library of the program's own, with data and bss of its own. */
#include <stdio.h>

static char line[64];
static int calls;

const char *greet(const char *who) {
  snprintf(line, sizeof line, "hello, %s, call %d", who, ++calls);
  return line;
}
