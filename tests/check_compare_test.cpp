// varnel-check -c IMAGE: is this record file exactly my dump? The data of
// its records, in file order, against the bytes of an image: equal, the
// first difference by record, offset and address, or how much longer or
// shorter the image is; the report as for a check, nothing written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::console_text;
using test::kCheck;
using test::run_check;

Bytes changed(Bytes bytes, std::size_t at) {
  bytes.at(at) ^= 0x40;
  return bytes;
}

Bytes first_bytes(const Bytes& bytes, std::size_t size) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

// The report on five blocks of a numbered image converted at 270000.
const std::string kReport =
    "\"rec.hy\": valid\nrecords: 5\ndata bytes: 40960\n"
    "run 1: 270000 to 279FFF (5 records)\nstart address for varnel: 270000\n";

// rec.hy: five blocks of a numbered image converted at 270000, and nothing
// else.
void five_records(const test::ScratchDir& dir) {
  test::make_records("270000", 5, "rec.hy", dir);
  fs::remove(dir / "in.fls");
}

// `args` run on rec.hy, as five_records makes it, and `compared` as img.fls:
// status 0 and the line that says so where `err` is empty, else status 1
// and the report alone.
test::Case compared_with(const std::string& why,
                         const std::vector<std::string>& args,
                         const Bytes& compared, const std::string& err) {
  return {why,
          kCheck,
          args,
          err.empty() ? 0 : 1,
          err.empty() ? kReport + "holds \"img.fls\" exactly, at 270000\n"
                      : kReport,
          err,
          {},
          {{"img.fls", compared}}};
}

// Block k of the image is record k + 1, at 270000 + k * 0x2000: a byte at
// offset x of the image is at address 270000 + x.
TEST(CheckCompare, EqualOrTheFirstDifference) {
  const Bytes image = test::numbered_image(5);
  const std::string at = "varnel-check: record ";
  const struct {
    std::string why;
    Bytes compared;
    std::string err;  // empty: equal
  } cases[] = {
      {"the very image", image, ""},
      {"the first byte of the first block", changed(image, 0),
       at + "1 differs from \"img.fls\" at offset 0x0 (address 270000)\n"},
      {"a byte of a middle block", changed(image, 0x4123),
       at + "3 differs from \"img.fls\" at offset 0x4123 (address 274123)\n"},
      {"the last byte of the last block", changed(image, 5 * 8192 - 1),
       at + "5 differs from \"img.fls\" at offset 0x9FFF (address 279FFF)\n"},
      {"longer by a block", test::concat({image, test::block_filled(0xFF)}),
       "varnel-check: \"img.fls\" is 8192 bytes longer\n"},
      {"longer by one byte", test::concat({image, {0x00}}),
       "varnel-check: \"img.fls\" is 1 byte longer\n"},
      {"shorter by a block", first_bytes(image, 4 * 8192),
       "varnel-check: \"img.fls\" is 8192 bytes shorter\n"},
      {"shorter by one byte", first_bytes(image, 5 * 8192 - 1),
       "varnel-check: \"img.fls\" is 1 byte shorter\n"},
      {"empty", {}, "varnel-check: \"img.fls\" is 40960 bytes shorter\n"},
      // A byte that differs comes before a length that does.
      {"shorter, and different before its end",
       changed(first_bytes(image, 4 * 8192), 0x2001),
       at + "2 differs from \"img.fls\" at offset 0x2001 (address 272001)\n"},
      {"longer, and different before the end of the data",
       changed(test::concat({image, test::block_filled(0)}), 0x9000),
       at + "5 differs from \"img.fls\" at offset 0x9000 (address 279000)\n"},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back(
        compared_with(c.why, {"-c", "img.fls", "rec.hy"}, c.compared, c.err));
  }
  test::run_table({.setup = five_records}, runs);
}

