// The debug store of elfpare-tree: each file's original bytes kept by its
// GNU build-id before it is pared, as DIR/.build-id/xx/rest.debug and a hard
// link DIR/.build-id/xx/rest, the layout gdb, elfutils and debuginfod read.
#pragma once

#include "pare.h"

// Opens the store's root directory, creating it (and nothing above it) when
// missing; the descriptor, or -1 after one line naming dir.
int openstore(const char *dir);

// Keeps the file open as fd (read-only, not yet written; plan from planpare
// on it) in the store. 1 when kept, or already there with the same bytes;
// 2 when the file has no build-id ("no build-id: original not kept" has been
// printed; the file is still to be pared); 0 after one line, and the file
// must not be written.
int keeporiginal(int storefd, int fd, const pareplan *plan);
