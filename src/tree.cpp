// elfpare-tree: pares every ELF executable and shared object of a staging
// tree in one process, with the same per-file turn as elfpare. The walk
// (walk.cpp) hands over each regular file of the walked mount as an O_PATH
// descriptor; here each is looked at read-only, planned, checked against the
// leave-alone rules (leave.cpp), its original kept in the debug store
// (store.cpp) and only then reopened for writing. report.cpp says what
// happened.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"
#include "ident.h"
#include "leave.h"
#include "pare.h"
#include "report.h"
#include "store.h"
#include "walk.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

static const char usage[] = "Usage: elfpare-tree [OPTION]... DIR...\n"
                            "Pares every ELF executable and shared object under each DIR in place.\n"
                            "Symbolic links inside a DIR are not followed, other mounts are not\n"
                            "entered, and hard-linked files are pared once.\n"
                            "\n"
                            "  -n, --dry-run      decide everything, write nothing; the summary says what\n"
                            "                     would be pared and saved\n"
                            "      --check        as --dry-run, and exit 1 when any file would be pared\n"
                            "  -v, --verbose      one line per file pared on stdout: PATH BEFORE AFTER\n"
                            "      --debug-dir DIR  keep each original under DIR/.build-id before paring\n"
                            "  -h, --help         show this text\n"
                            "\n"
                            "elfpare-tree " ELFPARE_VERSION "\n"
                            "Copyright (c) 2026 The elfpare developers.\n"
                            "Released under the MIT License; there is NO WARRANTY.\n";

static bool check;
static int storefd = -1;

// --- Inodes with more than one name, so that each is pared once ----------
// An overlay file system may give a file another inode when it is first
// written (its copy-up); the names it did not copy up with it keep the old
// inode and are files of their own, so that inode is marked moved and taken
// again when met.
struct inode {
  dev_t dev;
  uint64_t ino;
  bool moved;
};
static inode *seen;
static size_t seencap, seencount;

static size_t slot(const inode *table, size_t cap, dev_t dev, uint64_t ino) {
  size_t i = (static_cast<size_t>(ino) * 0x9e3779b97f4a7c15ull ^ static_cast<size_t>(dev)) & (cap - 1);
  while ((table[i].dev || table[i].ino) && !(table[i].dev == dev && table[i].ino == ino))
    i = (i + 1) & (cap - 1);
  return i;
}

// The entry for dev/ino, added when new; null when memory ran out.
static inode *remember(dev_t dev, uint64_t ino, bool *added) {
  if (2 * (seencount + 1) > seencap) {
    size_t cap = seencap ? seencap * 2 : 256;
    inode *table = static_cast<inode *>(calloc(cap, sizeof *table));
    if (!table)
      return nullptr;
    for (size_t i = 0; i < seencap; ++i)
      if (seen[i].dev || seen[i].ino)
        table[slot(table, cap, seen[i].dev, seen[i].ino)] = seen[i];
    free(seen);
    seen = table;
    seencap = cap;
  }
  inode *e = &seen[slot(seen, seencap, dev, ino)];
  *added = !(e->dev == dev && e->ino == ino && (dev || ino));
  if (*added) {
    *e = inode{dev, ino, false};
    ++seencount;
  }
  return e;
}

// True the first time an inode is offered (or after it moved), false after.
static bool firstvisit(const fileinfo &info) {
  if (info.nlink < 2)
    return true;
  bool added;
  inode *e = remember(info.dev, info.ino, &added);
  if (!e)
    return true; // pare it again rather than fail: a second turn changes nothing
  if (added || !e->moved)
    return added;
  e->moved = false;
  return true;
}

// --- Opening a file the walk found ---------------------------------------
// Through /proc/self/fd, an O_PATH descriptor opens the very inode it names,
// whatever happened to the name since. Without /proc (a bare chroot) the name
// is opened again, without following links and without waiting on a FIFO,
// and must still be the same inode: a device swapped in between would have
// been opened by then, which is what /proc spares.
// The folder /proc/self/fd, opened once: each reopen then looks up one name
// instead of walking /proc/self/fd/N from the root.
static int procfds = -2; // not yet opened

