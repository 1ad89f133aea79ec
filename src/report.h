// What elfpare-tree tells: the summary line, a progress line on a terminal,
// and the per-file lines of --verbose and --check.
#pragma once

#include <cstdint>

struct totals {
  unsigned long long looked, pared, unchanged, left, failed, before, after;
};
extern totals total;

// Set by the options before the walk.
extern bool dryrun, verbose;

void countfailure();

// Redraws the progress line, at most four times a second, when stderr is a
// terminal.
void showprogress();

// One line on stdout: "PATH\tBEFORE\tAFTER", and "\tREASON" for a file
// left as it is; the path is filename, quoted as in messages.
void fileline(uint64_t before, uint64_t after, const char *reason);

// The last line on stderr, with the counts of the run.
void printsummary();
