// The walk of elfpare-tree: every entry under a directory, in byte order of
// names, without following a symbolic link, without entering another mount,
// on a stack of its own (any depth) with a bounded number of directory
// descriptors open. Nothing but directories is opened here, and those with
// O_NOFOLLOW; a file is handed on as an O_PATH descriptor, which reads and
// writes nothing and cannot open a device or a FIFO.
#pragma once

#include <cstdint>
#include <sys/types.h>

// What the walk knows of an entry: from one statx (fstat where the system
// lacks it) of its O_PATH descriptor.
struct fileinfo {
  dev_t dev;
  uint64_t ino; // 64 bits on every host: a 32-bit ino_t would wrap
  mode_t mode;
  nlink_t nlink;
  uint64_t size;
  uint64_t mount; // the mount ID, or 0 where the kernel does not give one
  bool fixed;     // immutable or append-only: no write can be made to it
};

// Fills info for the descriptor; 0 with errno set on failure.
int lookup(int fd, fileinfo *info);

// The walk's own state, kept in the run: the mount being walked, the path
// of the entry at hand and the stack of directories from the argument down.
struct walkframe;
struct walkstate {
  uint64_t mount = 0; // the mount ID, or 0 where the kernel does not give one
  dev_t dev = 0;
  char *path = nullptr;
  size_t pathcap = 0;
  walkframe *stack = nullptr;
  size_t stackcap = 0, depth = 0;
};

struct treerun;

// Closes both descriptors (either may be -1): in one call where their
// numbers are neighbours, as an entry's O_PATH descriptor and the one
// opened through it nearly always are, each taking the lowest free number.
void closepair(int a, int b);

// Gives back what the walks of the run held on to (the path and the stack),
// once the last argument is done.
void endwalks(treerun *run);

// Sets the mount being walked to that of the argument described by info.
void setwalkedmount(treerun *run, const fileinfo &info);

// Called for each regular file on the walked mount: name in the directory
// open as dirfd, with an O_PATH descriptor of it, which the callee closes
// (it may close it together with one of its own); filename holds its path.
using takefile = void (*)(treerun *run, int dirfd, const char *name, int pathfd, const fileinfo &info);

// Walks the directory open as dirfd (the walk owns and closes it), whose
// path is dirpath. Every failure gets one line and is counted in the run's
// totals; the walk goes on with the next entry. Under -v, a mount point or
// a file bound in from elsewhere, which the walk passes over, gets a line
// on stdout.
void walktree(treerun *run, int dirfd, const char *dirpath, takefile take);
