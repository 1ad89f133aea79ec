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
#include <getopt.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "diag.h"
#include "ident.h"
#include "leave.h"
#include "pare.h"
#include "report.h"
#include "store.h"
#include "treerun.h"
#include "walk.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

#define VERSION_TEXT                                                                                         \
  "elfpare-tree " ELFPARE_VERSION "\n"                                                                       \
  "Copyright (c) 2026 The elfpare developers.\n"                                                             \
  "Released under the MIT License; there is NO WARRANTY.\n"

static const char usage[] = "Usage: elfpare-tree [OPTION]... DIR...\n"
                            "Pares every ELF executable and shared object under each DIR in place.\n"
                            "Symbolic links inside a DIR are not followed, other mounts are not\n"
                            "entered, and hard-linked files are pared once. Options may come before,\n"
                            "between or after the DIRs; after \"--\" every argument is a DIR.\n"
                            "\n"
                            "  -n, --dry-run        decide everything, write nothing; the summary says\n"
                            "                       what would be pared and saved\n"
                            "      --check          as --dry-run, and exit 1 when any file would be pared\n"
                            "  -v, --verbose        on stdout, one line per file pared or left as it is\n"
                            "                       (PATH BEFORE AFTER [REASON]) and per mount not entered\n"
                            "      --debug-dir=DIR  keep each original under DIR/.build-id before paring\n"
                            "  -h, --help           show this text and exit\n"
                            "      --version        show the version and exit\n"
                            "\n" VERSION_TEXT;

// --- Inodes with more than one name, so that each is pared once ----------
// The run's table of them (treerun::seen) is open-addressed by dev and inode.
static size_t slot(const inode *table, size_t cap, dev_t dev, uint64_t ino) {
  size_t i = (static_cast<size_t>(ino) * 0x9e3779b97f4a7c15ull ^ static_cast<size_t>(dev)) & (cap - 1);
  while ((table[i].dev || table[i].ino) && !(table[i].dev == dev && table[i].ino == ino))
    i = (i + 1) & (cap - 1);
  return i;
}

// The entry for dev/ino, added when new; null when memory ran out.
static inode *remember(treerun *run, dev_t dev, uint64_t ino, bool *added) {
  if (2 * (run->seencount + 1) > run->seencap) {
    size_t cap = run->seencap ? run->seencap * 2 : 256;
    inode *table = static_cast<inode *>(calloc(cap, sizeof *table));
    if (!table)
      return nullptr;
    for (size_t i = 0; i < run->seencap; ++i) {
      const inode &old = run->seen[i];
      if (old.dev || old.ino)
        table[slot(table, cap, old.dev, old.ino)] = old;
    }
    free(run->seen);
    run->seen = table;
    run->seencap = cap;
  }
  inode *e = &run->seen[slot(run->seen, run->seencap, dev, ino)];
  *added = !(e->dev == dev && e->ino == ino && (dev || ino));
  if (*added) {
    *e = inode{dev, ino, false};
    ++run->seencount;
  }
  return e;
}

