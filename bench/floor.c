/* The floor for one file: start a process, open the file read-write the way
 * elfpare does, resize it to LENGTH (the length elfpare leaves) and close it,
 * exit. Anything elfpare costs above this is its own. Without -s LENGTH it
 * only opens and closes each file (the floor for a batch, whose files would
 * each need a length of their own).
 *   floor [-s LENGTH] FILE... */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int status = 0, first = 1;
  long long length = -1;
  if (argc > 2 && strcmp(argv[1], "-s") == 0) {
    length = atoll(argv[2]);
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    int fd = open(argv[i], O_RDWR);
    if (fd < 0) {
      status = 1;
      continue;
    }
    if (length >= 0 && ftruncate(fd, (off_t)length) != 0)
      status = 1;
    close(fd);
  }
  return status;
}
