/*
 * Writes tab-separated file lines to stdout, and a progress line and closing summary to stderr, so
 * the two can be redirected apart. Progress and summary both read the counters in run->total.
 * Drawing progress sets progressshown, which tells the summary to erase that line first.
 */
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "diag.h"
#include "treerun.h"

// "file" or "files" after a count.
static const char *files(unsigned long long count) { return count == 1 ? "file" : "files"; }

void showprogress(treerun *run) {
  // Negative means not asked yet; the answer is kept, so later calls skip isatty.
  if (run->onterminal < 0)
    run->onterminal = isatty(STDERR_FILENO);
  if (!run->onterminal)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 4.9 s to 5.1 s gives 1000 - 800 = 200 ms, too soon
  // to redraw.
  long long ms =
      (now.tv_sec - run->lastprogress.tv_sec) * 1000LL + (now.tv_nsec - run->lastprogress.tv_nsec) / 1000000;
  if (ms < 250)
    return;
  run->lastprogress = now;
  const totals &t = run->total;
  fprintf(stderr, "\r\033[Kelfpare-tree: %llu %s, %llu %s, %llu already pared, %llu failed", t.looked,
          files(t.looked), t.pared, run->dryrun ? "to pare" : "pared", t.unchanged, t.failed);
  fflush(stderr);
  progressshown = true;
}

void fileline(uint64_t before, uint64_t after, const char *reason) {
  putname(stdout, filename);
  printf("\t%" PRIu64 "\t%" PRIu64, before, after);
  if (reason)
    printf("\t%s", reason);
  putchar('\n');
}

void passline(const char *reason) {
  putname(stdout, filename);
  printf("\t-\t-\t%s\n", reason);
}

void printsummary(const treerun *run) {
  if (progressshown)
    fputs("\r\033[K", stderr);
  progressshown = false;
  const totals &t = run->total;
  bool dryrun = run->dryrun;
  unsigned long long saved = t.before - t.after;
  // Left files add equally to both totals: 1000 -> 600 pared plus 1000 left gives 400 of 2000,
  // 20.0%. Zero bytes before would divide by zero.
  double percent = t.before ? 100.0 * static_cast<double>(saved) / static_cast<double>(t.before) : 0.0;
  fprintf(stderr,
          "elfpare-tree: %llu %s looked at, %llu ELF %s %s, %llu already pared, %llu left as %s, "
          "%llu failed; %llu -> %llu bytes (%.1f%% %s)%s\n",
          t.looked, files(t.looked), t.pared, files(t.pared), dryrun ? "to pare" : "pared", t.unchanged,
          t.left, t.left == 1 ? "it is" : "they are", t.failed, t.before, t.after, percent,
          dryrun ? "to save" : "saved", dryrun ? "; nothing written" : "");
}
