// What elfpare-tree tells: the summary line, a progress line on a terminal,
// and the per-file lines of --verbose and --check.
#pragma once

#include <cstdint>

struct treerun;

// Redraws the progress line, at most four times a second, when stderr is a
// terminal.
void showprogress(treerun *run);

// One line on stdout: "PATH\tBEFORE\tAFTER", and "\tREASON" for a file
// left as it is; the path is filename, quoted as in messages.
void fileline(uint64_t before, uint64_t after, const char *reason);

// One line on stdout for an entry the walk passes over without reading it:
// "PATH\t-\t-\tREASON".
void passline(const char *reason);

// The last line on stderr, with the counts of the run.
void printsummary(const treerun *run);
