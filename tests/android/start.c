/* An executable without a C library: it is never run, only pared. */
static char buffer[4096];
char *volatile sink;

void _start(void) {
  sink = buffer;
  for (;;)
    ;
}
