// elfpare-tree: pares every ELF executable and shared object of a staging
// tree in one process, with the same per-file turn as elfpare. Walks each
// named directory in sorted order, follows no symbolic link inside it, stays
// on its file system and takes each inode once; every other file is passed
// over silently, opened read-only if at all.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"
#include "ident.h"
#include "pare.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

static const char usage[] = "Usage: elfpare-tree DIR...\n"
                            "Pares every ELF executable and shared object under each DIR in place.\n"
                            "Symbolic links inside a DIR are not followed, other file systems are not\n"
                            "entered, and hard-linked files are pared once.\n"
                            "\n"
                            "elfpare-tree " ELFPARE_VERSION "\n"
                            "Copyright (c) 2026 The elfpare developers.\n"
                            "Released under the MIT License; there is NO WARRANTY.\n";

static struct { unsigned long long looked, pared, unchanged, failed, before, after; } total;

// The file system of the argument being walked; nothing on another is taken.
static dev_t rootdev;

// --- The path of the entry at hand, for messages -------------------------
static char *path;
static size_t pathcap;

// Puts "/name" (or name alone at 0) at path[at], growing the buffer; the
// new length, or 0 when memory ran out.
static size_t setpath(size_t at, const char *name) {
  size_t n = strlen(name), need = at + 1 + n + 1;
  if (need > pathcap) {
    char *grown = static_cast<char *>(realloc(path, need * 2));
    if (!grown)
      return 0;
    path = grown;
    pathcap = need * 2;
  }
  if (at > 0 && path[at - 1] != '/')
    path[at++] = '/';
  memcpy(path + at, name, n + 1);
  filename = path;
  return at + n;
}

// --- Inodes with more than one name, so that each is pared once ----------
struct inode {
  dev_t dev;
  ino_t ino;
};
static inode *seen;
static size_t seencap, seencount;

static size_t slot(const inode *table, size_t cap, dev_t dev, ino_t ino) {
  size_t i = (static_cast<size_t>(ino) * 0x9e3779b97f4a7c15ull ^ static_cast<size_t>(dev)) & (cap - 1);
  while ((table[i].dev || table[i].ino) && !(table[i].dev == dev && table[i].ino == ino))
    i = (i + 1) & (cap - 1);
  return i;
}

// True the first time an inode is offered, false after.
static bool firstvisit(const struct stat &st) {
  if (st.st_nlink < 2)
    return true;
  if (2 * (seencount + 1) > seencap) {
    size_t cap = seencap ? seencap * 2 : 256;
    inode *table = static_cast<inode *>(calloc(cap, sizeof *table));
    if (!table)
      return true; // pare it again rather than fail: a second turn changes nothing
    for (size_t i = 0; i < seencap; ++i)
      if (seen[i].dev || seen[i].ino)
        table[slot(table, cap, seen[i].dev, seen[i].ino)] = seen[i];
    free(seen);
    seen = table;
    seencap = cap;
  }
  size_t i = slot(seen, seencap, st.st_dev, st.st_ino);
  if (seen[i].dev == st.st_dev && seen[i].ino == st.st_ino && (st.st_dev || st.st_ino))
    return false;
  seen[i] = inode{st.st_dev, st.st_ino};
  ++seencount;
  return true;
}

// --- Progress on a terminal -----------------------------------------------
static bool onterminal;
static timespec lastprogress;

static void showprogress() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (now.tv_sec - lastprogress.tv_sec) * 1000LL + (now.tv_nsec - lastprogress.tv_nsec) / 1000000;
  if (ms < 250)
    return;
  lastprogress = now;
  fprintf(stderr, "\r\033[Kelfpare-tree: %llu files, %llu pared, %llu already pared, %llu failed",
          total.looked, total.pared, total.unchanged, total.failed);
  progressshown = true;
}

// --- One file -------------------------------------------------------------
// Opens name in dirfd without touching its access time where the system
// allows that: a file passed over, refused or already pared keeps all its
// times.
static int openquietly(int dirfd, const char *name, int flags) {
  int fd = openat(dirfd, name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) // O_NOATIME is for the owner alone
    fd = openat(dirfd, name, flags);
  return fd;
}

