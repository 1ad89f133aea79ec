// elfpare-tree's leave-alone rules where a crafted file in memory states
// them best: the lines they print, the reads they do not do, the bounded
// read of the section names and a zero tail longer than any block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "diag.h"
#include "ident.h"
#include "leave.h"
#include "pare.h"

namespace {

struct Section {
  uint32_t type;
  uint64_t flags, offset, size;
  uint32_t name; // offset in the string table
};

// A 64-bit program in this host's byte order: the header, its table and
// code in one read-execute PT_LOAD over [0, 0x200); every other byte 0xab.
std::vector<unsigned char> program(size_t size) {
  std::vector<unsigned char> bytes(size, 0xab);
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = hostdata;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_flags = PF_R | PF_X;
  ph.p_vaddr = ph.p_paddr = 0x10000;
  ph.p_filesz = ph.p_memsz = 0x200;
  ph.p_align = 0x1000;
  memcpy(bytes.data(), &eh, sizeof eh);
  memcpy(bytes.data() + sizeof eh, &ph, sizeof ph);
  return bytes;
}

// Puts a section header table at shoff: a null entry, then the sections;
// the string table is entry strindex.
void addsections(std::vector<unsigned char> &bytes, uint64_t shoff, const std::vector<Section> &sections,
                 uint16_t strindex) {
  std::vector<Elf64_Shdr> table(1 + sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf64_Shdr &sh = table[i + 1];
    sh.sh_name = sections[i].name;
    sh.sh_type = sections[i].type;
    sh.sh_flags = sections[i].flags;
    sh.sh_offset = sections[i].offset;
    sh.sh_size = sections[i].size;
  }
  memcpy(bytes.data() + shoff, table.data(), table.size() * sizeof(Elf64_Shdr));
  auto *eh = reinterpret_cast<Elf64_Ehdr *>(bytes.data());
  eh->e_shoff = shoff;
  eh->e_shentsize = sizeof(Elf64_Shdr);
  eh->e_shnum = static_cast<uint16_t>(table.size());
  eh->e_shstrndx = strindex;
}

int memfile(const std::vector<unsigned char> &bytes) {
  progname = "t";
  filename = "mem";
  int fd = memfd_create("elfpare-leave-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The text, checked to be the one line leaveline prints on stderr.
std::string message(const leaveverdict &v) {
  progname = "t";
  filename = "mem";
  char text[200];
  const char *m = leavemessage(v, text, sizeof text);
  testing::internal::CaptureStderr();
  leaveline(v);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), m ? std::string("t: mem: ") + m + "\n" : "");
  return m ? m : "(none)";
}

TEST(LeaveMessage, Texts) {
  leaveverdict v;
  EXPECT_EQ(message(v), "(none)");
  v.reason = leavereason::debugfile;
  EXPECT_EQ(message(v), "(none)");

  v.reason = leavereason::appended;
  v.sections = true;
  v.bytes = 2416;
  EXPECT_EQ(message(v), "left as it is: 2,416 bytes past its last section (an appended archive?)");
  v.sections = false;
  for (auto [bytes, text] : {std::pair<uint64_t, const char *>{1, "1"},
                             {999, "999"},
                             {1000, "1,000"},
                             {123456, "123,456"},
                             {1234567, "1,234,567"},
                             {UINT64_MAX, "18,446,744,073,709,551,615"}}) {
    v.bytes = bytes;
    EXPECT_EQ(message(v),
              std::string("left as it is: ") + text + " bytes past its last segment (an appended archive?)");
  }

  v.reason = leavereason::privatesection;
  v.index = 7;
  strcpy(v.section, ".payload");
  EXPECT_EQ(message(v), "left as it is: section .payload is not loaded and would be cut");
  // Escape sequences, line breaks and bytes past ASCII never reach the terminal.
  strcpy(v.section, "\x1b[2J\n.x\xff\x7f y");
  EXPECT_EQ(message(v), "left as it is: section ?[2J?.x?? y is not loaded and would be cut");
  v.section[0] = '\0';
  EXPECT_EQ(message(v), "left as it is: section 7 (no name) is not loaded and would be cut");

  // A short buffer gets what fits.
  char small[20];
  strcpy(v.section, ".payload");
  EXPECT_STREQ(leavemessage(v, small, sizeof small), "left as it is: sect");
}

// Plans the file and judges it through a descriptor that cannot be read:
// a rule that needs no read gives its verdict anyway.
int judgeunreadable(const std::vector<unsigned char> &bytes, leaveverdict *v, std::string *output) {
  int fd = memfile(bytes);
  pareplan plan;
  EXPECT_EQ(planpare(fd, &plan), 1);
  close(fd);
  testing::internal::CaptureStderr();
  int ok = leavealone(-1, &plan, v);
  *output = testing::internal::GetCapturedStderr();
  return ok;
}

TEST(LeaveReads, NoneWithoutSectionsOrAnythingPastTheSegments) {
  leaveverdict v;
  std::string output;
  EXPECT_EQ(judgeunreadable(program(0x200), &v, &output), 1);
  EXPECT_EQ(v.reason, leavereason::none);
  EXPECT_EQ(output, "");
}

TEST(LeaveReads, NoneForADebugFile) {
  // Code without file bytes, and behind it what a debugger reads.
  std::vector<unsigned char> bytes = program(0x400);
  auto *eh = reinterpret_cast<Elf64_Ehdr *>(bytes.data());
  eh->e_phnum = 2;
  Elf64_Phdr ph[2] = {};
  memcpy(ph, bytes.data() + sizeof *eh, sizeof ph[0]);
  ph[0].p_flags = PF_R;
  ph[1] = ph[0];
  ph[1].p_flags = PF_R | PF_X;
  ph[1].p_offset = 0x200;
  ph[1].p_vaddr = ph[1].p_paddr = 0x11200;
  ph[1].p_filesz = 0;
  memcpy(bytes.data() + sizeof *eh, ph, sizeof ph);
  addsections(bytes, 0x300, {{SHT_PROGBITS, 0, 0x200, 0x100, 0}}, 0);
  leaveverdict v;
  std::string output;
  EXPECT_EQ(judgeunreadable(bytes, &v, &output), 1);
  EXPECT_EQ(v.reason, leavereason::debugfile);
  EXPECT_EQ(output, "");
}

TEST(LeaveReads, SectionsAreReadAndAFailedReadIsOneLine) {
  std::vector<unsigned char> bytes = program(0x300);
  addsections(bytes, 0x200, {{SHT_SYMTAB, 0, 0x2c0, 0x40, 0}}, 0);
  leaveverdict v;
  std::string output;
  EXPECT_EQ(judgeunreadable(bytes, &v, &output), 0);
  EXPECT_EQ(output, std::string("t: mem: ") + strerror(EBADF) + "\n");
}

// A private section's name at some place in a string table longer than the
// 64 KiB that is read.
struct NameCase {
  const char *what;
  uint32_t at;
  const char *name;
  const char *found; // the section named in the verdict, or null for none
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.what; }

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, ReadOnceAndBounded) {
  const NameCase &c = GetParam();
  constexpr uint64_t strings = 0x200, stringsize = 0x10100, data = strings + stringsize;
  constexpr uint64_t shoff = data + 0x40;
  std::vector<unsigned char> bytes = program(shoff + 3 * sizeof(Elf64_Shdr));
  memset(bytes.data() + strings, 0, stringsize);
  memcpy(bytes.data() + strings + 1, ".shstrtab", 10);
  memcpy(bytes.data() + strings + c.at, c.name, strlen(c.name));
  addsections(bytes, shoff, {{SHT_STRTAB, 0, strings, stringsize, 1}, {SHT_PROGBITS, 0, data, 0x40, c.at}},
              1);
  int fd = memfile(bytes);
  pareplan plan;
  ASSERT_EQ(planpare(fd, &plan), 1);
  leaveverdict v;
  ASSERT_EQ(leavealone(fd, &plan, &v), 1);
  close(fd);
  if (c.found) {
    EXPECT_EQ(v.reason, leavereason::privatesection);
    EXPECT_STREQ(v.section, c.found);
    EXPECT_EQ(v.index, 2u);
  } else {
    EXPECT_EQ(v.reason, leavereason::none);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StringTable, Names,
    ::testing::Values(NameCase{"private", 16, ".payload", ".payload"},
                      NameCase{"toolchain's", 16, ".gnu_debugaltlink", nullptr},
                      NameCase{"starts past what is read", 0x10008, ".payload", nullptr},
                      // Cut by the end of what is read: 26 bytes are enough
                      // to tell, 10 are not.
                      NameCase{"long, cut", 0x10000 - 26, "payload-with-a-long-name-that-goes-on",
                               "payload-with-a-long-name-t"},
                      NameCase{"long toolchain's, cut", 0x10000 - 26, ".debug_with_a_long_name_that_goes_on",
                               nullptr},
                      NameCase{"short part, cut", 0x10000 - 10, "payload-with-a-long-name", nullptr}));

// Zeros past the end are padding however long: a hole of several blocks
// behind one data byte, and the same hole alone.
TEST(LeaveTail, ZerosAreNotDataButOneByteBeforeThemIs) {
  for (bool data : {true, false}) {
    std::vector<unsigned char> bytes = program(0x201);
    bytes[0x200] = data ? 1 : 0;
    int fd = memfile(bytes);
    constexpr off_t size = 3 * 1024 * 1024 + 5;
    ASSERT_EQ(ftruncate(fd, size), 0);
    pareplan plan;
    ASSERT_EQ(planpare(fd, &plan), 1);
    leaveverdict v;
    ASSERT_EQ(leavealone(fd, &plan, &v), 1);
    close(fd);
    EXPECT_EQ(v.reason, data ? leavereason::appended : leavereason::none);
    EXPECT_EQ(v.bytes, data ? static_cast<uint64_t>(size - 0x200) : 0u);
    EXPECT_FALSE(v.sections);
  }
}

} // namespace
