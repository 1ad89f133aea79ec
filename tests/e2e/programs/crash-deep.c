/* Crashes three calls below main. Each line that the backtrace must name
   carries a "frame:" comment with the function it belongs to. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) static void third(volatile int *p) {
  *p = 3; /* frame: third */
}

__attribute__((noinline)) static void second(volatile int *p) {
  third(p); /* frame: second */
  puts("not reached");
}

__attribute__((noinline)) void first(volatile int *p) {
  second(p); /* frame: first */
  puts("not reached");
}

int main(int argc, char **argv) {
  (void)argv;
  first(argc > 99 ? malloc(sizeof(int)) : NULL); /* frame: main */
  return 0;
}
