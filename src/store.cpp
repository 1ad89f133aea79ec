#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"
#include "ident.h"

static bool islink(int dirfd, const char *name);

int openstore(const char *dir) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(dir, flags);
  // Only the last component is made: a mistyped parent is an error, not a
  // new tree of directories.
  if (fd < 0 && errno == ENOENT && (mkdir(dir, 0755) == 0 || errno == EEXIST))
    fd = open(dir, flags);
  if (fd < 0) {
    int error = errno;
    bool link = (error == ENOTDIR || error == ELOOP) && islink(AT_FDCWD, dir);
    const char *file = filename;
    filename = dir;
    errno = error;
    if (link)
      err("cannot open debug store: a symbolic link, not followed");
    else
      errwith("cannot open debug store", errno);
    filename = file;
  }
  return fd;
}

// --- The build-id -------------------------------------------------------------
// Ids longer than this are not taken: 20 bytes is what GNU ld and lld write
// (sha1), 16 for md5 and uuid; a name must stay within NAME_MAX.
constexpr size_t maxidsize = 64;

// The note segments are read this far at most, together: a build-id note
// sits near the start of its segment, and a crafted table whose thousands of
// entries all name one large segment costs no more than this.
constexpr uint64_t notebudget = 1 << 20;
alignas(8) static unsigned char notes[64 * 1024];

