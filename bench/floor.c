/* The floor for one file: start a process, open the file read-write the way
 * elfpare does, close it, exit. Anything elfpare costs above this is its own. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDWR);
    if (fd < 0)
      status = 1;
    else
      close(fd);
  }
  return status;
}
