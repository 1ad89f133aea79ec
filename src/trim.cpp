#include "trim.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "diag.h"

// A short zero tail costs one small read; a long one grows the blocks so
// that it costs a few reads per megabyte, each block small enough to stay in
// the cache while it is scanned.
constexpr uint32_t lastblock = 256 * 1024;
alignas(64) static unsigned char block[lastblock];

// Sixteen bytes at a time: vector registers where the processor has them,
// pairs of words where it has not.
using lanes = uint64_t __attribute__((vector_size(16)));
constexpr uint32_t stride = 8 * sizeof(lanes);

// The length of buf[0..n) up to and including its last non-zero byte; 0
// when it is all zeros. The bulk of a long zero tail is checked a stride at
// a time, so the scan keeps up with the copy from the page cache.
static uint32_t lastnonzero(const unsigned char *buf, uint32_t n) {
  while (n % stride && buf[n - 1] == 0)
    --n;
  if (n % stride)
    return n;
  for (; n >= stride; n -= stride) {
    lanes v[8];
    memcpy(v, buf + n - stride, sizeof v);
    lanes any = (v[0] | v[1]) | (v[2] | v[3]) | (v[4] | v[5]) | (v[6] | v[7]);
    if ((any[0] | any[1]) != 0)
      break;
  }
  while (n > 0 && buf[n - 1] == 0)
    --n;
  return n;
}

// Where the hole that ends at size begins: a hole reads as zeros, so it need
// not be read at all. Returns size when the byte below it is data, or when
// the file system cannot tell. Asks SEEK_DATA first, which answers at once
// for data; the steps widen while the hole goes on, so a hole of any length
// costs a few calls.
static uint32_t holestart(int fd, uint32_t size) {
  off_t data = lseek(fd, static_cast<off_t>(size - 1), SEEK_DATA);
  if (data == static_cast<off_t>(size - 1) || (data < 0 && errno != ENXIO))
    return size;
  uint32_t known = size - 1; // [known, size) is a hole
  for (uint32_t step = lastblock; known > 0; step = step > UINT32_MAX / 2 ? UINT32_MAX : step * 2) {
    uint32_t low = known > step ? known - step : 0;
    data = lseek(fd, static_cast<off_t>(low), SEEK_DATA);
    if (data < 0 && errno != ENXIO)
      return known;
    if (data < 0 || data >= static_cast<off_t>(known)) {
      known = low;
      continue;
    }
    // Data below: the hole begins where the last data before known ends.
    off_t hole = lseek(fd, data, SEEK_HOLE);
    while (hole >= 0 && hole < static_cast<off_t>(known)) {
      data = lseek(fd, hole, SEEK_DATA);
      if (data < 0 ? errno == ENXIO : data >= static_cast<off_t>(known))
        return static_cast<uint32_t>(hole);
      if (data < 0)
        break;
      hole = lseek(fd, data, SEEK_HOLE);
    }
    return known;
  }
  return 0;
}

int truncatezeros(int fd, uint32_t *newsize, uint32_t floor) {
  uint32_t size = *newsize, n = firstblock;
  bool inzeros = false; // a whole block of zeros has been read
  while (size > 0) {
    // Deep in a run of zeros, ask for a hole before reading on. The first
    // block is read without asking: it proves the size lies within the file,
    // and most files need no more. Past the first block nothing below the
    // floor is read.
    uint32_t m = size < n ? size : n;
    if (inzeros) {
      if (size <= floor)
        break;
      uint32_t hole = holestart(fd, size);
      size = hole < floor ? floor : hole;
      if (size == 0 || size == floor)
        break;
      m = size - floor < n ? size - floor : n;
    }
    // A block out of 32-bit reach fails with EOVERFLOW.
    if (!readcontents(fd, block, m, size - m))
      return 0;
    uint32_t kept = lastnonzero(block, m);
    size -= m - kept;
    if (size < floor) {
      size = floor; // the bytes below the floor stay, zeros or not
      break;
    }
    if (kept > 0)
      break;
    inzeros = true;
    n = n < lastblock ? n * 2 : lastblock;
  }
  if (size == 0)
    return err("ELF file is completely blank!");
  *newsize = size;
  return 1;
}

// A loadable, aligned entry that starts beyond size: a place the new size may
// have to stop at.
template <typename E> static bool iscandidate(const typename E::Phdr &ph, uint64_t size) {
  return getfield(ph.p_type) == PT_LOAD && getfield(ph.p_align) > 1 && getfield(ph.p_offset) > size;
}

template <typename E>
int keeploadalignment(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize) {
  uint64_t phnum = getfield(ehdr->e_phnum);
  uint64_t size = *newsize;
  for (;;) {
    // held: some candidate whose p_vaddr disagrees with size modulo p_align,
    // so moving it to size would break it.
    bool held = false;
    uint64_t next = UINT64_MAX;
    for (uint64_t i = 0; i < phnum; ++i) {
      const typename E::Phdr &ph = table[i];
      if (!iscandidate<E>(ph, size))
        continue;
      uint64_t align = getfield(ph.p_align);
      held = held || getfield(ph.p_vaddr) % align != size % align;
      uint64_t offset = getfield(ph.p_offset);
      if (offset < next)
        next = offset;
    }
    if (!held)
      break;
    // The candidates lie at or below the size before trimming, so they fit
    // in 32 bits and every byte up to them is a zero that was just read.
    size = next;
  }
  *newsize = static_cast<uint32_t>(size);
  return 1;
}

template <typename E>
uint32_t readonlyfloor(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t newsize) {
  uint64_t phnum = getfield(ehdr->e_phnum), floor = 0;
  for (uint64_t i = 0; i < phnum; ++i) {
    const typename E::Phdr &ph = table[i];
    uint64_t filesz = getfield(ph.p_filesz);
    if (getfield(ph.p_type) != PT_LOAD || (getfield(ph.p_flags) & PF_W) || filesz == 0)
      continue;
    uint64_t offset = getfield(ph.p_offset);
    // Compared as a difference, so a huge p_filesz cannot wrap the end.
    uint64_t end = offset >= newsize || filesz > newsize - offset ? newsize : offset + filesz;
    if (end > floor)
      floor = end;
  }
  return static_cast<uint32_t>(floor);
}

template int keeploadalignment<Elf32>(const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t *);
template int keeploadalignment<Elf64>(const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t *);
template uint32_t readonlyfloor<Elf32>(const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t);
template uint32_t readonlyfloor<Elf64>(const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t);
