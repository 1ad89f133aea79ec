// libFuzzer target: runs elfpare's whole per-file turn on each input, held in
// a memfd and named through /proc/self/fd, and checks what the turn may do to
// the file:
//  - a failed turn leaves every byte as it was, writes nothing and never
//    claims corruption;
//  - a successful turn that leaves every byte as it was writes nothing
//    (unless the table overlaps the ELF header, see overlapsheader);
//  - a successful turn prints nothing, makes the file no longer, changes only
//    e_shoff, e_shentsize, e_shnum, e_shstrndx, p_offset and p_filesz, and
//    cuts off no byte that an entry in use hands to the loader unless that
//    byte is zero (the loader fills the gap from p_memsz with zeros anyway);
//  - paring the result again succeeds and changes nothing, except where the
//    table overlaps the ELF header (overlapsheader) or holds the file's last
//    non-zero byte (settlesinsidetable).
// A broken rule prints the reason on fd 2 and aborts, so libFuzzer keeps the
// input.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int elfpare_main(int argc, char **argv);

namespace {

int memfd = -1;
char path[64];
char prefix[96];
char messages[8192];

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  dprintf(2, "fuzz_pipeline: ");
  vdprintf(2, format, ap);
  dprintf(2, "\n");
  va_end(ap);
  abort();
}

struct Run {
  int status;
  Bytes bytes;
  std::string printed;
  bool written; // the file's modification time moved
};

// Set before each turn: any write or resize moves the modification time off
// it, whatever the clock's granularity.
constexpr timespec epoch{1, 0};

Run pare(const uint8_t *data, size_t size) {
  if (ftruncate(memfd, 0) != 0 || (size && pwrite(memfd, data, size, 0) != static_cast<ssize_t>(size)))
    fail("cannot fill the memfd");
  const timespec times[2] = {epoch, epoch};
  if (futimens(memfd, times) != 0)
    fail("cannot set the memfd's times");
  rewind(stderr);
  char name[] = "elfpare";
  char *argv[] = {name, path, nullptr};
  Run run;
  run.status = elfpare_main(2, argv);
  fflush(stderr);
  long printed = ftell(stderr);
  run.printed.assign(messages, printed > 0 ? static_cast<size_t>(printed) : 0);
  struct stat st;
  if (fstat(memfd, &st) != 0)
    fail("cannot stat the memfd");
  run.written = st.st_mtim.tv_sec != epoch.tv_sec || st.st_mtim.tv_nsec != epoch.tv_nsec;
  run.bytes.resize(st.st_size);
  if (st.st_size && pread(memfd, run.bytes.data(), st.st_size, 0) != st.st_size)
    fail("cannot read the memfd back");
  return run;
}

// A field of the input, read in the file's byte order.
uint64_t field(const Bytes &b, size_t offset, unsigned width, bool big) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint8_t byte = offset + i < b.size() ? b[offset + i] : 0;
    v |= static_cast<uint64_t>(byte) << (8 * (big ? width - 1 - i : i));
  }
  return v;
}

struct Layout {
  bool is64, big;
  unsigned ehsize, phentsize, word;
  uint64_t phoff, phnum;
  // Offsets within an entry.
  unsigned p_offset, p_vaddr, p_filesz, p_align;
};

Layout layout(const Bytes &b) {
  Layout l{};
  l.is64 = b[4] == 2;
  l.big = b[5] == 2;
  l.ehsize = l.is64 ? 64 : 52;
  l.phentsize = l.is64 ? 56 : 32;
  l.word = l.is64 ? 8 : 4;
  l.phoff = field(b, l.is64 ? 32 : 28, l.word, l.big);
  l.phnum = field(b, l.is64 ? 56 : 44, 2, l.big);
  l.p_offset = l.is64 ? 8 : 4;
  l.p_vaddr = l.is64 ? 16 : 8;
  l.p_filesz = l.is64 ? 32 : 16;
  l.p_align = l.is64 ? 48 : 28;
  return l;
}

// Bytes that the rewrite may change: four section header fields of the ELF
// header and two fields of each program header.
std::vector<bool> rewritable(const Layout &l, size_t size) {
  std::vector<bool> maychange(size, false);
  auto allow = [&](uint64_t offset, unsigned width) {
    for (uint64_t i = offset; i < offset + width && i < size; ++i)
      maychange[i] = true;
  };
  allow(l.is64 ? 40 : 32, l.word);         // e_shoff
  allow(l.is64 ? 58 : 46, 6);              // e_shentsize, e_shnum, e_shstrndx
  for (uint64_t i = 0; i < l.phnum; ++i) { // p_offset, p_filesz
    allow(l.phoff + i * l.phentsize + l.p_offset, l.word);
    allow(l.phoff + i * l.phentsize + l.p_filesz, l.word);
  }
  return maychange;
}

// A program header table that starts inside the ELF header. Such a table is
// written after the header, so its fitted p_offset and p_filesz values can
// land on header fields.
bool overlapsheader(const Layout &l) { return l.phoff < l.ehsize; }

void checkmessages(const Run &run, bool mayfail) {
  if (!mayfail && !run.printed.empty())
    fail("a successful turn printed: %s", run.printed.c_str());
  size_t start = 0;
  while (start < run.printed.size()) {
    size_t end = run.printed.find('\n', start);
    if (end == std::string::npos)
      fail("unterminated diagnostic: %s", run.printed.c_str());
    std::string line = run.printed.substr(start, end - start);
    if (line.compare(0, strlen(prefix), prefix) != 0)
      fail("diagnostic without the program and file name: %s", line.c_str());
    if (line.find("corrupted") != std::string::npos)
      fail("a file in memory was reported corrupted: %s", line.c_str());
    start = end + 1;
  }
}