static int openfound(int dirfd, const char *name, int pathfd, const fileinfo &info, int flags) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (procfds == -2)
    procfds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int fd;
  if (procfds >= 0) {
    char link[16];
    snprintf(link, sizeof link, "%d", pathfd);
    fd = openat(procfds, link, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) // O_NOATIME is for the owner alone
      fd = openat(procfds, link, flags);
    return fd;
  }
  fd = openat(dirfd, name, flags | O_NOFOLLOW | O_NOATIME);
  if (fd < 0 && errno == EPERM)
    fd = openat(dirfd, name, flags | O_NOFOLLOW);
  fileinfo now;
  if (fd >= 0 && (!lookup(fd, &now) || now.dev != info.dev || now.ino != info.ino)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// --- One file -------------------------------------------------------------
static int currentdir = AT_FDCWD;
static const char *currentname;

// The reason a left-alone file gets in -v lines and on stderr.
static void leave(const leaveverdict &verdict, const pareplan &plan) {
  ++total.left;
  total.before += plan.result.before;
  total.after += plan.result.before;
  leaveline(verdict);
  if (verbose) {
    char text[160];
    const char *message = leavemessage(verdict, text, sizeof text);
    fileline(plan.result.before, plan.result.before,
             message ? message : "left as it is: a separate debug file");
  }
}

static void countpared(const pareplan &plan) {
  ++total.pared;
  total.before += plan.result.before;
  total.after += plan.result.after;
  if (verbose)
    fileline(plan.result.before, plan.result.after, nullptr);
}

// Plans the turn on the program open read-only as fd (from head, the bytes
// the look read, where given) and judges it by the leave-alone rules. True
// when both read what they needed; *planned tells whether the plan did.
static bool judge(int fd, const fileinfo &info, const unsigned char *head, size_t headsize, pareplan *plan,
                  leaveverdict *verdict, bool *planned) {
  *verdict = leaveverdict{};
  *planned = head ? planlooked(fd, info.mode, info.size, head, headsize, plan) : planpare(fd, plan);
  return *planned && (!plan->result.written || leavealone(fd, plan, verdict));
}

// Plans the turn on the program open read-only as fd; 1 when it is to be
// written, 0 when it is done with (already pared, left as it is, failed).
static int planprogram(int fd, const fileinfo &info, const unsigned char *head, size_t headsize,
                       pareplan *plan) {
  leaveverdict verdict;
  bool planned;
  // A failure may be a debug file's, which is no failure, or come from a
  // write beside the reading: its line waits until that is known.
  holddiagnostics();
  bool judged = judge(fd, info, head, headsize, plan, &verdict, &planned);
  if (!judged && plan->described != 0 && flock(fd, LOCK_SH) == 0) {
    // Reads take no lock, so another run may have been writing the file:
    // once more, from the start, while no run can write it.
    holddiagnostics();
    judged = lseek(fd, 0, SEEK_SET) == 0 && judge(fd, info, nullptr, 0, plan, &verdict, &planned);
    flock(fd, LOCK_UN);
  }
  bool debug = !planned && leaveunplanned(fd, plan, &verdict) && verdict.reason == leavereason::debugfile;
  releasediagnostics(!debug);
  if (debug) {
    leave(verdict, *plan);
  } else if (!judged) {
    // The class byte was good when the file was looked at: a line, where
    // elfpare has none, so that no failure goes unexplained.
    if (!planned && plan->elfclass > 0 && plan->elfclass != ELFCLASS32 && plan->elfclass != ELFCLASS64)
      err("unsupported ELF class.");
    ++total.failed;
  } else if (!plan->result.written) {
    ++total.unchanged;
    total.before += plan->result.before;
    total.after += plan->result.after;
  } else if (verdict.reason != leavereason::none) {
    leave(verdict, *plan);
  } else {
    return 1;
  }
  return 0;
}

// Writes the plan through a read-write descriptor of the same inode.
static void writeprogram(int pathfd, const fileinfo &info, pareplan *plan) {
  int rw = openfound(currentdir, currentname, pathfd, info, O_RDWR);
  if (rw < 0) {
    err(strerror(errno)), ++total.failed;
    return;
  }
  if (commitpare(rw, plan))
    countpared(*plan);
  else
    ++total.failed;
  fileinfo now;
  // A copy-up gave this name another inode: the old one is another file.
  if (info.nlink > 1 && lookup(rw, &now) && (now.dev != info.dev || now.ino != info.ino)) {
    bool added;
    if (inode *e = remember(info.dev, info.ino, &added))
      e->moved = true;
    remember(now.dev, now.ino, &added);
  }
  close(rw);
}

// Reads the file's first bytes and runs the turn on an ELF program.
static void takefound(int pathfd, const fileinfo &info) {
  if (!firstvisit(info))
    return;
  ++total.looked;
  int fd = openfound(currentdir, currentname, pathfd, info, O_RDONLY);
  if (fd < 0) {
    err(strerror(errno)), ++total.failed;
    return;
  }
  // The whole ELF header of either class in one read: the turn takes it
  // from here.
  unsigned char head[sizeof(Elf64_Ehdr)];
  ssize_t n = pread(fd, head, sizeof head, 0);
  pareplan plan;
  if (n < 0) {
    err(strerror(errno)), ++total.failed;
  } else if (n == 0 || !isprogram(head, static_cast<size_t>(n)) ||
             !planprogram(fd, info, head, static_cast<size_t>(n), &plan)) {
    // Not an executable or a shared object, or nothing to write.
  } else if (dryrun) {
    countpared(plan);
    if (check)
      errf("not pared: %llu -> %llu bytes", static_cast<unsigned long long>(plan.result.before),
           static_cast<unsigned long long>(plan.result.after));
  } else if (storefd >= 0 && keeporiginal(storefd, fd, &plan) == 0) {
    ++total.failed; // the original could not be kept: not written
  } else {
    writeprogram(pathfd, info, &plan);
  }
  close(fd);
  showprogress();
}

// The walk's callback: the file's directory and name serve only where /proc
// is not mounted.
static void takewalked(int dirfd, const char *name, int pathfd, const fileinfo &info) {
  currentdir = dirfd;
  currentname = name;
  takefound(pathfd, info);
}

// A named argument: a directory is walked, a regular file taken as in a
// walk. The name itself may be a symbolic link (the caller chose it); nothing
// under it is followed.
static void takeargument(const char *arg) {
  filename = arg;
  // An empty name is no file, not the working directory.
  int fd = *arg ? open(arg, O_PATH | O_CLOEXEC) : (errno = ENOENT, -1);
  fileinfo info;
  if (fd < 0 || !lookup(fd, &info)) {
    err(strerror(errno)), ++total.failed;
    if (fd >= 0)
      close(fd);
    return;
  }
  setwalkedmount(info);
  if (S_ISDIR(info.mode)) {
    int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
      err(strerror(errno)), ++total.failed;
    else
      walktree(dir, arg, takewalked, countfailure);
  } else if (S_ISREG(info.mode)) {
    currentdir = AT_FDCWD;
    currentname = arg;
    takefound(fd, info);
  } else {
    err("not a regular file."), ++total.failed;
  }
  close(fd);
}

int main(int argc, char **argv) {
  progname = "elfpare-tree";
  setupdiagnostics();
  const char *debugdir = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(usage, stdout);
      return 0;
    } else if (strcmp(a, "-n") == 0 || strcmp(a, "--dry-run") == 0) {
      dryrun = true;
    } else if (strcmp(a, "--check") == 0) {
      dryrun = check = true;
    } else if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
      verbose = true;
    } else if (strcmp(a, "--debug-dir") == 0 && i + 1 < argc) {
      debugdir = argv[++i];
    } else if (strncmp(a, "--debug-dir=", 12) == 0) {
      debugdir = a + 12;
    } else {
      fputs("elfpare-tree: ", stderr);
      fputs(strcmp(a, "--debug-dir") == 0 ? "option requires an argument '" : "unknown option '", stderr);
      putname(stderr, a);
      fprintf(stderr, "'\n%s", usage);
      return 2;
    }
  }
  if (i >= argc) {
    fputs(usage, stderr);
    return 2;
  }
  // With --dry-run the store is not even created.
  if (debugdir && !dryrun) {
    storefd = openstore(debugdir);
    if (storefd < 0)
      return 1;
  }
  for (; i < argc; ++i)
    takeargument(argv[i]);

  filename = nullptr;
  printsummary();
  fflush(stdout);
  if (storefd >= 0)
    close(storefd);
  if (total.failed)
    return 1;
  return check && total.pared ? 1 : 0;
}
