// The debug store of elfpare-tree: each file's original bytes kept by its
// GNU build-id before it is pared, as DIR/.build-id/xx/rest.debug and a hard
// link DIR/.build-id/xx/rest, the layout gdb, elfutils and debuginfod read
// (xx the build-id's first byte in lower-case hex, rest the others).
#pragma once

#include "pare.h"

// Opens the store's root directory, creating it (and nothing above it) when
// missing; the descriptor, or -1 after one line naming dir. A root that is
// a symbolic link is refused like any link inside the store.
int openstore(const char *dir);

// Keeps the file open as fd (readable, not yet written; plan from planpare
// on it) in the store. The build-id is the first GNU build-id note in the
// PT_NOTE entries of the rewritten table, the one a debugger reads from the
// pared file. No symbolic link inside the store is followed; a new entry is
// written under a temporary name (reflinked where the file system can,
// else copied), synced, then linked into place, so that it is whole or
// absent. Files get the original's mode bits within 0644 (its owner may
// always read), less the umask, and belong to whoever runs the tool.
// 1 when kept, or already there with the same bytes (a missing second name
// is made); 2 when the file has no build-id ("no build-id: original not
// kept" has been printed; the file is still to be pared); 0 after one line,
// and the file must not be written: other bytes under the same build-id, a
// link in the way, or a failed read or write.
int keeporiginal(int storefd, int fd, const pareplan *plan);
