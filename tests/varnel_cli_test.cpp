// varnel as a user runs it: the real binary, its standard output byte for
// byte, an empty standard error, exit status 0, and the files it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::banner_then;
using test::Bytes;
using test::kVarnel;
using test::run_binary;
using test::varnel_says;

const std::string kUsage =
    "Usage:   varnel <start_addr> <src_file> <dst_file>\n\n"
    "Example: varnel 270000 NHM5_513_u27.fls NHM5_513_u.hy\n\n";
const std::string kSizeMessage =
    "Source files of size that is not a multiple of 8192 bytes\n"
    "are not supported in this version.\n\n";

// Checks what every run shares: status 0 and nothing on standard error.
void expect_run(const test::RunResult& run, const std::string& out) {
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, "");
}

// The usage example: two blocks at 270000, 16402 bytes in all.
TEST(VarnelCli, ConvertsTheUsageExample) {
  const test::ScratchDir dir;
  const Bytes first = test::block_filled(0xFF);
  const Bytes second = test::block_with({{0, 0x01}});
  test::write_file(dir / "NHM5_513_u27.fls", test::concat({first, second}));

  expect_run(
      run_binary({"270000", "NHM5_513_u27.fls", "NHM5_513_u.hy"}, dir.path),
      banner_then("Output written to \"NHM5_513_u.hy\".\n\n"));
  EXPECT_EQ(
      test::read_file(dir / "NHM5_513_u.hy"),
      test::concat({{0x0B, 0x27, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xB8},
                    first,
                    {0x0B, 0x27, 0x20, 0x00, 0xFF, 0x00, 0x20, 0x00, 0x99},
                    second}));
}

// Blocks of the bytes a text stream would change: CR LF pairs that it would
// fold into LF, the LF it would widen to CR LF, the 0x1A at which it would
// stop reading, and NUL. 4095 pairs 0D 0A, then 1A 00; then a block of 0x1A.
Bytes line_ends_block() {
  Bytes block;
  for (int pair = 0; pair < 4095; ++pair) {
    block.insert(block.end(), {0x0D, 0x0A});
  }
  block.insert(block.end(), {0x1A, 0x00});
  return block;
}

Bytes text_stream_image() {
  return test::concat({line_ends_block(), test::block_filled(0x1A)});
}

TEST(VarnelCli, ConvertsImagesOfEveryShape) {
  const Bytes zeros = test::block_filled(0x00);
  const Bytes last80 = test::block_with({{8191, 0x80}});
  const Bytes first01 = test::block_with({{0, 0x01}});
  const struct {
    std::string why;
    std::string start;
    Bytes image;
    Bytes records;
  } cases[] = {
      {"an empty image gives an empty record file", "270000", {}, {}},
      {"an empty start address is 0", "", zeros,
       test::concat(
           {{0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xDF}, zeros})},
      // 24603 bytes; the second address wraps from 0xFFF000 + 0x2000 to
      // 0x001000.
      {"three blocks crossing 0xFFFFFF", "fff000",
       test::concat({zeros, first01, last80}),
       test::concat({{0x0B, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x20, 0x00, 0xF0},
                     zeros,
                     {0x0B, 0x00, 0x10, 0x00, 0xFF, 0x00, 0x20, 0x00, 0xD0},
                     first01,
                     {0x0B, 0x00, 0x30, 0x00, 0x80, 0x00, 0x20, 0x00, 0x2F},
                     last80})},
      // The first block sums to 4095 * 0x17 + 0x1A = 94211, 3 modulo 256:
      // data checksum 0xFD; header bytes 1 to 7 sum to 0A + 0D + 1A + FD +
      // 20 = 0x14E, so ~0x4E = 0xB1. The second sums to 0 modulo 256; at
      // 0A2D1A its header sums to 0x71, so ~0x71 = 0x8E. The address puts
      // the same bytes in the headers.
      {"bytes a text stream would change", "0A0D1A", text_stream_image(),
       test::concat({{0x0B, 0x0A, 0x0D, 0x1A, 0xFD, 0x00, 0x20, 0x00, 0xB1},
                     line_ends_block(),
                     {0x0B, 0x0A, 0x2D, 0x1A, 0x00, 0x00, 0x20, 0x00, 0x8E},
                     test::block_filled(0x1A)})},
      {"the largest start address; the 32-bit sum wraps to 0x1FFF", "FFFFFFFF",
       test::concat({zeros, zeros}),
       test::concat({{0x0B, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x20, 0x00, 0xE2},
                     zeros,
                     {0x0B, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x20, 0x00, 0xC1},
                     zeros})},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back({c.why,
                    kVarnel,
                    {c.start, "in.fls", "out.hy"},
                    0,
                    varnel_says("Output written to \"out.hy\".\n\n"),
                    "",
                    {{"out.hy", c.records}},
                    {{"in.fls", c.image}}});
  }
  test::run_table({}, runs);
}

TEST(VarnelCli, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  std::vector<test::Case> runs;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {},
           {"270000"},
           {"270000", "in.fls"},
           {"270000", "in.fls", "out.hy", "extra"}}) {
    runs.push_back({std::to_string(args.size()) + " arguments", kVarnel, args,
                    0, varnel_says(kUsage), ""});
  }
  test::run_table({}, runs);
}

