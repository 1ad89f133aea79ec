// The leave-alone rules of elfpare-tree: programs that keep something of
// their own in their file past what the loader maps (an appended archive, a
// private section) or that are separate debug files. elfpare pares whatever
// it is named; a tree walk cannot ask, so such a file is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pare.h"

enum class leavereason { none, appended, privatesection, debugfile, android };

struct leaveverdict {
  leavereason reason = leavereason::none;
  uint64_t bytes = 0;    // appended: how many bytes lie past everything described
  bool sections = false; // appended: the file has a section header table to be past
  uint64_t index = 0;    // privatesection: the section's index
  char section[64]{};    // privatesection: the section's name as the file has it, cut to fit
};

// Decides from the plan (planpare's, on the same descriptor) and the file's
// section header table, its string table and the bytes past everything the
// headers describe, each read only where present: nothing at all is read
// for a separate debug file, nor for a file without a section header table
// and with nothing past its segments. The rules, first match wins:
// - debugfile: every PT_LOAD with PF_X has no file bytes, and there is one;
// - privatesection: a section with file bytes, without SHF_ALLOC, that
//   reaches past the length paring leaves, of a type and a name that no
//   compiler, linker or debugger gives;
// - appended: the file goes on past the end of its segments, its program
//   and section header tables and every section with file bytes, and a byte
//   past that point is not zero.
// 1 with *verdict set, 0 after one line when a read fails.
int leavealone(int fd, const pareplan *plan, leaveverdict *verdict);

// For a file whose plan failed after its header and program header table
// were read (plan->described set): a separate debug file made by eu-strip -f
// keeps its segments' file sizes, so its segments may reach past its end,
// which fails the plan. Sets verdict->reason to debugfile when its code
// sections hold no bytes; 1, or 0 when the section headers cannot be read.
int leaveunplanned(int fd, const pareplan *plan, leaveverdict *verdict);

// android is decided by the plan itself (pareplan::android), before any rule.

// The text after "elfpare-tree: PATH: " for a verdict, e.g. "left as it is:
// 2,416 bytes past its last section (an appended archive?)" ("segment" for
// a file without sections) or "left as it is: section .payload is not
// loaded and would be cut", the name with '?' for every byte that is not
// printable ASCII; null for reasons that get no line (none, debugfile).
const char *leavemessage(const leaveverdict &verdict, char *buffer, size_t size);

// The same text as the one line on stderr ("elfpare-tree: PATH: left as it
// is: ..."), through errf, so that the manual check finds each text; prints
// nothing where leavemessage gives null.
void leaveline(const leaveverdict &verdict);
