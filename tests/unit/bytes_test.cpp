// The byte-order rule: every multi-byte field is read and written whole in
// the file's byte order (reversed exactly when that differs from the host's),
// never sign-extended. Cases are stated in the file's order, so they hold on
// little- and big-endian hosts alike.
#include <gtest/gtest.h>

#include "ident.h"

namespace {

// What identification leaves behind for a file of this data encoding.
void readas(unsigned char data) { do_reverse_endian = data != hostdata; }

struct OrderCase {
  unsigned char data;
  uint64_t expect16, expect32, expect64;
};

void PrintTo(const OrderCase &c, std::ostream *os) {
  *os << (c.data == ELFDATA2LSB ? "LSB file" : "MSB file");
}

class ByteOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ByteOrder, ReadsFieldsOfEveryWidth) {
  const OrderCase &c = GetParam();
  readas(c.data);
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  uint16_t f16;
  uint32_t f32;
  uint64_t f64;
  memcpy(&f16, bytes, 2);
  memcpy(&f32, bytes, 4);
  memcpy(&f64, bytes, 8);
  EXPECT_EQ(getfield(f16), c.expect16);
  EXPECT_EQ(getfield(f32), c.expect32);
  EXPECT_EQ(getfield(f64), c.expect64);
}

INSTANTIATE_TEST_SUITE_P(BothEncodings, ByteOrder,
                         ::testing::Values(OrderCase{ELFDATA2LSB, 0x0201, 0x04030201, 0x8807060504030201},
                                           OrderCase{ELFDATA2MSB, 0x0102, 0x01020304, 0x0102030405060788}));

TEST(ByteOrder, HighBitIsNotSignExtended) {
  const unsigned char msb[4] = {0x80, 0x00, 0x00, 0x00};
  const unsigned char lsb[4] = {0x00, 0x00, 0x00, 0x80};
  uint16_t f16;
  uint32_t f32;
  readas(ELFDATA2MSB);
  memcpy(&f16, msb, 2);
  memcpy(&f32, msb, 4);
  EXPECT_EQ(getfield(f16), 0x8000u);
  EXPECT_EQ(getfield(f32), 0x80000000u);
  readas(ELFDATA2LSB);
  memcpy(&f16, lsb + 2, 2);
  memcpy(&f32, lsb, 4);
  EXPECT_EQ(getfield(f16), 0x8000u);
  EXPECT_EQ(getfield(f32), 0x80000000u);
}

TEST(ByteOrder, WritesInFileOrderAndReadsBack) {
  Elf64_Phdr ph{};
  readas(ELFDATA2MSB);
  setfield(ph.p_offset, 416);
  const unsigned char expect[8] = {0, 0, 0, 0, 0, 0, 0x01, 0xa0};
  EXPECT_EQ(memcmp(&ph.p_offset, expect, 8), 0);
  EXPECT_EQ(getfield(ph.p_offset), 416u);

  Elf32_Ehdr eh{};
  setfield(eh.e_ehsize, 0x1234567); // cut to the field's low-order bytes
  EXPECT_EQ(getfield(eh.e_ehsize), 0x4567u);
  readas(ELFDATA2LSB); // the same two bytes, 45 67, in the other order
  EXPECT_EQ(getfield(eh.e_ehsize), 0x6745u);
  EXPECT_FALSE(setfield(eh.e_ehsize, 0x6745)); // same bytes: nothing changed
  EXPECT_TRUE(setfield(eh.e_ehsize, 0x4567));
  const unsigned char lsb[2] = {0x67, 0x45};
  EXPECT_EQ(memcmp(&eh.e_ehsize, lsb, 2), 0);
}

} // namespace