// With --all-faults, every record whose data differs is named, at its first
// difference, then how many differ of all, and then what the image has too
// few or too many bytes.
TEST(CheckCompare, EveryRecordThatDiffers) {
  const Bytes image = test::numbered_image(5);
  const std::string at = "varnel-check: record ";
  const std::string of_all = "varnel-check: records that differ from ";
  const struct {
    std::string why;
    Bytes compared;
    std::string err;  // empty: equal
  } cases[] = {
      {"equal", image, ""},
      {"two records, one of them twice",
       changed(changed(changed(image, 0x2001), 0x2005), 0x6000),
       at + "2 differs from \"img.fls\" at offset 0x2001 (address 272001)\n" +
           at +
           "4 differs from \"img.fls\" at offset 0x6000 (address 276000)\n" +
           of_all + "\"img.fls\": 2 of 5\n"},
      {"every byte of a record",
       [&image] {
         Bytes compared = image;
         for (std::size_t i = 0x4000; i < 0x6000; ++i) {
           compared[i] ^= 0xFF;
         }
         return compared;
       }(),
       at + "3 differs from \"img.fls\" at offset 0x4000 (address 274000)\n" +
           of_all + "\"img.fls\": 1 of 5\n"},
      {"different, and shorter by a block",
       changed(first_bytes(image, 4 * 8192), 0x10),
       at + "1 differs from \"img.fls\" at offset 0x10 (address 270010)\n" +
           of_all + "\"img.fls\": 1 of 5\n" +
           "varnel-check: \"img.fls\" is 8192 bytes shorter\n"},
      {"different in its last byte, and longer by one",
       changed(test::concat({image, {0x00}}), 5 * 8192 - 1),
       at + "5 differs from \"img.fls\" at offset 0x9FFF (address 279FFF)\n" +
           of_all + "\"img.fls\": 1 of 5\n" +
           "varnel-check: \"img.fls\" is 1 byte longer\n"},
      {"longer alone", test::concat({image, {0x00}}),
       "varnel-check: \"img.fls\" is 1 byte longer\n"},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back(compared_with(
        c.why, {"--all-faults", "-c", "img.fls", "rec.hy"}, c.compared, c.err));
  }
  test::run_table({.setup = five_records}, runs);
}

// Three bytes of 01 at 123456 (checksum FD, header checksum 0x63), then 130
// blocks from varnel at 270000: block k is record k + 2, its data at byte
// 21 + 8201 k of the file and at offset 3 + 8192 k of the image. Record 129
// (block 127, offset 0xFE003) is read in two pieces, the second from its
// data byte 7028 (byte 1048576 of the file); the image's second window
// starts inside that piece, at its data byte 8189 (offset 0x100000).
TEST(CheckCompare, EveryRecordThatDiffersAcrossReads) {
  const Bytes image = test::concat({{1, 1, 1}, test::numbered_image(130)});
  const std::size_t block_127 = 3 + 127 * 8192;
  const std::string differs = "varnel-check: record 129 differs from ";
  const struct {
    std::string why;
    Bytes compared;
    std::string first;  // the line for the first difference
  } cases[] = {
      // Named once, at its first difference.
      {"in each piece of the record",
       changed(changed(image, block_127 + 100), block_127 + 8190),
       "\"img.fls\" at offset 0xFE067 (address 36E064)\n"},
      // Past the start of the image's second window, inside a piece.
      {"in the image's second window", changed(image, block_127 + 8190),
       "\"img.fls\" at offset 0x100001 (address 36FFFE)\n"},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back({c.why + ", the first",
                    kCheck,
                    {"-q", "-c", "img.fls", "rec.hy"},
                    1,
                    "",
                    differs + c.first,
                    {},
                    {{"img.fls", c.compared}}});
    runs.push_back({c.why + ", --all-faults",
                    kCheck,
                    {"--all-faults", "-q", "-c", "img.fls", "rec.hy"},
                    1,
                    "",
                    differs + c.first +
                        "varnel-check: records that differ from \"img.fls\": "
                        "1 of 131\n",
                    {},
                    {{"img.fls", c.compared}}});
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         test::make_records("270000", 130, "part.hy", dir);
                         test::write_file(
                             dir / "rec.hy",
                             test::concat({{0x0B, 0x12, 0x34, 0x56, 0xFD, 0x00,
                                            0x00, 0x03, 0x63, 0x01, 0x01, 0x01},
                                           test::read_file(dir / "part.hy")}));
                       },
                   .one_folder = true},
                  runs);
}