static uint64_t alignup(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The first GNU build-id note in the segment bytes[0..size); its length, or
// 0 when there is none. align is the entry's p_align: an 8-aligned note
// segment pads names and descriptors to 8 bytes, any other to 4.
static size_t buildidin(const unsigned char *bytes, uint64_t size, uint64_t align, unsigned char *id) {
  uint64_t a = align == 8 ? 8 : 4;
  for (uint64_t at = 0; size - at >= sizeof(Elf32_Nhdr);) {
    Elf32_Nhdr nhdr;
    memcpy(&nhdr, bytes + at, sizeof nhdr);
    uint64_t namesz = getfield(nhdr.n_namesz), descsz = getfield(nhdr.n_descsz);
    uint64_t desc = alignup(at + sizeof nhdr + namesz, a), next = alignup(desc + descsz, a);
    if (desc + descsz > size)
      return 0;
    if (getfield(nhdr.n_type) == NT_GNU_BUILD_ID && namesz == 4 &&
        memcmp(bytes + at + sizeof nhdr, "GNU", 4) == 0 && descsz >= 2 && descsz <= maxidsize) {
      memcpy(id, bytes + desc, descsz);
      return descsz;
    }
    at = next;
  }
  return 0;
}

// Looks through the PT_NOTE entries of the rewritten table: a note cut off
// by the paring is not one a debugger can find in the pared file. 1 with
// *idsize set (0 for none), 0 after one line.
template <typename E>
static int findbuildid(int fd, const pareplan *plan, unsigned char *id, size_t *idsize) {
  auto *ehdr = reinterpret_cast<const typename E::Ehdr *>(plan->image);
  auto *table = static_cast<const typename E::Phdr *>(plan->table);
  uint64_t phnum = getfield(ehdr->e_phnum), budget = notebudget;
  *idsize = 0;
  for (uint64_t i = 0; i < phnum && budget > 0; ++i) {
    const typename E::Phdr &ph = table[i];
    uint64_t offset = getfield(ph.p_offset), size = getfield(ph.p_filesz);
    if (getfield(ph.p_type) != PT_NOTE || size == 0 || offset >= plan->result.before)
      continue;
    size = std::min({size, plan->result.before - offset, uint64_t{sizeof notes}, budget});
    budget -= size;
    if (!readcontents(fd, notes, size, offset))
      return 0;
    if ((*idsize = buildidin(notes, size, getfield(ph.p_align), id)) != 0)
      return 1;
  }
  return 1;
}

// --- The store's entries --------------------------------------------------------
// The directory at hand relative to the store's root, for messages.
static char entry[sizeof ".build-id/xx/"];

// The entry name in that directory, as messages name it.
static const char *entryname(const char *name) {
  static char where[sizeof entry + 2 * maxidsize + 64];
  snprintf(where, sizeof where, "%s%s", entry, name);
  return where;
}

static int storefailwith(const char *name, int error) {
  if (error == ELOOP)
    return errf("debug store: %s: a symbolic link, not followed", entryname(name));
  return errf("debug store: %s: %s", entryname(name), strerror(error));
}

// True when the name in dirfd is a symbolic link: what O_NOFOLLOW with
// O_DIRECTORY reports as "Not a directory".
static bool islink(int dirfd, const char *name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (making it if missing) the directory name inside dirfd; never a
// symbolic link, which could lead out of the store. The descriptor, or -1
// after one line.
static int enterdir(int dirfd, const char *name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dirfd, name, flags);
  if (fd < 0 && errno == ENOENT && (mkdirat(dirfd, name, 0755) == 0 || errno == EEXIST))
    fd = openat(dirfd, name, flags);
  if (fd < 0)
    storefailwith(name, errno == ENOTDIR && islink(dirfd, name) ? ELOOP : errno);
  return fd;
}

alignas(64) static unsigned char ours[64 * 1024], theirs[64 * 1024];

// 1 when the store file open as kept holds exactly fd's first length bytes,
// 0 when it differs, -1 after one line.
static int samebytes(int kept, const char *name, int fd, uint64_t length) {
  struct stat st;
  if (fstat(kept, &st) != 0)
    return storefailwith(name, errno), -1;
  if (!S_ISREG(st.st_mode))
    return errf("debug store: %s: not a regular file", entryname(name)), -1;
  if (static_cast<uint64_t>(st.st_size) != length)
    return 0;
  for (uint64_t at = 0; at < length;) {
    size_t n = std::min(uint64_t{sizeof ours}, length - at);
    if (!readcontents(fd, ours, n, at))
      return -1;
    errno = 0;
    if (readat(kept, theirs, n, at) != static_cast<ssize_t>(n))
      return (errno ? storefailwith(name, errno)
                    : errf("debug store: %s: cannot read file contents", entryname(name))),
             -1;
    if (memcmp(ours, theirs, n) != 0)
      return 0;
    at += n;
  }
  return 1;
}

// What the name in dirfd holds: 2 nothing (no such name), 1 the file's
// bytes, 0 other bytes, -1 after one line (a link, which is never followed,
// or anything but a regular file is not the original either).
static int holdssame(int dirfd, const char *name, int fd, uint64_t length) {
  int kept = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (kept < 0 && errno == ENOENT)
    return 2;
  if (kept < 0)
    return (errno == ENXIO ? errf("debug store: %s: not a regular file", entryname(name))
                           : storefailwith(name, errno)),
           -1;
  int same = samebytes(kept, name, fd, length);
  close(kept);
  return same;
}

// Copies fd's first length bytes into the new file out: a reflink where the
// file system shares blocks, else the kernel's copy (which may share them
// too), else reads and writes. 1, or 0 after one line.
static int copybytes(int out, const char *name, int fd, uint64_t length) {
  if (ioctl(out, FICLONE, fd) == 0) {
    struct stat st;
    if (fstat(out, &st) != 0)
      return storefailwith(name, errno);
    // The whole file was cloned; it must still be the file that was planned.
    if (static_cast<uint64_t>(st.st_size) == length)
      return 1;
    if (ftruncate(out, 0) != 0)
      return storefailwith(name, errno);
  }
  uint64_t at = 0;
  while (at < length) {
    loff_t in = static_cast<loff_t>(at), to = in;
    ssize_t n = copy_file_range(fd, &in, out, &to, length - at, 0);
    if (n <= 0)
      break; // older kernels, other file systems, or a file that shrank: the plain copy tells
    at += static_cast<uint64_t>(n);
  }
  while (at < length) {
    size_t n = std::min(uint64_t{sizeof ours}, length - at);
    if (!readcontents(fd, ours, n, at))
      return 0;
    errno = 0;
    if (writeat(out, ours, n, at) != static_cast<ssize_t>(n))
      return storefailwith(name, errno ? errno : ENOSPC);
    at += n;
  }
  return 1;
}

// Gives the file named from in dirfd the name as well, when that is free; a
// name already taken is compared instead. As holdssame, without 2.
static int linkname(int dirfd, const char *from, const char *name, int fd, uint64_t length) {
  if (linkat(dirfd, from, dirfd, name, 0) == 0)
    return 1;
  if (errno != EEXIST)
    return storefailwith(name, errno), -1;
  int same = holdssame(dirfd, name, fd, length);
  return same == 2 ? (storefailwith(name, ENOENT), -1) : same;
}

int keeporiginal(int storefd, int fd, const pareplan *plan) {
  do_reverse_endian = plan->image[EI_DATA] != hostdata;
  unsigned char id[maxidsize];
  size_t idsize = 0;
  int found = plan->elfclass == ELFCLASS32 ? findbuildid<Elf32>(fd, plan, id, &idsize)
                                           : findbuildid<Elf64>(fd, plan, id, &idsize);
  if (!found)
    return 0;
  if (idsize == 0) {
    err("no build-id: original not kept");
    return 2;
  }

  char hex[2 * maxidsize + 1];
  for (size_t i = 0; i < idsize; ++i)
    snprintf(hex + 2 * i, 3, "%02x", id[i]);
  char xx[3] = {hex[0], hex[1], '\0'}, rest[2 * maxidsize], debug[2 * maxidsize + sizeof ".debug"];
  snprintf(rest, sizeof rest, "%s", hex + 2);
  snprintf(debug, sizeof debug, "%s.debug", rest);
  uint64_t length = plan->result.before;

  entry[0] = '\0';
  int top = enterdir(storefd, ".build-id");
  if (top < 0)
    return 0;
  snprintf(entry, sizeof entry, ".build-id/");
  int dir = enterdir(top, xx);
  close(top);
  if (dir < 0)
    return 0;
  snprintf(entry, sizeof entry, ".build-id/%s/", xx);

  int same = holdssame(dir, debug, fd, length);
  if (same == 2) {
    // The copy is made under a name of its own and linked into place whole,
    // so neither a crash nor a second run at the same time leaves a short
    // entry.
    // Readable as the original was, never executable, set-ID or writable by
    // others; owned by whoever runs the paring.
    mode_t mode = (plan->mode & 0644) | 0400;
    static unsigned counter;
    static const long pid = getpid(); // asked once per run, not per entry
    char temp[sizeof debug + 32];
    int out = -1;
    // A name left by a run that was killed, under the same process ID, is
    // stepped over.
    for (int tries = 0; out < 0 && tries < 100; ++tries) {
      snprintf(temp, sizeof temp, ".%s.%ld.%u", debug, pid, counter++);
      out = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (out < 0 && errno != EEXIST)
        break;
    }
    if (out < 0) {
      storefailwith(temp, errno);
      same = -1;
    } else {
      // Synced before it is named: after a power cut the name holds all the
      // bytes or is not there.
      int copied = copybytes(out, temp, fd, length) && (fdatasync(out) == 0 || storefailwith(temp, errno));
      close(out);
      same = copied ? linkname(dir, temp, debug, fd, length) : -1;
      unlinkat(dir, temp, 0);
    }
  }
  // The executable lookup's name, made now or missing since a crash.
  if (same == 1)
    same = linkname(dir, debug, rest, fd, length);
  close(dir);
  if (same == 0)
    errf("debug store already holds other bytes for build-id %s", hex);
  return same == 1;
}
