// Diagnostics and file access in 32-bit signed offsets: what every stage
// reports through and reads and writes the file with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

extern const char *progname;
extern const char *filename;

// Set while a progress line without a newline stands on stderr: the next
// diagnostic erases it first.
extern bool progressshown;

// Writes name to out as it is, unless it holds a byte a terminal acts on (a
// C0 control, DEL, a C1 control in UTF-8 or a stray byte of that range): then
// in the shell's $'...' form, which can print no line break, carriage return
// or escape sequence and pastes back into a shell as the same name.
void putname(FILE *out, const char *name);

// Line-buffers stderr in storage of its own, so that each diagnostic leaves
// in one write however it was put together. Called once, before any output.
void setupdiagnostics();

// Prints "progname: filename: message" on stderr; always returns 0 so that a
// stage fails by returning its result.
int err(const char *message);

// err with a printf format, for messages that carry a figure or a name.
int errf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints "progname: filename: what: <strerror(error)>"; returns 0 like err.
int errwith(const char *what, int error);

// Holds back the next diagnostic until releasediagnostics, which prints it
// or drops it: for a caller that may find the failure is no failure at all.
void holddiagnostics();
void releasediagnostics(bool print);

// Files are handled with 32-bit signed offsets; anything beyond is out of
// reach, as it would be for a program built without large-file support.
constexpr uint64_t maxfileoffset = INT32_MAX;

// pread/pwrite/ftruncate that refuse a position beyond maxfileoffset with
// EOVERFLOW: such a position has no 32-bit file offset.
ssize_t readat(int fd, void *buffer, size_t count, uint64_t offset);
ssize_t writeat(int fd, const void *buffer, size_t count, uint64_t offset);
int resizefile(int fd, uint64_t length);

// Reads exactly count bytes of the file's contents at offset; 1 on success,
// else 0 after one line: the system's text, or "cannot read file contents"
// for a short read, which sets no error number. Bytes that lie wholly in
// what readahead kept are taken from memory.
int readcontents(int fd, void *buffer, size_t count, uint64_t offset);

// Reads count bytes at offset of the file open as fd in one call, for two
// or more reads of readcontents that lie close together; nothing when they
// are kept already. A failed or short
// read keeps nothing and says nothing: each read then goes to the file and
// fails, if it does, as it would have. Kept until forgetahead, which every
// plan calls first and every write-back before it writes.
void readahead(int fd, uint64_t offset, size_t count);
void forgetahead();