// 102 records that differ: 100 lines, then how many more, and of all.
TEST(CheckCompare, AHundredDifferencesAtMost) {
  const test::ScratchDir dir;
  test::make_records("0", 102, "rec.hy", dir);
  Bytes image = test::numbered_image(102);
  std::string err;
  for (unsigned k = 0; k < 102; ++k) {
    image.at(k * 8192 + 1) = 0xEE;
    char line[128];
    (void)std::snprintf(line, sizeof line,
                        "varnel-check: record %u differs from \"img.fls\" at "
                        "offset 0x%X (address %06X)\n",
                        k + 1, k * 0x2000 + 1, k * 0x2000 + 1);
    err += k < 100 ? line : "";
  }
  err +=
      "varnel-check: ... and 2 more records that differ\n"
      "varnel-check: records that differ from \"img.fls\": 102 of 102\n";
  test::write_file(dir / "img.fls", image);
  const test::RunResult run =
      run_check({"-q", "--all-faults", "-c", "img.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, console_text(err));
}

// 128 blocks: data of 1 MiB, a whole number of the windows in which the
// image is read, against images longer by a byte and by nearly 3 MB: the
// bytes after the data are counted from the window that the data ended.
TEST(CheckCompare, LongerThanAWholeNumberOfWindows) {
  const Bytes image = test::numbered_image(128);
  ASSERT_EQ(image.size(), std::size_t{1} << 20);
  const std::string report =
      "\"rec.hy\": valid\nrecords: 128\ndata bytes: 1048576\n"
      "run 1: 270000 to 36FFFF (128 records)\n"
      "start address for varnel: 270000\n";
  const struct {
    std::size_t more;
    std::string err;
  } cases[] = {
      {1, "varnel-check: \"img.fls\" is 1 byte longer\n"},
      {3000000, "varnel-check: \"img.fls\" is 3000000 bytes longer\n"},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back({std::to_string(c.more) + " bytes more",
                    kCheck,
                    {"-c", "img.fls", "rec.hy"},
                    1,
                    report,
                    c.err,
                    {},
                    {{"img.fls", test::concat({image, Bytes(c.more, 0x5A)})}}});
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         test::make_records("270000", 128, "rec.hy", dir);
                       },
                   .one_folder = true},
                  runs);
}

// Every spelling of the option; -c takes a name that starts with '-'.
TEST(CheckCompare, Spellings) {
  const std::string equal = kReport + "holds \"-img.fls\" exactly, at 270000\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("270000", 5, "rec.hy", dir);
             test::write_file(dir / "-img.fls", test::numbered_image(5));
           },
       .one_folder = true},
      {
          {"-c", kCheck, {"-c", "-img.fls", "rec.hy"}, 0, equal, ""},
          {"-cNAME", kCheck, {"-c-img.fls", "rec.hy"}, 0, equal, ""},
          {"--compare",
           kCheck,
           {"--compare", "-img.fls", "rec.hy"},
           0,
           equal,
           ""},
          {"--compare=NAME",
           kCheck,
           {"--compare=-img.fls", "--", "rec.hy"},
           0,
           equal,
           ""},
      });
}

