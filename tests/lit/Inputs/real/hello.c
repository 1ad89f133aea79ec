#include <stdio.h>
#include <stdlib.h>

static char zeros[4096]; /* .bss: no file bytes */
int counter = 42;         /* .data: ends the file contents */

int main(int argc, char **argv) {
  printf("hello %d %d %s\n", counter, zeros[100], argc > 1 ? argv[1] : "-");
  return argc > 2 ? atoi(argv[2]) : 0;
}
