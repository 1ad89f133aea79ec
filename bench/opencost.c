/* What opening a file costs each way elfpare-tree and `find -exec elfpare`
 * open it, in nanoseconds per open and close: by its path, as elfpare opens
 * what find gives it; O_PATH by its name in its directory, then again
 * through /proc/self/fd, as elfpare-tree opens what its walk finds, so that
 * a name swapped for a FIFO or a device is never opened; and the single
 * calls around them. Run by hand on the file system to measure:
 *   cc -O2 -o opencost bench/opencost.c && ./opencost DIR/FILE [ROUNDS] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double nanoseconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

static void show(const char *what, double start, int rounds) {
  printf("%-46s %6.0f ns\n", what, (nanoseconds() - start) / rounds);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: opencost FILE [ROUNDS]\n");
    return 2;
  }
  const char *file = argv[1];
  int rounds = argc > 2 ? atoi(argv[2]) : 20000;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  char dirpart[4096], basepart[4096];
  snprintf(dirpart, sizeof dirpart, "%s", file);
  snprintf(basepart, sizeof basepart, "%s", file);
  const char *name = basename(basepart);
  int dirfd = open(dirname(dirpart), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int procfds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int pathfd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int fd = open(file, flags);
  if (dirfd < 0 || procfds < 0 || pathfd < 0 || fd < 0) {
    perror(file);
    return 1;
  }
  char link[16];
  snprintf(link, sizeof link, "%d", pathfd);
  double t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    close(open(file, flags | O_NOFOLLOW));
  show("open by path, close", t, rounds);
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    close(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  show("O_PATH open by name in its directory, close", t, rounds);
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    close(openat(procfds, link, flags | O_NOATIME));
  show("open through /proc/self/fd, close", t, rounds);
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i) {
    int a = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    snprintf(link, sizeof link, "%d", a);
    int b = openat(procfds, link, flags | O_NOATIME);
    if (b != a + 1 || syscall(SYS_close_range, a, b, 0) != 0) {
      close(b);
      close(a);
    }
  }
  show("both, closed with one close_range", t, rounds);
  struct statx sx;
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    statx(pathfd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx);
  show("statx of the O_PATH descriptor", t, rounds);
  struct stat st;
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    fstat(fd, &st);
  show("fstat", t, rounds);
  t = nanoseconds();
  for (int i = 0; i < rounds; ++i)
    getppid();
  show("getppid (a call that does nothing)", t, rounds);
  return 0;
}