// True the first time an inode is offered (or after it moved), false after.
static bool firstvisit(treerun *run, const fileinfo &info) {
  if (info.nlink < 2)
    return true;
  bool added;
  inode *e = remember(run, info.dev, info.ino, &added);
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
// The folder /proc/self/fd is opened once (takeargument): each reopen then
// looks up one name instead of walking /proc/self/fd/N from the root.
static int openfound(treerun *run, int pathfd, const fileinfo &info, int flags) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  if (run->procfds >= 0) {
    char link[16];
    snprintf(link, sizeof link, "%d", pathfd);
    fd = openat(run->procfds, link, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) // O_NOATIME is for the owner alone
      fd = openat(run->procfds, link, flags);
    return fd;
  }
  fd = openat(run->currentdir, run->currentname, flags | O_NOFOLLOW | O_NOATIME);
  if (fd < 0 && errno == EPERM)
    fd = openat(run->currentdir, run->currentname, flags | O_NOFOLLOW);
  fileinfo now;
  if (fd >= 0 && (!lookup(fd, &now) || now.dev != info.dev || now.ino != info.ino)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// --- One file -------------------------------------------------------------
// The reason a left-alone file gets in -v lines and on stderr.
static void leave(treerun *run, const leaveverdict &verdict, const pareplan &plan) {
  ++run->total.left;
  run->total.before += plan.result.before;
  run->total.after += plan.result.before;
  leaveline(verdict);
  if (run->verbose) {
    char text[160];
    const char *message = leavemessage(verdict, text, sizeof text);
    fileline(plan.result.before, plan.result.before,
             message ? message : "left as it is: a separate debug file");
  }
}

static void countpared(treerun *run, const pareplan &plan) {
  ++run->total.pared;
  run->total.before += plan.result.before;
  run->total.after += plan.result.after;
  if (run->verbose)
    fileline(plan.result.before, plan.result.after, nullptr);
}

// Plans the turn on the program open read-only as fd (from head, the bytes
// the look read, where given) and judges it by the leave-alone rules. True
// when both read what they needed; *planned tells whether the plan did.
static bool judge(int fd, const fileinfo &info, const unsigned char *head, size_t headsize, pareplan *plan,
                  leaveverdict *verdict, bool *planned) {
  *verdict = leaveverdict{};
  *planned = head ? planlooked(fd, info.mode, info.size, head, headsize, true, plan) : planpare(fd, plan);
  return *planned && (!plan->result.written || leavealone(fd, plan, verdict));
}

// Plans the turn on the program open read-only as fd; 1 when it is to be
// written, 0 when it is done with (already pared, left as it is, failed).
static int planprogram(treerun *run, int fd, const fileinfo &info, const unsigned char *head, size_t headsize,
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
    leave(run, verdict, *plan);
  } else if (!judged) {
    // The class byte was good when the file was looked at: a line, where
    // elfpare has none, so that no failure goes unexplained.
    if (!planned && plan->elfclass > 0 && plan->elfclass != ELFCLASS32 && plan->elfclass != ELFCLASS64)
      err("unsupported ELF class.");
    ++run->total.failed;
  } else if (plan->android) {
    verdict.reason = leavereason::android;
    leave(run, verdict, *plan);
  } else if (!plan->result.written) {
    ++run->total.unchanged;
    run->total.before += plan->result.before;
    run->total.after += plan->result.after;
  } else if (verdict.reason != leavereason::none) {
    leave(run, verdict, *plan);
  } else {
    return 1;
  }
  return 0;
}

// Writes the plan through rw when it is open for writing, else through a
// read-write descriptor of the same inode opened now.
static void writeprogram(treerun *run, int pathfd, const fileinfo &info, int rw, pareplan *plan) {
  bool reopened = rw < 0;
  if (reopened && (rw = openfound(run, pathfd, info, O_RDWR)) < 0) {
    err(strerror(errno)), ++run->total.failed;
    return;
  }
  if (commitpare(rw, plan))
    countpared(run, *plan);
  else
    ++run->total.failed;
  fileinfo now;
  // A copy-up gave this name another inode: the old one is another file.
  // Only an overlay copies up.
  if (run->writelater && info.nlink > 1 && lookup(rw, &now) && (now.dev != info.dev || now.ino != info.ino)) {
    bool added;
    if (inode *e = remember(run, info.dev, info.ino, &added))
      e->moved = true;
    remember(run, now.dev, now.ino, &added);
  }
  if (reopened)
    close(rw);
}

// An execute bit, or a shared object's name ("libz.so", "libz.so.1.2.13"):
// what a program or a library most often has, and other files seldom.
static bool looksloadable(const char *name, mode_t mode) {
  if (mode & 0111)
    return true;
  const char *base = strrchr(name, '/');
  for (const char *p = strstr(base ? base : name, ".so"); p; p = strstr(p + 1, ".so"))
    if (p[3] == '\0' || p[3] == '.')
      return true;
  return false;
}

// Reads the file's first bytes and runs the turn on an ELF program; closes
// pathfd.
static void takefound(treerun *run, int pathfd, const fileinfo &info) {
  if (!firstvisit(run, info)) {
    close(pathfd);
    return;
  }
  ++run->total.looked;
  // Too short to be looked at as a program: not opened at all.
  if (info.size < EI_NIDENT + sizeof(Elf32_Half)) {
    close(pathfd);
    showprogress(run);
    return;
  }
  // Where opening for writing cannot copy the file up, one that looks like
  // a program or a library is opened for writing at once, which spares a
  // second open when it is pared. Where that is refused (a read-only file
  // or mount, an immutable file, a program running), it is read as any
  // other file.
  bool direct = !run->dryrun && !run->writelater && !info.fixed && looksloadable(run->currentname, info.mode);
  int fd = direct ? openfound(run, pathfd, info, O_RDWR) : -1;
  if (fd < 0) {
    direct = false;
    fd = openfound(run, pathfd, info, O_RDONLY);
  }
  if (fd < 0) {
    err(strerror(errno)), ++run->total.failed;
    close(pathfd);
    return;
  }
  // The ELF header and, most often, the program header table in one read:
  // the turn takes them from here.
  static unsigned char head[headblock]; // read anew for every file
  ssize_t n = pread(fd, head, sizeof head, 0);
  pareplan plan;
  if (n < 0) {
    err(strerror(errno)), ++run->total.failed;
  } else if (n == 0 || !isprogram(head, static_cast<size_t>(n)) ||
             !planprogram(run, fd, info, head, static_cast<size_t>(n), &plan)) {
    // Not an executable or a shared object, or nothing to write.
  } else if (run->dryrun) {
    countpared(run, plan);
    if (run->check)
      errf("not pared: %llu -> %llu bytes", static_cast<unsigned long long>(plan.result.before),
           static_cast<unsigned long long>(plan.result.after));
  } else if (run->storefd >= 0 && keeporiginal(run->storefd, fd, &plan) == 0) {
    ++run->total.failed; // the original could not be kept: not written
  } else {
    writeprogram(run, pathfd, info, direct ? fd : -1, &plan);
  }
  closepair(pathfd, fd);
  showprogress(run);
}

// The walk's callback: the file's directory and name serve only where /proc
// is not mounted.
static void takewalked(treerun *run, int dirfd, const char *name, int pathfd, const fileinfo &info) {
  run->currentdir = dirfd;
  run->currentname = name;
  takefound(run, pathfd, info);
}

// A named argument: a directory is walked, a regular file taken as in a
// walk. The name itself may be a symbolic link (the caller chose it); nothing
// under it is followed.
static void takeargument(treerun *run, const char *arg) {
  filename = arg;
  // Before the walk's descriptors, so that a file's O_PATH descriptor and
  // the one opened through it get neighbouring numbers.
  if (run->procfds == -2)
    run->procfds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // An empty name is no file, not the working directory.
  int fd = *arg ? open(arg, O_PATH | O_CLOEXEC) : (errno = ENOENT, -1);
  fileinfo info;
  if (fd < 0 || !lookup(fd, &info)) {
    err(strerror(errno)), ++run->total.failed;
    if (fd >= 0)
      close(fd);
    return;
  }
  setwalkedmount(run, info);
  // The walk stays on this mount, so one look tells for every file under
  // it; where the kind is unknown it may be an overlay.
  struct statfs fs;
  run->writelater = fstatfs(fd, &fs) != 0 || fs.f_type == OVERLAYFS_SUPER_MAGIC || (fs.f_flags & ST_RDONLY);
  if (S_ISDIR(info.mode)) {
    int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
      err(strerror(errno)), ++run->total.failed;
    else
      walktree(run, dir, arg, takewalked);
  } else if (S_ISREG(info.mode)) {
    run->currentdir = AT_FDCWD;
    run->currentname = arg;
    takefound(run, fd, info);
    return; // takefound closed it
  } else {
    err("not a regular file."), ++run->total.failed;
  }
  close(fd);
}

// --- The command line -------------------------------------------------------
enum { optcheck = 256, optdebugdir, optversion };
static const option longoptions[] = {
    {"dry-run", no_argument, nullptr, 'n'},
    {"check", no_argument, nullptr, optcheck},
    {"verbose", no_argument, nullptr, 'v'},
    {"debug-dir", required_argument, nullptr, optdebugdir},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, optversion},
    {nullptr, 0, nullptr, 0},
};

