// The byte-order rule: every multi-byte field is read and written whole,
// reversed while do_reverse_endian is set, never sign-extended.
#include <gtest/gtest.h>

#include "ident.h"

namespace {

struct OrderCase {
  int reverse;
  uint64_t expect16, expect32, expect64;
};

class ByteOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ByteOrder, ReadsFieldsOfEveryWidth) {
  const OrderCase &c = GetParam();
  do_reverse_endian = c.reverse;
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

INSTANTIATE_TEST_SUITE_P(HostAndReversed, ByteOrder,
                         ::testing::Values(OrderCase{0, 0x0201, 0x04030201, 0x8807060504030201},
                                           OrderCase{1, 0x0102, 0x01020304, 0x0102030405060788}));

TEST(ByteOrder, HighBitIsNotSignExtended) {
  do_reverse_endian = 1;
  uint16_t f = 0x0080; // bytes 80 00 in memory: reversed, 0x8000
  EXPECT_EQ(getfield(f), 0x8000u);
}

TEST(ByteOrder, WritesInFileOrderAndReadsBack) {
  Elf64_Phdr ph{};
  do_reverse_endian = 1;
  setfield(ph.p_offset, 416);
  const unsigned char expect[8] = {0, 0, 0, 0, 0, 0, 0x01, 0xa0};
  EXPECT_EQ(memcmp(&ph.p_offset, expect, 8), 0);
  EXPECT_EQ(getfield(ph.p_offset), 416u);

  Elf32_Ehdr eh{};
  setfield(eh.e_ehsize, 0x1234567); // cut to the field's low-order bytes
  EXPECT_EQ(getfield(eh.e_ehsize), 0x4567u);
  do_reverse_endian = 0;
  EXPECT_EQ(getfield(eh.e_ehsize), 0x6745u);
}

} // namespace