// Two records from varnel at FFF000, the first across FFFFFF to 000FFF,
// and a record of three bytes of 01 at 123456 written by hand (checksum FD;
// bytes 1 to 7 sum to 0x19C, so the header checksum is 0x63).
TEST(CheckCompare, AddressesThatWrapAndRecordsOfOtherLengths) {
  const Bytes tail = {0x0B, 0x12, 0x34, 0x56, 0xFD, 0x00,
                      0x00, 0x03, 0x63, 0x01, 0x01, 0x01};
  const Bytes image = test::concat({test::numbered_image(2), {1, 1, 1}});
  const struct {
    std::string why;
    Bytes compared;
    std::string err;
  } cases[] = {
      {"equal", image, ""},
      {"in the first record, past the wrap", changed(image, 0x1010),
       "varnel-check: record 1 differs from \"img.fls\" at offset 0x1010 "
       "(address 000010)\n"},
      {"in the second record", changed(image, 0x2010),
       "varnel-check: record 2 differs from \"img.fls\" at offset 0x2010 "
       "(address 001010)\n"},
      {"in the short record", changed(image, 0x4001),
       "varnel-check: record 3 differs from \"img.fls\" at offset 0x4001 "
       "(address 123457)\n"},
      {"one byte short of the short record", first_bytes(image, 0x4002),
       "varnel-check: \"img.fls\" is 1 byte shorter\n"},
  };
  const std::string report =
      "\"rec.hy\": valid\nrecords: 3\ndata bytes: 16387\n"
      "run 1: FFF000 to 002FFF (2 records)\n"
      "run 2: 123456 to 123458 (1 record)\n";
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    runs.push_back({c.why,
                    kCheck,
                    {"--compare=img.fls", "rec.hy"},
                    c.err.empty() ? 0 : 1,
                    c.err.empty()
                        ? report + "holds \"img.fls\" exactly, at FFF000\n"
                        : report,
                    c.err,
                    {},
                    {{"img.fls", c.compared}}});
  }
  test::run_table(
      {.setup =
           [&tail](const test::ScratchDir& dir) {
             test::make_records("fff000", 2, "part.hy", dir);
             test::write_file(
                 dir / "rec.hy",
                 test::concat({test::read_file(dir / "part.hy"), tail}));
           }},
      runs);
}

// A wrong record is reported as without -c, and the comparison is not: the
// data of a damaged file says nothing about the image.
TEST(CheckCompare, AWrongRecordIsReportedInstead) {
  const std::string wrong =
      "varnel-check: \"rec.hy\": record 3 at byte 16402: wrong data "
      "checksum\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("270000", 5, "rec.hy", dir);
             Bytes records = test::read_file(dir / "rec.hy");
             records.at(2 * 8201 + 9 + 5) ^= 0x01;  // a data byte of record 3
             test::write_file(dir / "rec.hy", records);
             test::write_file(dir / "img.fls", test::numbered_image(5));
           },
       .one_folder = true},
      {
          {"the first fault",
           kCheck,
           {"-c", "img.fls", "rec.hy"},
           1,
           "",
           wrong},
          {"--all-faults",
           kCheck,
           {"--all-faults", "-c", "img.fls", "rec.hy"},
           1,
           "",
           wrong + "varnel-check: \"rec.hy\": wrong records: 1 of 5\n"},
      });
}

// A record file with no records holds nothing to compare, even with an
// image that is empty too.
TEST(CheckCompare, AnEmptyPair) {
  const test::ScratchDir dir;
  test::write_file(dir / "rec.hy", {});
  test::write_file(dir / "img.fls", {});
  const test::RunResult run = run_check({"-c", "img.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            console_text("varnel-check: \"rec.hy\": holds no records\n"));
}

