// The leave-alone rules of elfpare-tree: programs that keep something of
// their own in their file past what the loader maps (an appended archive, a
// private section) or that are separate debug files. elfpare pares whatever
// it is named; a tree walk cannot ask, so such a file is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pare.h"

enum class leavereason { none, appended, privatesection, debugfile };

struct leaveverdict {
  leavereason reason = leavereason::none;
  uint64_t bytes = 0;  // appended: how many bytes lie past everything described
  char section[64]{};  // privatesection: the section's name, cut to fit
};

// Decides from the plan (planpare's, on the same descriptor) and the file's
// section header table, its string table and the bytes past everything the
// headers describe, each read only where present. 1 with *verdict set, 0
// after one line when a read fails.
int leavealone(int fd, const pareplan *plan, leaveverdict *verdict);

// The text after "elfpare-tree: PATH: " for a verdict, e.g. "left as it is:
// 2,416 bytes past its last section (an appended archive?)"; null for
// reasons that get no line (none, debugfile).
const char *leavemessage(const leaveverdict &verdict, char *buffer, size_t size);
