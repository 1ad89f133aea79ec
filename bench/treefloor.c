/* The floor for paring a tree: walk DIR (no symbolic link followed, no other
 * file system entered), open every regular file read-only and read its ELF
 * header, and for each ELF executable or shared object that LIST names,
 * reopen it read-write, write the header back unchanged and cut the file to
 * the length LIST gives. Deciding that length (reading the program headers,
 * finding what may go) and writing the tables is elfpare-tree's own work on
 * top of this; so is what it does to be safe (the look through O_PATH, the
 * statx, the lock).
 *   treefloor LIST DIR
 * LIST holds lines "PATH<TAB>LENGTH", PATH relative to DIR: the -v listing of
 * `elfpare-tree -n -v` over an identical copy, its prefix taken off. Hard
 * links are not tracked: LIST names one path per inode, so each is cut once.
 * Prints "treefloor: N regular files opened, M ELF programs cut" on stderr. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <search.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static dev_t rootdev;
static long opened, cut;
static int status;
static char path[8192];

static void fail(const char *what) {
  fprintf(stderr, "treefloor: %s: %s: %s\n", path, what, strerror(errno));
  status = 1;
}

/* path holds the file's name relative to DIR; name is its last part. */
static void file(int dirfd, const char *name) {
  unsigned char h[64];
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fail("open");
    return;
  }
  ++opened;
  ssize_t n = read(fd, h, sizeof h);
  close(fd);
  if (n < 18 || memcmp(h, "\177ELF", 4) != 0 || (h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2))
    return;
  unsigned type = h[5] == 1 ? h[16] | h[17] << 8 : h[16] << 8 | h[17];
  size_t ehsize = h[4] == 1 ? 52 : 64;
  if ((type != 2 && type != 3) || (size_t)n < ehsize)
    return;
  ENTRY *e = hsearch((ENTRY){.key = path}, FIND);
  if (!e)
    return;
  fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fail("open read-write");
    return;
  }
  if (pwrite(fd, h, ehsize, 0) != (ssize_t)ehsize)
    fail("write");
  else if (ftruncate(fd, (off_t)(long long)(intptr_t)e->data) != 0)
    fail("cut");
  else
    ++cut;
  close(fd);
}

static void walk(int dirfd, size_t len) {
  DIR *d = fdopendir(dirfd);
  if (!d) {
    fail("fdopendir");
    close(dirfd);
    return;
  }
  struct dirent *de;
  while ((errno = 0, de = readdir(d))) {
    const char *name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
      continue;
    size_t nl = strlen(name);
    if (len + nl + 2 > sizeof path) {
      errno = ENAMETOOLONG;
      fail("name");
      continue;
    }
    size_t at = len;
    if (len)
      path[at++] = '/';
    memcpy(path + at, name, nl + 1);
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("stat");
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      file(dirfd, name);
    } else if (type == DT_DIR) {
      int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (sub < 0) {
        fail("open directory");
      } else if (fstat(sub, &st) != 0 || st.st_dev != rootdev) {
        close(sub);
      } else {
        walk(sub, at + nl);
      }
    }
    path[len] = 0;
  }
  if (errno)
    fail("readdir");
  closedir(d);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: treefloor LIST DIR\n");
    return 2;
  }
  FILE *list = fopen(argv[1], "r");
  if (!list) {
    perror(argv[1]);
    return 2;
  }
  /* The listing is read before the walk and is not part of the floor's cost
   * worth speaking of (one pass over two thousand lines). */
  size_t entries = 0, cap = 0;
  char *line = NULL;
  char **keys = NULL;
  long long *lengths = NULL;
  while (getline(&line, &cap, list) > 0) {
    char *tab = strrchr(line, '\t');
    if (!tab)
      continue;
    *tab = 0;
    keys = realloc(keys, (entries + 1) * sizeof *keys);
    lengths = realloc(lengths, (entries + 1) * sizeof *lengths);
    keys[entries] = strdup(line);
    lengths[entries] = atoll(tab + 1);
    ++entries;
  }
  fclose(list);
  if (!hcreate(entries * 2 + 16)) {
    perror("hcreate");
    return 2;
  }
  for (size_t i = 0; i < entries; ++i)
    hsearch((ENTRY){.key = keys[i], .data = (void *)(intptr_t)lengths[i]}, ENTER);
  int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (root < 0 || fstat(root, &st) != 0) {
    perror(argv[2]);
    return 2;
  }
  rootdev = st.st_dev;
  walk(root, 0);
  fprintf(stderr, "treefloor: %ld regular files opened, %ld ELF programs cut\n", opened, cut);
  return status;
}
