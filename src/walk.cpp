#include "walk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "diag.h"
#include "report.h"
#include "treerun.h"

// --- What an entry is --------------------------------------------------------
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif

int lookup(int fd, fileinfo *info) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
    info->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    info->ino = sx.stx_ino;
    info->mode = sx.stx_mode;
    info->nlink = sx.stx_nlink;
    info->size = sx.stx_size;
    info->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    info->fixed =
        (sx.stx_attributes & sx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    return 1;
  }
  if (errno != ENOSYS)
    return 0;
  struct stat st; // a kernel before statx
  if (fstat(fd, &st) != 0)
    return 0;
  *info =
      fileinfo{st.st_dev, st.st_ino, st.st_mode, st.st_nlink, static_cast<uint64_t>(st.st_size), 0, false};
  return 1;
}

void setwalkedmount(treerun *run, const fileinfo &info) {
  run->walk.mount = info.mount;
  run->walk.dev = info.dev;
}

// True when info lies on the mount being walked: the same mount ID where the
// kernel gives one, else the same device. A bind mount has its own ID.
static bool onwalkedmount(const walkstate &w, const fileinfo &info) {
  if (info.dev != w.dev)
    return false;
  return w.mount == 0 || info.mount == 0 || info.mount == w.mount;
}

// --- The path of the entry at hand, for messages -------------------------
// Puts "/name" (or name alone at 0) at w.path[at], growing the buffer; the
// new length, or 0 when memory ran out.
static size_t setpath(walkstate &w, size_t at, const char *name) {
  size_t n = strlen(name), need = at + 1 + n + 1;
  if (need > w.pathcap) {
    char *grown = static_cast<char *>(realloc(w.path, need * 2));
    if (!grown)
      return 0;
    w.path = grown;
    w.pathcap = need * 2;
  }
  if (at > 0 && w.path[at - 1] != '/')
    w.path[at++] = '/';
  memcpy(w.path + at, name, n + 1);
  filename = w.path;
  return at + n;
}

// Makes path[0..len) the path at hand again, for a message about a directory.
static void cutpath(walkstate &w, size_t len) {
  w.path[len] = '\0';
  filename = w.path;
}

// --- The stack of directories being walked ---------------------------------
// One frame per directory from the argument down to the one at hand. Only
// the deepest few hold a descriptor; a frame that lost its own gets it back
// through ".." of the frame above it, checked against the device and inode
// it had, when the walk returns to it.
struct entry {
  const char *name;
  unsigned char type; // d_type: DT_REG, DT_DIR, DT_UNKNOWN, ...
};
struct walkframe {
  char *names;    // the directory's records as getdents64 gave them
  entry *entries; // pointing into names, sorted
  int count, next;
  int fd;         // -1 while closed to bound the descriptors held
  int pathfd;     // the O_PATH descriptor fd was opened through, held beside
                  // it so that both go in one call; -1 where there is none
  size_t namepos; // its name is path[namepos..len)
  size_t len;
  dev_t dev;
  uint64_t ino;
};
constexpr size_t keptopen = 32;

// Byte order, not the locale's: the same tree is walked the same way
// everywhere.
static int byname(const void *a, const void *b) {
  return strcmp(static_cast<const entry *>(a)->name, static_cast<const entry *>(b)->name);
}