// Only the first problem is reported, and no file is created before it.
TEST(VarnelCli, ReportsTheFirstProblemOnly) {
  const auto first = [](const std::string& why,
                        const std::vector<std::string>& args,
                        const std::string& message) {
    return test::Case{why, kVarnel, args, 0, varnel_says(message), ""};
  };
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::write_file(dir / "in.fls", test::block_filled(0x11));
             fs::create_directory(dir / "subdir");
           }},
      {
          first("an invalid address before a missing source",
                {"0x270000", "missing.fls", "out.hy"},
                "Error: Invalid starting address.\n\n"),
          first("a byte above 0x7F in the address",
                {"27\xC3\xA9", "missing.fls", "out.hy"},
                "Error: Invalid starting address.\n\n"),
          first("a missing source", {"270000", "missing.fls", "out.hy"},
                "Cannot open source file \"missing.fls\".\n\n"),
          first("a directory is not an image", {"270000", "subdir", "out.hy"},
                "Cannot open source file \"subdir\".\n\n"),
          first("a missing source before a bad destination",
                {"270000", "missing.fls", "nodir/out.hy"},
                "Cannot open source file \"missing.fls\".\n\n"),
          first("a destination in a directory that does not exist",
                {"270000", "in.fls", "nodir/out.hy"},
                "Cannot create destination file \"nodir/out.hy\".\n\n"),
          first("a directory as destination", {"270000", "in.fls", "subdir"},
                "Cannot create destination file \"subdir\".\n\n"),
          first("names are printed as given, % and all",
                {"270000", "100%s.fls", "out.hy"},
                "Cannot open source file \"100%s.fls\".\n\n"),
      });
}

// An image of no whole number of blocks: the size message, and an empty
// record file.
TEST(VarnelCli, SizeNotAWholeNumberOfBlocksLeavesAnEmptyDestination) {
  std::vector<test::Case> runs;
  for (const std::size_t size : {std::size_t{1}, std::size_t{8191},
                                 std::size_t{8193}, std::size_t{16383}}) {
    runs.push_back({std::to_string(size) + " bytes",
                    kVarnel,
                    {"270000", "in.fls", "out.hy"},
                    0,
                    varnel_says(kSizeMessage),
                    "",
                    {{"out.hy", {}}},
                    {{"in.fls", Bytes(size, 0xAA)}}});
  }
  test::run_table({}, runs);
}

// Names in any script reach the files they name and are printed byte for
// byte: Latin, CJK and Greek letters; on POSIX systems, where a name is only
// bytes, one that is not UTF-8 at all. Failures name them as given too.
TEST(VarnelCli, NamesInAnyScript) {
  struct Names {
    std::string src;
    std::string dst;
  };
  std::vector<Names> names = {
      {"prüfung-图像.fls", "Ωmega.hy"},
      {"данные/образ.fls", "данные/Ωmega.hy"},
  };
  if (!test::on_windows()) {
    names.push_back({"bytes-\xFF\xFE.fls", "bytes-\xC0.hy"});
  }
  const Bytes image =
      test::concat({test::block_filled(0xFF), test::block_with({{0, 0x01}})});
  // The records of the usage example.
  const Bytes records =
      test::concat({{0x0B, 0x27, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xB8},
                    test::block_filled(0xFF),
                    {0x0B, 0x27, 0x20, 0x00, 0xFF, 0x00, 0x20, 0x00, 0x99},
                    test::block_with({{0, 0x01}})});
  std::vector<test::Case> runs;
  for (const Names& c : names) {
    runs.push_back({c.src + " to " + c.dst,
                    kVarnel,
                    {"270000", c.src, c.dst},
                    0,
                    varnel_says("Output written to \"" + c.dst + "\".\n\n"),
                    "",
                    {{c.dst, records}},
                    {{c.src, image}}});
    runs.push_back(
        {"missing-" + c.src,
         kVarnel,
         {"270000", "missing-" + c.src, c.dst},
         0,
         varnel_says("Cannot open source file \"missing-" + c.src + "\".\n\n"),
         "",
         {},
         {{c.src, image}}});
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         fs::create_directory(dir / "данные");
                       }},
                  runs);
}

// The records of an image of bytes that a text stream would change are
// converted above; varnel-check reads them back, and restores the image,
// byte for byte.
TEST(VarnelCli, BytesThatATextStreamWouldChangeComeBack) {
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", text_stream_image());
  ASSERT_NO_FATAL_FAILURE(test::convert("0A0D1A", "in.fls", "out.hy", dir));
  const test::RunResult check = test::run_program(
      VARNEL_CHECK_BINARY, {"-o", "back.fls", "out.hy"}, dir.path);
  EXPECT_EQ(check.exit_status, 0);
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.out, test::console_text(
                           "\"out.hy\": valid\nrecords: 2\ndata bytes: 16384\n"
                           "run 1: 0A0D1A to 0A4D19 (2 records)\n"
                           "start address for varnel: 0A0D1A\n"
                           "image written to \"back.fls\"\n"));
  EXPECT_EQ(test::read_file(dir / "back.fls"), text_stream_image());
}

}  // namespace
}  // namespace varnel
