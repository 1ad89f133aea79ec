// Everything one run of elfpare-tree holds: its options, its counters and
// its handles. main owns the one instance and hands it down by pointer to
// the walk (walk.cpp), the turn (tree.cpp) and the report (report.cpp), so
// that what any of them reads or changes shows in their parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/types.h>

#include "walk.h"

struct totals {
  unsigned long long looked, pared, unchanged, left, failed, before, after;
};

// An inode with more than one name, so that each is pared once. An overlay
// file system may give a file another inode when it is first written (its
// copy-up); the names it did not copy up with it keep the old inode and are
// files of their own, so that inode is marked moved and taken again when met.
struct inode {
  dev_t dev;
  uint64_t ino;
  bool moved;
};

struct treerun {
  // The options, set before anything is opened.
  bool dryrun = false;  // -n: decide everything, write nothing
  bool check = false;   // --check: as -n, and status 1 when a file would be pared
  bool verbose = false; // -v: a line on stdout per file pared or left, and per mount not entered

  int storefd = -1; // the debug store of --debug-dir, or -1
  // The mount of the argument at hand: an overlay copies a file up when it
  // is opened for writing, and a read-only mount refuses it. Either way, a
  // file is opened for writing only once it is known to need it.
  bool writelater = true;
  int procfds = -2;      // /proc/self/fd, opened before the first argument; -1 where it is missing
  inode *seen = nullptr; // open-addressed table of the inodes with more than one name
  size_t seencap = 0, seencount = 0;
  totals total = {};

  // Where the file being taken lies, for a reopen by name without /proc.
  int currentdir = AT_FDCWD;
  const char *currentname = nullptr;

  walkstate walk;

  // The progress line on a terminal.
  int onterminal = -1; // not yet asked
  timespec lastprogress = {};
};