static const char *longname(int val) {
  for (const option *o = longoptions; o->name; ++o)
    if (o->val == val)
      return o->name;
  return nullptr;
}

// A bad argument: after the line that names it, where to read more; status
// 2, and nothing has been opened.
static int badusage() {
  fputs("Try 'elfpare-tree --help' for more information.\n", stderr);
  return 2;
}

// The line GNU getopt would print for the argument it refused, under this
// program's name whatever argv[0] is. optopt holds the option's value, or 0
// for an unknown or ambiguous long option, which is then arg.
static void refused(int code, int opt, const char *arg) {
  fputs("elfpare-tree: ", stderr);
  if (code == ':') { // only a long option takes an argument
    fprintf(stderr, "option '--%s' requires an argument\n", longname(opt));
  } else if (opt && longname(opt)) {
    fprintf(stderr, "option '--%s' doesn't allow an argument\n", longname(opt));
  } else if (opt) {
    char name[2] = {static_cast<char>(opt), '\0'};
    fputs("invalid option -- '", stderr);
    putname(stderr, name);
    fputs("'\n", stderr);
  } else {
    // An abbreviation of more than one long option is ambiguous.
    const char *name = strncmp(arg, "--", 2) == 0 ? arg + 2 : arg;
    size_t n = strcspn(name, "=");
    int matches = 0;
    for (const option *o = longoptions; o->name; ++o)
      matches += strncmp(o->name, name, n) == 0;
    fputs(matches > 1 ? "option '" : "unrecognized option '", stderr);
    putname(stderr, arg);
    if (matches > 1) {
      fputs("' is ambiguous; possibilities:", stderr);
      for (const option *o = longoptions; o->name; ++o)
        if (strncmp(o->name, name, n) == 0)
          fprintf(stderr, " '--%s'", o->name);
      fputs("\n", stderr);
    } else {
      fputs("'\n", stderr);
    }
  }
}