// Reads every entry of the directory open as fd but "." and "..", straight
// from its descriptor (no second open of it, as opendir makes), and sorts
// them. 1, or 0 with errno set and nothing held.
static int readentries(int fd, walkframe *f) {
  size_t cap = 32 * 1024, used = 0;
  char *names = static_cast<char *>(malloc(cap));
  for (;;) {
    if (!names)
      return errno = ENOMEM, 0;
    ssize_t n = getdents64(fd, names + used, cap - used);
    if (n < 0) {
      free(names);
      return 0;
    }
    if (n == 0)
      break;
    used += static_cast<size_t>(n);
    if (cap - used < 16 * 1024) { // room for the longest record, and then some
      char *grown = static_cast<char *>(realloc(names, cap * 2));
      if (!grown)
        free(names);
      names = grown;
      cap *= 2;
    }
  }
  // Only what was read is kept: a deep tree holds one listing per level.
  if (char *fitted = static_cast<char *>(realloc(names, used ? used : 1)))
    names = fitted;
  int count = 0;
  for (size_t at = 0; at < used; at += reinterpret_cast<dirent64 *>(names + at)->d_reclen)
    ++count;
  entry *entries = static_cast<entry *>(malloc((count ? count : 1) * sizeof *entries));
  if (!entries) {
    free(names);
    return errno = ENOMEM, 0;
  }
  int kept = 0;
  for (size_t at = 0; at < used; at += reinterpret_cast<dirent64 *>(names + at)->d_reclen) {
    const dirent64 *d = reinterpret_cast<dirent64 *>(names + at);
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
      entries[kept++] = entry{d->d_name, d->d_type};
  }
  qsort(entries, static_cast<size_t>(kept), sizeof *entries, byname);
  f->names = names;
  f->entries = entries;
  f->count = kept;
  f->next = 0;
  return 1;
}

// Pushes the directory open as fd (through pathfd, or -1), whose path is
// path[0..len); reads its entries. Closes both and reports on failure.
static void push(treerun *run, int fd, int pathfd, size_t namepos, size_t len, const fileinfo &info) {
  walkstate &w = run->walk;
  if (w.depth == w.stackcap) {
    size_t cap = w.stackcap ? w.stackcap * 2 : 64;
    walkframe *grown = static_cast<walkframe *>(realloc(w.stack, cap * sizeof *grown));
    if (!grown) {
      cutpath(w, len);
      err(strerror(ENOMEM)), ++run->total.failed;
      closepair(pathfd, fd);
      return;
    }
    w.stack = grown;
    w.stackcap = cap;
  }
  walkframe *stack = w.stack;
  size_t depth = w.depth;
  walkframe &f = stack[depth];
  if (!readentries(fd, &f)) {
    cutpath(w, len);
    err(strerror(errno)), ++run->total.failed;
    closepair(pathfd, fd);
    return;
  }
  // The descriptors of the frame keptopen levels up are given back; the
  // argument's own frame keeps its descriptor, from which any frame can be
  // found again.
  if (depth > keptopen && stack[depth - keptopen].fd >= 0) {
    walkframe &given = stack[depth - keptopen];
    closepair(given.pathfd, given.fd);
    given.fd = given.pathfd = -1;
  }
  f.fd = fd;
  f.pathfd = pathfd;
  f.namepos = namepos;
  f.len = len;
  f.dev = info.dev;
  f.ino = info.ino;
  w.depth = depth + 1;
}

