// The numbers in the lines varnel adds at a terminal: a size in blocks and
// bytes over, and where records go on at 000000 past FFFFFF. Worked by hand.
#include "cli/terminal_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {
namespace {

TEST(TerminalLines, SizeOverWholeBlocks) {
  const struct {
    std::uint64_t size;
    std::string said;
  } cases[] = {
      {1, "1 byte: 0 blocks and 1 byte over"},
      {100, "100 bytes: 0 blocks and 100 bytes over"},
      {8193, "8193 bytes: 1 block and 1 byte over"},
      {16383, "16383 bytes: 1 block and 8191 bytes over"},
      {16402, "16402 bytes: 2 blocks and 18 bytes over"},  // two records
      {3145733, "3145733 bytes: 384 blocks and 5 bytes over"},
      // 5 GiB = 655360 blocks: past what 32 bits count.
      {5368709121, "5368709121 bytes: 655360 blocks and 1 byte over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(size_over(c.size), c.said);
  }
}

TEST(TerminalLines, RecordsThatGoOnAt000000) {
  const std::string kGoOn =
      "the records go past FFFFFF and on at 000000 from byte ";
  const struct {
    std::string why;
    std::uint32_t start;
    std::uint64_t size;
    std::optional<std::string> said;
  } cases[] = {
      {"nothing to convert", 0xFFF000, 0, std::nullopt},
      {"16 MiB from 0 end at FFFFFF", 0, 16777216, std::nullopt},
      {"the last block ends at FFFFFF", 0xFFE000, 8192, std::nullopt},
      {"the second block starts at 000000", 0xFFE000, 16384,
       kGoOn + "8192 of the image, in record 2"},
      {"one byte later: the first block's last byte", 0xFFE001, 8192,
       kGoOn + "8191 of the image, in record 1"},
      // The first block is at FFF000, the second at 001000.
      {"a block over the edge", 0xFFF000, 24576,
       kGoOn + "4096 of the image, in record 1"},
      {"the bits past 24 count for nothing", 0x12FFE000, 16384,
       kGoOn + "8192 of the image, in record 2"},
      {"FFFFFF", 0xFFFFFF, 8192, kGoOn + "1 of the image, in record 1"},
      {"16 MiB and a block from 0", 0, 16785408,
       kGoOn +
           "16777216 of the image, in record 2049; the image is over 16 MiB: "
           "later records use the addresses of earlier ones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(wrap_past_end(c.start, c.size), c.said);
  }
}

}  // namespace
}  // namespace varnel
