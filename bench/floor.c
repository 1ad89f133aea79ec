/* The floor for one file: start a process, open the file read-write the way
 * elfpare does, resize it to LENGTH (the length elfpare leaves) and close it,
 * exit. Anything elfpare costs above this is its own. Without -s LENGTH it
 * only opens and closes each file. With -w it also reads the ELF header (64
 * bytes) and writes it back unchanged before the resize: the floor for a
 * batch of identical programs, which each get the same length.
 *   floor [-w] [-s LENGTH] FILE... */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int status = 0, first = 1, header = 0;
  long long length = -1;
  if (argc > first && strcmp(argv[first], "-w") == 0) {
    header = 1;
    ++first;
  }
  if (argc > first + 1 && strcmp(argv[first], "-s") == 0) {
    length = atoll(argv[first + 1]);
    first += 2;
  }
  for (int i = first; i < argc; ++i) {
    int fd = open(argv[i], O_RDWR);
    if (fd < 0) {
      status = 1;
      continue;
    }
    unsigned char h[64];
    if (header && (pread(fd, h, sizeof h, 0) != (ssize_t)sizeof h || pwrite(fd, h, sizeof h, 0) != (ssize_t)sizeof h))
      status = 1;
    if (length >= 0 && ftruncate(fd, (off_t)length) != 0)
      status = 1;
    close(fd);
  }
  return status;
}
