#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "diag.h"

totals total;
bool dryrun, verbose;

void countfailure() { ++total.failed; }

static int onterminal = -1; // not yet asked
static timespec lastprogress;

void showprogress() {
  if (onterminal < 0)
    onterminal = isatty(STDERR_FILENO);
  if (!onterminal)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (now.tv_sec - lastprogress.tv_sec) * 1000LL + (now.tv_nsec - lastprogress.tv_nsec) / 1000000;
  if (ms < 250)
    return;
  lastprogress = now;
  fprintf(stderr, "\r\033[Kelfpare-tree: %llu files, %llu %s, %llu already pared, %llu failed", total.looked,
          total.pared, dryrun ? "to pare" : "pared", total.unchanged, total.failed);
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

void printsummary() {
  if (progressshown)
    fputs("\r\033[K", stderr);
  progressshown = false;
  unsigned long long saved = total.before - total.after;
  double percent =
      total.before ? 100.0 * static_cast<double>(saved) / static_cast<double>(total.before) : 0.0;
  fprintf(stderr,
          "elfpare-tree: %llu files looked at, %llu ELF files %s, %llu already pared, %llu left as they are, "
          "%llu failed; %llu -> %llu bytes (%.1f%% %s)%s\n",
          total.looked, total.pared, dryrun ? "to pare" : "pared", total.unchanged, total.left, total.failed,
          total.before, total.after, percent, dryrun ? "to save" : "saved",
          dryrun ? "; nothing written" : "");
}
