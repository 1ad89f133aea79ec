#include "diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

const char *progname;
const char *filename;
bool progressshown = false;

static void eraseprogress() {
  if (progressshown)
    fputs("\r\033[K", stderr);
  progressshown = false;
}

// The length of the UTF-8 sequence at s, or 0 when s does not start one.
static int sequence(const unsigned char *s) {
  int n = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 ? 2 : 0;
  if (s[0] > 0xf4)
    return 0;
  for (int i = 1; i < n; ++i)
    if ((s[i] & 0xc0) != 0x80)
      return 0;
  return n;
}

// True for the bytes a terminal may act on: C0 controls, DEL, and C1
// controls, whether encoded in UTF-8 or standing alone.
static bool actson(const unsigned char *s, int n) {
  if (n == 2)
    return s[0] == 0xc2 && s[1] < 0xa0;
  return n == 0 && (s[0] < 0x20 || s[0] == 0x7f || (s[0] >= 0x80 && s[0] < 0xa0));
}

void putname(FILE *out, const char *name) {
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  bool quote = false;
  for (const unsigned char *p = s; *p && !quote;) {
    int n = *p < 0x80 ? 1 : sequence(p);
    quote = actson(p, *p < 0x80 ? 0 : n);
    p += n ? n : 1;
  }
  if (!quote) {
    fputs(name, out);
    return;
  }
  fputs("$'", out);
  for (const unsigned char *p = s; *p;) {
    int n = *p < 0x80 ? 1 : sequence(p);
    if (actson(p, *p < 0x80 ? 0 : n) || (n == 0 && *p >= 0x80)) {
      // Every byte of the control, or the stray byte, as \xHH; the common
      // ones by their letters.
      int bytes = n ? n : 1;
      for (int i = 0; i < bytes; ++i) {
        unsigned char c = p[i];
        const char *named = c == '\n'   ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                            : c == 0x1b ? "\\E"
                                        : nullptr;
        if (named)
          fputs(named, out);
        else
          fprintf(out, "\\x%02x", c);
      }
      p += bytes;
      continue;
    }
    if (*p == '\'' || *p == '\\')
      fputc('\\', out);
    fwrite(p, 1, static_cast<size_t>(n), out);
    p += n;
  }
  fputc('\'', out);
}

static char diagbuffer[BUFSIZ];

void setupdiagnostics() { setvbuf(stderr, diagbuffer, _IOLBF, sizeof diagbuffer); }

// "progname: filename: " with the file name quoted where it must be.
static void putprefix() {
  eraseprogress();
  putname(stderr, progname);
  fputs(": ", stderr);
  putname(stderr, filename);
  fputs(": ", stderr);
}

// While held, a diagnostic is kept, not printed, until the caller knows
// whether it is news: the first one only, as the first failing stage ends a
// turn.
static bool holding, held;
static char heldmessage[512];

static int deliver(const char *message) {
  if (holding) {
    if (!held)
      snprintf(heldmessage, sizeof heldmessage, "%s", message);
    held = true;
    return 0;
  }
  putprefix();
  fprintf(stderr, "%s\n", message);
  return 0;
}

void holddiagnostics() {
  holding = true;
  held = false;
}

void releasediagnostics(bool print) {
  holding = false;
  if (held && print)
    deliver(heldmessage);
  held = false;
}

int err(const char *message) { return deliver(message); }

int errf(const char *format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return deliver(message);
}

int errwith(const char *what, int error) {
  char message[512];
  snprintf(message, sizeof message, "%s: %s", what, strerror(error));
  return deliver(message);
}

// False, with EOVERFLOW, for a position that no 32-bit file offset reaches.
static bool inreach(uint64_t position) {
  if (position <= maxfileoffset)
    return true;
  errno = EOVERFLOW;
  return false;
}

ssize_t readat(int fd, void *buffer, size_t count, uint64_t offset) {
  return inreach(offset) ? pread(fd, buffer, count, static_cast<off_t>(offset)) : -1;
}

ssize_t writeat(int fd, const void *buffer, size_t count, uint64_t offset) {
  return inreach(offset) ? pwrite(fd, buffer, count, static_cast<off_t>(offset)) : -1;
}

int resizefile(int fd, uint64_t length) {
  return inreach(length) ? ftruncate(fd, static_cast<off_t>(length)) : -1;
}

// Room for the largest stretch read ahead: a block of section headers with
// the names before it, and the trimming's first block a few KiB below.
constexpr size_t aheadroom = 80 * 1024;
alignas(8) static unsigned char aheadbytes[aheadroom];
static struct {
  int fd = -1; // -1: nothing kept
  uint64_t offset = 0, size = 0;
} ahead;

// Whether [offset, offset + count) of fd lies wholly in what is kept.
static bool kept(int fd, uint64_t offset, size_t count) {
  return fd == ahead.fd && offset >= ahead.offset && offset - ahead.offset <= ahead.size &&
         count <= ahead.size - (offset - ahead.offset);
}

void readahead(int fd, uint64_t offset, size_t count) {
  if (kept(fd, offset, count))
    return;
  forgetahead();
  if (count > aheadroom || readat(fd, aheadbytes, count, offset) != static_cast<ssize_t>(count))
    return;
  ahead.fd = fd;
  ahead.offset = offset;
  ahead.size = count;
}

void forgetahead() { ahead.fd = -1; }

int readcontents(int fd, void *buffer, size_t count, uint64_t offset) {
  if (kept(fd, offset, count)) {
    memcpy(buffer, aheadbytes + (offset - ahead.offset), count);
    return 1;
  }
  errno = 0;
  if (readat(fd, buffer, count, offset) != static_cast<ssize_t>(count))
    return err(errno ? strerror(errno) : "cannot read file contents");
  return 1;
}