void checkpared(const Bytes &in, const Bytes &out) {
  if (out.size() > in.size())
    fail("the file grew from %zu to %zu bytes", in.size(), out.size());
  const Layout l = layout(in);
  const uint64_t tableend = l.phoff + l.phnum * l.phentsize;
  // The length never drops below the end of the table or of the header.
  if (out.size() < tableend || out.size() < l.ehsize)
    fail("cut to %zu bytes, inside the header or the table (ends at %llu)", out.size(),
         static_cast<unsigned long long>(tableend));

  const std::vector<bool> maychange = rewritable(l, in.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (!maychange[i] && out[i] != in[i])
      fail("byte %zu changed from %02x to %02x", i, in[i], out[i]);

  // What the loader reads: for every entry in use, the bytes it lost must be
  // zeros, and what it still claims must lie inside the file.
  for (uint64_t i = 0; i < l.phnum; ++i) {
    const uint64_t at = l.phoff + i * l.phentsize;
    if (field(in, at, 4, l.big) == 0) // PT_NULL
      continue;
    const uint64_t offset = field(in, at + l.p_offset, l.word, l.big);
    const uint64_t filesz = field(in, at + l.p_filesz, l.word, l.big);
    const uint64_t newoffset = field(out, at + l.p_offset, l.word, l.big);
    const uint64_t newfilesz = field(out, at + l.p_filesz, l.word, l.big);
    if (newoffset + newfilesz > out.size())
      fail("entry %llu reaches past the new end", static_cast<unsigned long long>(i));
    uint64_t keptend = offset + newfilesz;
    if (newoffset != offset) {
      if (newfilesz != 0)
        fail("entry %llu moved but kept %llu bytes", static_cast<unsigned long long>(i),
             static_cast<unsigned long long>(newfilesz));
      keptend = offset;
      const uint64_t align = field(in, at + l.p_align, l.word, l.big);
      const uint64_t vaddr = field(in, at + l.p_vaddr, l.word, l.big);
      if (field(in, at, 4, l.big) == 1 && align > 1 && offset % align == vaddr % align &&
          newoffset % align != vaddr % align)
        fail("loadable entry %llu moved off its alignment", static_cast<unsigned long long>(i));
    } else if (newfilesz > filesz) {
      fail("entry %llu grew", static_cast<unsigned long long>(i));
    }
    for (uint64_t b = keptend; b < offset + filesz && b < in.size(); ++b)
      if (in[b] != 0)
        fail("entry %llu lost the non-zero byte at %llu", static_cast<unsigned long long>(i),
             static_cast<unsigned long long>(b));
  }
}

// The one way a second turn may differ from the first: when the last
// non-zero byte of the pared file lies in the program header table, the zero
// trimming of the first turn ended inside the table, and the entries fitted
// to that point changed the table's own bytes; the next turn then trims to
// another point (and the load alignment may no longer hold the size up), and
// fits the entries and the section header fields to it again. Nothing else
// may differ; checkpared(first, second) has already made sure that the file
// did not grow, kept its table, and that no entry in use lost a non-zero
// byte.
bool settlesinsidetable(const Bytes &first, const Bytes &second) {
  const Layout l = layout(first);
  const uint64_t tableend = l.phoff + l.phnum * l.phentsize;
  size_t last = first.size();
  while (last > 0 && first[last - 1] == 0)
    --last;
  if (last > tableend)
    return false;
  const std::vector<bool> maychange = rewritable(l, first.size());
  for (size_t b = 0; b < second.size(); ++b)
    if (first[b] != second[b] && !maychange[b])
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  memfd = memfd_create("elfpare-fuzz", 0);
  if (memfd < 0)
    fail("memfd_create failed");
  snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
  snprintf(prefix, sizeof prefix, "elfpare: %s: ", path);
  // The program's diagnostics go to memory: quick, and checked below. The
  // sanitizers and libFuzzer write to fd 2 directly and still show.
  stderr = fmemopen(messages, sizeof messages, "w");
  if (!stderr)
    fail("fmemopen failed");
  return 0;
}

// One turn on the given bytes with the rules that hold for every turn.
Run turn(const Bytes &in) {
  Run run = pare(in.data(), in.size());
  if (run.status != 0 && run.status != 1)
    fail("exit status %d", run.status);
  checkmessages(run, run.status != 0);
  if (run.status != 0 && (run.bytes != in || run.written))
    fail("a failed turn changed the file");
  if (run.status == 0 && run.bytes == in && run.written && !overlapsheader(layout(in)))
    fail("a turn that changed no byte wrote to the file");
  if (run.status == 0)
    checkpared(in, run.bytes);
  return run;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Bytes in(data, data + size);
  const Run first = turn(in);
  if (first.status != 0)
    return 0;
  const Run second = turn(first.bytes);
  // A table that overlaps the header rewrites header bytes (see
  // overlapsheader), so the next turn may refuse the file or cut further; it
  // is held only to the rules that every turn keeps, checked in turn().
  if (overlapsheader(layout(in)))
    return 0;
  if (second.status != 0)
    fail("paring the result again failed: %s", second.printed.c_str());
  if (second.bytes != first.bytes && !settlesinsidetable(first.bytes, second.bytes))
    fail("paring the result again changed it (%zu -> %zu bytes)", first.bytes.size(), second.bytes.size());
  return 0;
}