int main(int argc, char **argv) {
  progname = "elfpare-tree";
  setupdiagnostics();
  treerun run;
  const char *debugdir = nullptr;
  // Options anywhere before "--", as GNU tools take them, and every argument
  // read before anything is opened: "elfpare-tree DIR -n" must not pare DIR.
  // With the leading "-", getopt hands each DIR back in its place (code 1)
  // rather than permuting argv, so that an option after a DIR counts even
  // under POSIXLY_CORRECT, which turns permuting off. ":" tells a missing
  // argument apart. getopt itself prints nothing: its lines carry argv[0].
  int dirs = 0;
  opterr = 0;
  for (;;) {
    int code = getopt_long(argc, argv, "-:nvh", longoptions, nullptr);
    if (code == -1)
      break;
    switch (code) {
    case 1:
      // The DIRs are gathered at the front of argv, in slots getopt has
      // read past: it does not permute in this mode.
      argv[1 + dirs++] = optarg;
      break;
    case 'n':
      run.dryrun = true;
      break;
    case optcheck:
      run.dryrun = run.check = true;
      break;
    case 'v':
      run.verbose = true;
      break;
    case optdebugdir:
      debugdir = optarg;
      break;
    case 'h':
      fputs(usage, stdout);
      return 0;
    case optversion:
      fputs(VERSION_TEXT, stdout);
      return 0;
    default: // '?' or ':'
      refused(code, optopt, argv[optind - 1]);
      return badusage();
    }
  }
  // What follows "--" is DIRs too.
  while (optind < argc)
    argv[1 + dirs++] = argv[optind++];
  if (dirs == 0) {
    fputs("elfpare-tree: missing operand\n", stderr);
    return badusage();
  }
  // With --dry-run the store is not even created.
  if (debugdir && !run.dryrun) {
    run.storefd = openstore(debugdir);
    if (run.storefd < 0)
      return 1;
  }
  for (int i = 1; i <= dirs; ++i)
    takeargument(&run, argv[i]);

  filename = nullptr;
  printsummary(&run);
  fflush(stdout);
  if (run.storefd >= 0)
    close(run.storefd);
  endwalks(&run);
  free(run.seen);
  if (run.total.failed)
    return 1;
  return run.check && run.total.pared ? 1 : 0;
}