// Opens name in dirfd as a directory that must be dev/ino; -1 otherwise.
static int reopenas(int dirfd, const char *name, dev_t dev, uint64_t ino) {
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  fileinfo info;
  if (fd >= 0 && (!lookup(fd, &info) || info.dev != dev || info.ino != ino)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Gives frame i its descriptor back: through ".." of frame i + 1 when that
// one is still open (the cheap way), else by name from the nearest frame
// above it that has one. -1 when the directory is not where it was.
static int reopen(const walkstate &w, size_t i, int below) {
  const walkframe *stack = w.stack;
  const walkframe &f = stack[i];
  if (below >= 0) {
    int fd = reopenas(below, "..", f.dev, f.ino);
    if (fd >= 0)
      return fd;
  }
  size_t j = i;
  while (stack[j].fd < 0) // frame 0 always has one
    --j;
  int fd = stack[j].fd;
  char name[NAME_MAX + 1];
  for (size_t k = j + 1; k <= i && fd >= 0; ++k) {
    size_t n = stack[k].len - stack[k].namepos;
    memcpy(name, w.path + stack[k].namepos, n);
    name[n] = '\0';
    int next = reopenas(fd, name, stack[k].dev, stack[k].ino);
    if (fd != stack[j].fd)
      close(fd);
    fd = next;
  }
  return fd;
}

static void pop(treerun *run) {
  walkstate &w = run->walk;
  size_t depth = --w.depth;
  walkframe &f = w.stack[depth];
  free(f.entries);
  free(f.names);
  if (depth > 0 && w.stack[depth - 1].fd < 0) {
    walkframe &up = w.stack[depth - 1];
    up.fd = reopen(w, depth - 1, f.fd);
    if (up.fd < 0) {
      cutpath(w, up.len);
      err("directory moved while the tree was walked"), ++run->total.failed;
      up.next = up.count; // its other entries cannot be reached safely
    }
  }
  closepair(f.pathfd, f.fd);
}

// One entry of the directory at the top of the stack.
// f is the frame at the top of the stack; a push may move the stack, so f
// is not used after it.
static void takeentry(treerun *run, walkframe &f, const entry *d, takefile take) {
  unsigned char listed = d->type;
  // Listed as a link, FIFO, socket or device: never opened.
  if (listed != DT_REG && listed != DT_DIR && listed != DT_UNKNOWN)
    return;
  size_t at = setpath(run->walk, f.len, d->name);
  if (at == 0) {
    err(strerror(ENOMEM)), ++run->total.failed;
    return;
  }
  int fd = openat(f.fd, d->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  fileinfo info;
  if (fd < 0 || !lookup(fd, &info)) {
    err(strerror(errno)), ++run->total.failed;
    if (fd >= 0)
      close(fd);
    return;
  }
  if (S_ISREG(info.mode)) {
    if (onwalkedmount(run->walk, info)) {
      take(run, f.fd, d->name, fd, info);
      return; // the descriptor is the callee's now
    }
    if (run->verbose) // a file bound in from elsewhere is passed over
      passline("passed over: another mount");
  } else if (S_ISDIR(info.mode)) {
    if (onwalkedmount(run->walk, info)) {
      int sub = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) {
        push(run, sub, fd, at - strlen(d->name), at, info);
        return; // both descriptors are the frame's now
      }
      err(strerror(errno)), ++run->total.failed;
    } else if (run->verbose) { // a mount point is passed over, as find -xdev does
      passline("not entered: another mount");
    }
  } else if (!S_ISLNK(info.mode) && listed != DT_UNKNOWN) {
    // Listed as a file or a directory, and now something else.
    err("not a regular file."), ++run->total.failed;
  }
  close(fd);
}

void walktree(treerun *run, int dirfd, const char *dirpath, takefile take) {
  walkstate &w = run->walk;
  size_t len = setpath(w, 0, dirpath);
  fileinfo info;
  if (len == 0)
    errno = ENOMEM;
  if (len == 0 || !lookup(dirfd, &info)) {
    err(strerror(errno)), ++run->total.failed;
    close(dirfd);
    return;
  }
  w.depth = 0;
  push(run, dirfd, -1, 0, len, info);
  while (w.depth > 0) {
    walkframe &f = w.stack[w.depth - 1];
    if (f.next == f.count) {
      pop(run);
      continue;
    }
    takeentry(run, f, &f.entries[f.next++], take);
  }
}

void closepair(int a, int b) {
#ifdef SYS_close_range
  unsigned low = static_cast<unsigned>(a < b ? a : b);
  if (a >= 0 && b >= 0 && (a == b + 1 || b == a + 1) && syscall(SYS_close_range, low, low + 1, 0) == 0)
    return;
#endif
  if (a >= 0)
    close(a);
  if (b >= 0)
    close(b);
}

void endwalks(treerun *run) {
  walkstate &w = run->walk;
  free(w.stack);
  free(w.path);
  w = walkstate{};
}
