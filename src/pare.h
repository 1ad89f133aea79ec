// One file's turn, from identification to write-back: the pipeline that
// every driver runs. Planning reads only, so it runs on a read-only
// descriptor; committing writes what the plan decided.
#pragma once

#include <cstdint>
#include <elf.h>
#include <sys/types.h>

// What a turn did to the file: its length before and after, and whether it
// was written at all (a file with nothing to cut is not).
struct pareresult {
  uint64_t before = 0, after = 0;
  bool written = false;
};

// Everything the stages decided for one file, before anything is written.
// The program header table lives in the stages' own storage, valid until
// the next file is planned.
struct pareplan {
  alignas(Elf64_Ehdr) unsigned char image[sizeof(Elf64_Ehdr)];    // the rewritten header image
  alignas(Elf64_Ehdr) unsigned char original[sizeof(Elf64_Ehdr)]; // the header as the file has it
  void *table;                                                    // the rewritten program header table
  uint32_t newsize;   // as the header rewrite fitted the entries to it
  uint32_t described; // the end of the header, the table and every segment, before trimming;
                      // 0 until the header and the table have been read
  int elfclass;       // ELFCLASS32 or ELFCLASS64
  mode_t mode;        // from the fstat at the start of the turn
  bool android;       // a library for Android's loader: planned no further, never to be written
  pareresult result;
};

// How much of the file's start the turn reads at once: the ELF header and,
// in the usual layout, the program header table and the notes behind it.
constexpr size_t headblock = 4096;

// Runs the stages up to the header rewrite in memory; reads only. 1 when the
// file can be pared (plan->result.written is then set when there is
// something to write), 0 after reporting through err. A class byte neither
// 1 nor 2 fails without a line; plan->elfclass then holds it.
int planpare(int fd, pareplan *plan);

// planpare for a caller that has already looked at the file: its mode and
// length, and the first headsize bytes it read at offset 0 (head may be
// null: the turn then reads them itself, after checking the mode), so that
// the turn need not look or read them again. What the head lacks (it may
// have come up short) is read where it lies. sectionsnext: the caller reads
// the section header table after the plan, which the plan may then read
// ahead together with its own last read.
int planlooked(int fd, mode_t mode, uint64_t size, const unsigned char *head, size_t headsize,
               bool sectionsnext, pareplan *plan);

// Writes the plan back through fd, open for reading and writing: holds an
// advisory lock, saves the capabilities and set-ID bits, writes, and puts
// them back whatever happened. Does nothing when there is nothing to write.
// 1 on success, 0 after its lines.
int commitpare(int fd, pareplan *plan);

// Both on one read-write descriptor: elfpare's turn. A library for
// Android's loader is not written and fails with one line.
int parefd(int fd, pareresult *result);