// An image or a record file that cannot be read: named with the system's
// reason, status 2, and no verdict on the other.
TEST(CheckCompare, CouldNotCompare) {
  std::vector<test::Case> cases = {
      {"a missing image",
       kCheck,
       {"-c", "nothere.fls", "rec.hy"},
       2,
       "",
       "varnel-check: cannot open \"nothere.fls\": No such file or "
       "directory\n"},
      {"a directory as the image",
       kCheck,
       {"-c", "sub", "rec.hy"},
       2,
       "",
       "varnel-check: cannot open \"sub\": Is a directory\n"},
      {"a missing record file",
       kCheck,
       {"-c", "img.fls", "nothere.hy"},
       2,
       "",
       "varnel-check: cannot open \"nothere.hy\": No such file or "
       "directory\n"},
  };
  if (!test::on_windows()) {
    // Opened, but its first read fails: the program's own memory at address
    // 0, which no process maps.
    cases.push_back({"an image whose reads fail",
                     kCheck,
                     {"-c", "/proc/self/mem", "rec.hy"},
                     2,
                     "",
                     "varnel-check: error reading \"/proc/self/mem\": "
                     "Input/output error\n"});
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         test::make_records("270000", 2, "rec.hy", dir);
                         test::write_file(dir / "img.fls",
                                          test::numbered_image(2));
                         fs::create_directory(dir / "sub");
                       }},
                  cases);
}

// An image that this user may not read.
TEST(CheckCompare, ImageThatMayNotBeRead) {
  VARNEL_SKIP_ON_WINDOWS("file modes are POSIX; Windows rights are ACLs");
  // The superuser reads anything: the check runs as nobody.
  VARNEL_SKIP_IF(test::no_unprivileged_user());
  const test::User user = test::unprivileged_user();
  const test::ScratchDir dir;
  if (!user.words.empty()) {
    VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
  }
  test::make_records("270000", 2, "rec.hy", dir);
  test::write_file(dir / "img.fls", test::numbered_image(2));
  fs::permissions(dir / "img.fls", fs::perms::none);
  const test::RunResult run = test::run_program_as(
      user, VARNEL_CHECK_BINARY, {"-c", "img.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "varnel-check: cannot open \"img.fls\": Permission denied\n");
}

// Either of the two may come through standard input, read once, side by side
// with the other. What the pipe brings is kept beside, as piped.bin.
TEST(CheckCompare, StandardInput) {
  VARNEL_SKIP_ON_WINDOWS("pipes staged for a child are POSIX only");
  // More than a window of the image: 300 blocks.
  const Bytes image = test::numbered_image(300);
  const Bytes records = [] {
    const test::ScratchDir dir;
    test::make_records("0", 300, "rec.hy", dir);
    return test::read_file(dir / "rec.hy");
  }();
  const std::string report =
      "valid\nrecords: 300\ndata bytes: 2457600\n"
      "run 1: 000000 to 257FFF (300 records)\n"
      "start address for varnel: 000000\n";
  test::run_table(
      {.setup =
           [&records](const test::ScratchDir& dir) {
             test::write_file(dir / "rec.hy", records);
           },
       .run =
           [](const test::Case& c, const test::ScratchDir& dir) {
             return test::run_program(
                 VARNEL_CHECK_BINARY, c.args, dir.path,
                 test::stdin_from_pipe(test::read_file(dir / "piped.bin")));
           },
       .one_folder = true},
      {
          {"the image",
           kCheck,
           {"-c", "-", "rec.hy"},
           0,
           "\"rec.hy\": " + report + "holds \"-\" exactly, at 000000\n",
           "",
           {},
           {{"piped.bin", image}, {"img.fls", {}}}},
          {"the image, different in its last block",
           kCheck,
           {"-c", "-", "rec.hy"},
           1,
           "\"rec.hy\": " + report,
           "varnel-check: record 300 differs from \"-\" at offset 0x256007 "
           "(address 256007)\n",
           {},
           {{"piped.bin", changed(image, 299 * 8192 + 7)}, {"img.fls", {}}}},
          {"the record file",
           kCheck,
           {"-c", "img.fls", "-"},
           1,
           "\"-\": " + report,
           "varnel-check: \"img.fls\" is 2 bytes longer\n",
           {},
           {{"piped.bin", records},
            {"img.fls", test::concat({image, {0x00, 0x00}})}}},
      });
}

}  // namespace
}  // namespace varnel
