// Stages pinned directly, on files held in memory (memfd) where the
// block boundaries of the trimming are easiest to state.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "diag.h"
#include "ident.h"
#include "trim.h"
#include "writeback.h"

namespace {

int memfile(const std::vector<unsigned char> &bytes) {
  progname = "t";
  filename = "mem";
  int fd = memfd_create("elfpare-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

struct TrimCase {
  uint32_t data;  // non-zero bytes at the start
  uint32_t zeros; // zero bytes behind them, up to the starting size
  uint32_t extra; // bytes behind the starting size, never read
};

void PrintTo(const TrimCase &c, std::ostream *os) {
  *os << c.data << " data, " << c.zeros << " zeros, " << c.extra << " behind";
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StopsJustPastTheLastNonZeroByte) {
  const TrimCase &c = GetParam();
  std::vector<unsigned char> bytes(c.data + c.zeros + c.extra, 0);
  for (uint32_t i = 0; i < c.data; ++i)
    bytes[i] = 0xA5;
  for (uint32_t i = c.data + c.zeros; i < bytes.size(); ++i)
    bytes[i] = 0x5A;
  int fd = memfile(bytes);
  uint32_t size = c.data + c.zeros;
  ASSERT_EQ(truncatezeros(fd, &size), 1);
  EXPECT_EQ(size, c.data);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(BlockBoundaries, Trim,
                         ::testing::Values(TrimCase{100, 0, 0}, TrimCase{100, 1023, 0},
                                           TrimCase{100, 1024, 7}, TrimCase{100, 1025, 0},
                                           TrimCase{1, 5000, 3},
                                           TrimCase{2048, 1024, 0}, // last non-zero byte ends a block
                                           TrimCase{1025, 1023, 0}, // and begins one
                                           TrimCase{3000, 0, 4096}));

TEST(Trim, AllZeroFileIsBlank) {
  int fd = memfile(std::vector<unsigned char>(3000, 0));
  uint32_t size = 3000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(truncatezeros(fd, &size), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: mem: ELF file is completely blank!\n");
  EXPECT_EQ(size, 3000u);
  close(fd);
}

TEST(Trim, SizeBeyondEndOfFile) {
  int fd = memfile(std::vector<unsigned char>(100, 1));
  uint32_t size = 200;
  testing::internal::CaptureStderr();
  EXPECT_EQ(truncatezeros(fd, &size), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: mem: cannot read file contents\n");
  EXPECT_EQ(size, 200u);
  close(fd);
}

// What was read ahead serves the reads that lie wholly inside it, from
// memory, until it is forgotten; a read-ahead that comes up short keeps
// nothing, so the reads go to the file and fail there as they would have.
TEST(ReadAhead, ServesReadsInsideItUntilForgotten) {
  int fd = memfile(std::vector<unsigned char>(3000, 1));
  readahead(fd, 1000, 1000);
  ASSERT_EQ(pwrite(fd, std::vector<unsigned char>(3000, 2).data(), 3000, 0), 3000);
  unsigned char got[8];
  ASSERT_EQ(readcontents(fd, got, 8, 1992), 1);
  EXPECT_EQ(got[0], 1); // inside: as it was when read ahead
  ASSERT_EQ(readcontents(fd, got, 8, 1996), 1);
  EXPECT_EQ(got[0], 2); // reaches past it: from the file
  ASSERT_EQ(readcontents(fd, got, 8, 1000), 1);
  EXPECT_EQ(got[0], 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readcontents(fd + 1000, got, 8, 1000), 0) << "another descriptor is another file";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: mem: Bad file descriptor\n");
  forgetahead();
  ASSERT_EQ(readcontents(fd, got, 8, 1000), 1);
  EXPECT_EQ(got[0], 2);
  close(fd);
}

TEST(ReadAhead, ShortKeepsNothing) {
  int fd = memfile(std::vector<unsigned char>(3000, 1));
  readahead(fd, 2000, 2000); // 1000 bytes past the end
  ASSERT_EQ(ftruncate(fd, 2500), 0);
  unsigned char got[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(readcontents(fd, got, 8, 2600), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: mem: cannot read file contents\n");
  close(fd);
}

TEST(Trim, BlockOutOfThirtyTwoBitReach) {
  int fd = memfile(std::vector<unsigned char>(100, 1));
  uint32_t size = UINT32_MAX;
  testing::internal::CaptureStderr();
  EXPECT_EQ(truncatezeros(fd, &size), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("t: mem: ") + strerror(EOVERFLOW) + "\n");
  close(fd);
}

// A floor (the end of a read-only segment's file bytes) stops the trimming
// wherever it lies: within the first block, on a block boundary, deep in a
// run of zeros, or below the last non-zero byte, where it changes nothing. A
// file all zeros above a floor is not blank.
struct FloorCase {
  uint32_t data, zeros, floor, expect;
};

void PrintTo(const FloorCase &c, std::ostream *os) {
  *os << c.data << " data, " << c.zeros << " zeros, floor " << c.floor;
}

class TrimFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(TrimFloor, StopsAtTheFloor) {
  const FloorCase &c = GetParam();
  std::vector<unsigned char> bytes(c.data + c.zeros, 0);
  for (uint32_t i = 0; i < c.data; ++i)
    bytes[i] = 0xA5;
  int fd = memfile(bytes);
  uint32_t size = c.data + c.zeros;
  testing::internal::CaptureStderr();
  EXPECT_EQ(truncatezeros(fd, &size, c.floor), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(size, c.expect);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Floors, TrimFloor,
                         ::testing::Values(FloorCase{100, 900, 600, 600},        // within the first block
                                           FloorCase{100, 900, 1000, 1000},      // at the starting size
                                           FloorCase{100, 900, 50, 100},         // below the data
                                           FloorCase{100, 5000, 4076, 4076},     // the first block's start
                                           FloorCase{100, 5000, 4075, 4075},     // one below it
                                           FloorCase{1, 700000, 300000, 300000}, // after blocks of 256 KiB
                                           FloorCase{0, 3000, 1000, 1000}));     // nothing but zeros

// A loadable entry wholly inside the trimmed zeros keeps an offset congruent
// with its address; entries of other kinds are moved as usual.
Elf64_Phdr load(uint64_t type, uint64_t offset, uint64_t vaddr, uint64_t align) {
  Elf64_Phdr ph{};
  setfield(ph.p_type, type);
  setfield(ph.p_offset, offset);
  setfield(ph.p_vaddr, vaddr);
  setfield(ph.p_filesz, 0x100);
  setfield(ph.p_align, align);
  return ph;
}

// Tables are written in the file's byte order: each case runs for both
// encodings, whichever is this host's.
struct AlignCase {
  const char *name;
  unsigned char data; // ELFDATA2LSB or ELFDATA2MSB
  std::vector<Elf64_Phdr> table;
  uint32_t trimmed, expect;
};

void PrintTo(const AlignCase &c, std::ostream *os) {
  *os << c.name << (c.data == ELFDATA2MSB ? " BE" : " LE");
}

class Alignment : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Alignment, RaisesNewSizeToFirstCongruentCandidate) {
  const AlignCase &c = GetParam();
  do_reverse_endian = c.data != hostdata;
  Elf64_Ehdr eh{};
  setfield(eh.e_phnum, c.table.size());
  uint32_t size = c.trimmed;
  ASSERT_EQ(keeploadalignment64(&eh, c.table.data(), &size), 1);
  EXPECT_EQ(size, c.expect);
}

std::vector<AlignCase> aligncases() {
  std::vector<AlignCase> cases;
  for (unsigned char data : {ELFDATA2LSB, ELFDATA2MSB}) {
    do_reverse_endian = data != hostdata;
    cases.push_back({"NothingBeyond", data, {load(PT_LOAD, 0, 0, 0x1000)}, 0x800, 0x800});
    cases.push_back({"MisplacedLoad",
                     data,
                     {load(PT_LOAD, 0, 0, 0x1000), load(PT_LOAD, 0x2e10, 0x3e10, 0x1000)},
                     0x2a00,
                     0x2e10});
    cases.push_back({"CongruentAlready", data, {load(PT_LOAD, 0x2e10, 0x3a00, 0x1000)}, 0x2a00, 0x2a00});
    cases.push_back({"NotLoad", data, {load(PT_DYNAMIC, 0x2e10, 0x3e10, 0x1000)}, 0x2a00, 0x2a00});
    cases.push_back({"UnalignedLoad", data, {load(PT_LOAD, 0x2e10, 0x3e10, 1)}, 0x2a00, 0x2a00});
    // The first candidate still leaves the second misplaced.
    cases.push_back({"TwoCandidates",
                     data,
                     {load(PT_LOAD, 0x3100, 0x5200, 0x1000), load(PT_LOAD, 0x2e10, 0x3e10, 0x1000)},
                     0x2a00,
                     0x3100});
    cases.push_back({"FirstCandidateHoldsNone",
                     data,
                     {load(PT_LOAD, 0x3100, 0x4e10, 0x1000), load(PT_LOAD, 0x2e10, 0x3e10, 0x1000)},
                     0x2a00,
                     0x2e10});
  }
  do_reverse_endian = 0;
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Alignment, ::testing::ValuesIn(aligncases()), [](const auto &info) {
  return std::string(info.param.name) + (info.param.data == ELFDATA2MSB ? "BE" : "LE");
});

} // namespace