// Takes the regular file name in dirfd: looks at its first bytes read-only
// and, for an executable or a shared object, runs elfpare's turn on it.
static void takefile(int dirfd, const char *name, int nofollow) {
  constexpr int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openquietly(dirfd, name, O_RDONLY | common | nofollow);
  if (fd < 0) {
    // Turned into a link or a socket since the directory was read.
    if (errno != ELOOP && errno != ENXIO)
      err(strerror(errno)), ++total.failed;
    return;
  }
  struct stat st;
  unsigned char head[EI_NIDENT + sizeof(Elf32_Half)];
  bool program = false;
  if (fstat(fd, &st) != 0) {
    err(strerror(errno)), ++total.failed;
  } else if (S_ISREG(st.st_mode) && st.st_dev == rootdev && firstvisit(st)) {
    ++total.looked;
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 0)
      err(strerror(errno)), ++total.failed;
    program = n > 0 && isprogram(head, static_cast<size_t>(n));
  }
  close(fd);
  if (!program)
    return;

  int rw = openquietly(dirfd, name, O_RDWR | common | nofollow);
  if (rw < 0) {
    err(strerror(errno)), ++total.failed;
    return;
  }
  struct stat again;
  pareresult result;
  if (fstat(rw, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    // Replaced since it was looked at: leave the newcomer alone.
    err("file replaced while the tree was walked"), ++total.failed;
  } else if (!parefd(rw, &result)) {
    ++total.failed;
  } else {
    ++(result.written ? total.pared : total.unchanged);
    total.before += result.before;
    total.after += result.after;
  }
  close(rw);
}

// --- The walk ---------------------------------------------------------------
static int skipdots(const dirent *d) { return strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0; }

// Byte order, not the locale's: the same tree is walked the same way
// everywhere.
static int byname(const dirent **a, const dirent **b) { return strcmp((*a)->d_name, (*b)->d_name); }

static void walkdir(int dirfd, size_t len);

static void takeentry(int dirfd, size_t len, const dirent *d) {
  size_t at = setpath(len, d->d_name);
  if (at == 0) {
    err(strerror(ENOMEM)), ++total.failed;
    return;
  }
  unsigned char type = d->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err(strerror(errno)), ++total.failed;
      return;
    }
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
  }
  if (type == DT_REG) {
    takefile(dirfd, d->d_name, O_NOFOLLOW);
  } else if (type == DT_DIR) {
    int sub = openat(dirfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (sub < 0 || fstat(sub, &st) != 0)
      err(strerror(errno)), ++total.failed;
    else if (st.st_dev == rootdev) // a mount point is passed over, as find -xdev does
      walkdir(sub, at);
    if (sub >= 0)
      close(sub);
  }
  // Symbolic links, FIFOs, sockets and devices are never opened.
}

// Walks the directory open as dirfd, whose path is path[0..len).
static void walkdir(int dirfd, size_t len) {
  dirent **list;
  int n = scandirat(dirfd, ".", &list, skipdots, byname);
  if (n < 0) {
    path[len] = '\0';
    filename = path;
    err(strerror(errno)), ++total.failed;
    return;
  }
  for (int i = 0; i < n; ++i) {
    takeentry(dirfd, len, list[i]);
    free(list[i]);
    if (onterminal)
      showprogress();
  }
  free(list);
}

// A named argument: a directory is walked, a file taken as in a walk. The
// name itself may be a symbolic link (the caller chose it); nothing under it
// is followed.
static void takeargument(const char *arg) {
  size_t len = setpath(0, arg);
  if (len == 0) {
    err(strerror(ENOMEM)), ++total.failed;
    return;
  }
  struct stat st;
  if (stat(arg, &st) != 0) {
    err(strerror(errno)), ++total.failed;
    return;
  }
  rootdev = st.st_dev;
  if (S_ISREG(st.st_mode)) {
    takefile(AT_FDCWD, arg, 0);
  } else if (S_ISDIR(st.st_mode)) {
    int fd = open(arg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err(strerror(errno)), ++total.failed;
      return;
    }
    walkdir(fd, len);
    close(fd);
  }
}

int main(int argc, char **argv) {
  progname = "elfpare-tree";
  int first = 1;
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--") == 0) {
    first = 2;
  } else if (argc > 1 && argv[1][0] == '-') {
    fprintf(stderr, "elfpare-tree: unknown option '%s'\n%s", argv[1], usage);
    return 2;
  }
  if (first >= argc) {
    fputs(usage, stderr);
    return 2;
  }

  onterminal = isatty(STDERR_FILENO);
  for (int i = first; i < argc; ++i)
    takeargument(argv[i]);

  filename = nullptr;
  if (progressshown)
    fputs("\r\033[K", stderr);
  unsigned long long saved = total.before - total.after;
  double percent =
      total.before ? 100.0 * static_cast<double>(saved) / static_cast<double>(total.before) : 0.0;
  fprintf(stderr,
          "elfpare-tree: %llu files looked at, %llu ELF files pared, %llu already pared, %llu failed; "
          "%llu -> %llu bytes (%.1f%% saved)\n",
          total.looked, total.pared, total.unchanged, total.failed, total.before, total.after, percent);
  free(path);
  free(seen);
  return total.failed ? 1 : 0;
}
