// varnel-check --at ADDR and --within START-END: is this record file at the
// address the part needs, and inside its flash? The records found right are
// checked for where they lie; the report is the same as without the
// options, and each record out of place is named after it on standard
// error, with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::console_text;
using test::kCheck;
using test::run_check;

// One part of a record file: a numbered image of `blocks` blocks converted
// by varnel at `start`, or the records in `bytes` when `start` is empty.
struct Part {
  std::string start;
  std::size_t blocks = 0;
  Bytes bytes;
};

// The parts converted and joined, as `name` in `dir`.
void write_records(const std::vector<Part>& parts, const test::ScratchDir& dir,
                   const std::string& name = "rec.hy") {
  Bytes records;
  for (const Part& part : parts) {
    if (part.start.empty()) {
      records = test::concat({records, part.bytes});
      continue;
    }
    test::make_records(part.start, part.blocks, "part.hy", dir);
    records = test::concat({records, test::read_file(dir / "part.hy")});
    fs::remove(dir / "part.hy");
  }
  fs::remove(dir / "in.fls");
  test::write_file(dir / name, records);
}

// Three bytes of 01 at 271FFF: checksum FD; 0x27 + 0x1F + 0xFF + 0xFD + 0x03
// = 0x245, header checksum 0xBA.
const Bytes kOnesAt271FFF = {0x0B, 0x27, 0x1F, 0xFF, 0xFD, 0x00,
                             0x00, 0x03, 0xBA, 0x01, 0x01, 0x01};
// Three bytes of 01 at 274000: 0x27 + 0x40 + 0x00 + 0xFD + 0x03 = 0x167,
// header checksum 0x98.
const Bytes kOnesAt274000 = {0x0B, 0x27, 0x40, 0x00, 0xFD, 0x00,
                             0x00, 0x03, 0x98, 0x01, 0x01, 0x01};

// The report on "rec.hy": its records, data bytes and runs, then `more`
// (the note on addresses used again, the start address for varnel).
std::string report(int records, int data_bytes,
                   const std::vector<std::string>& runs,
                   const std::string& more) {
  std::string text = "\"rec.hy\": valid\nrecords: " + std::to_string(records) +
                     "\ndata bytes: " + std::to_string(data_bytes) + "\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    text += "run " + std::to_string(i + 1) + ": " + runs[i] + "\n";
  }
  return text + more;
}

// The report on two blocks from varnel at `start`, to `last`.
std::string two_blocks(const std::string& start, const std::string& last) {
  return report(2, 16384, {start + " to " + last + " (2 records)"},
                "start address for varnel: " + start + "\n");
}

std::string line(const std::string& text) {
  return "varnel-check: \"rec.hy\": " + text + "\n";
}

struct Case {
  std::string why;
  std::vector<Part> parts;
  std::vector<std::string> options;  // before the name of the file
  std::string out;
  std::string err;  // empty: in place, status 0
};

// The parts converted and joined.
Bytes records_of(const std::vector<Part>& parts) {
  const test::ScratchDir dir;
  write_records(parts, dir);
  return test::read_file(dir / "rec.hy");
}

// Each case on its record file, rec.hy, the only file in its folder.
void run_cases(const std::vector<Case>& cases) {
  std::vector<test::Case> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("rec.hy");
    runs.push_back({c.why,
                    kCheck,
                    args,
                    c.err.empty() ? 0 : 1,
                    c.out,
                    c.err,
                    {},
                    {{"rec.hy", records_of(c.parts)}}});
  }
  test::run_table({}, runs);
}

// --at reads its address as varnel reads its start address, and keeps the
// low 24 bits of it as a record does: the records must form one run from
// there, as varnel writes them.
TEST(CheckPlacement, TheAddressChecked) {
  const std::string at_270000 = two_blocks("270000", "273FFF");
  const std::string at_700000 = two_blocks("700000", "703FFF");
  run_cases({
      {"at the address", {{"270000", 2}}, {"--at", "270000"}, at_270000, ""},
      {"--at=, in lower case",
       {{"ABCDE0", 2}},
       {"--at=abcde0"},
       two_blocks("ABCDE0", "AC0DDF"),
       ""},
      // varnel 2700000 writes its records at 700000.
      {"a digit too many for varnel",
       {{"2700000", 2}},
       {"--at", "270000"},
       at_700000,
       line("record 1 at byte 0: at 700000, not at 270000 as "
            "--at gives")},
      {"a digit too many for --at",
       {{"270000", 2}},
       {"--at", "2700000"},
       at_270000,
       line("record 1 at byte 0: at 270000, not at 700000 as "
            "--at gives")},
      {"the same digit too many for both",
       {{"2700000", 2}},
       {"--at", "2700000"},
       at_700000,
       ""},
      {"nine digits: the first is shifted out, as varnel does",
       {{"700000", 2}},
       {"--at", "112700000"},
       at_700000,
       ""},
      {"a digit less",
       {{"270000", 2}},
       {"--at", "27000"},
       at_270000,
       line("record 1 at byte 0: at 270000, not at 027000 as --at gives")},
      {"the empty address is 0, as to varnel",
       {{"0", 2}},
       {"--at="},
       two_blocks("000000", "003FFF"),
       ""},
      // FFF000 to 000FFF, then 001000 to 002FFF: one run, as varnel writes
      // an image that goes past FFFFFF.
      {"a run that wraps past FFFFFF",
       {{"FFF000", 2}},
       {"--at", "1FFF000"},
       two_blocks("FFF000", "002FFF"),
       ""},
      {"a run that wraps, --at after the wrap",
       {{"FFF000", 2}},
       {"--at", "1000"},
       two_blocks("FFF000", "002FFF"),
       line("record 1 at byte 0: at FFF000, not at 001000 as --at gives")},
      {"a second run",
       {{"270000", 2}, {"280000", 1}},
       {"--at", "270000"},
       report(3, 24576,
              {"270000 to 273FFF (2 records)", "280000 to 281FFF (1 record)"},
              ""),
       line("record 3 at byte 16402: at 280000, not at 274000 where record "
            "2 ends")},
      // A record of another length where the run ends is the same run.
      {"a short record that continues the run",
       {{"270000", 2}, {"", 0, kOnesAt274000}},
       {"--at", "270000"},
       report(3, 16387, {"270000 to 274002 (3 records)"}, ""),
       ""},
  });
}

// Without --all-faults the first record out of place is named; with it,
// every one (the first 100), how many more, and how many of all.
TEST(CheckPlacement, EveryRecordOutOfPlace) {
  // Record 4 continues the run of record 3: it is in place.
  const std::string runs =
      report(4, 32768,
             {"270000 to 271FFF (1 record)", "280000 to 281FFF (1 record)",
              "290000 to 293FFF (2 records)"},
             "");
  const std::vector<Part> parts = {
      {"270000", 1}, {"280000", 1}, {"290000", 1}, {"292000", 1}};
  const std::string second = line(
      "record 2 at byte 8201: at 280000, not at 272000 where record 1 "
      "ends");
  run_cases({
      {"the first", parts, {"--at", "270000"}, runs, second},
      {"every one",
       parts,
       {"--all-faults", "--at", "270000"},
       runs,
       second +
           line("record 3 at byte 16402: at 290000, not at 282000 where "
                "record 2 ends") +
           line("records out of place: 2 of 4")},
  });
}

// The window of --within, both ends included: a record with an address on
// either side of it, a run past FFFFFF, and records over the same addresses
// are named.
TEST(CheckPlacement, TheWindowChecked) {
  const std::string at_270000 = two_blocks("270000", "273FFF");
  run_cases({
      {"the window exactly",
       {{"270000", 2}},
       {"--within", "270000-273FFF"},
       at_270000,
       ""},
      {"a window wider by a byte on each side",
       {{"270000", 2}},
       {"--within=26FFFF-274000"},
       at_270000,
       ""},
      {"leading zeros, and lower case",
       {{"270000", 2}},
       {"--within", "0270000-00273fff"},
       at_270000,
       ""},
      {"the first byte outside",
       {{"270000", 2}},
       {"--within", "270001-273FFF"},
       at_270000,
       line("record 1 at byte 0: 270000 to 271FFF: outside 270001 to "
            "273FFF")},
      {"the last byte outside",
       {{"270000", 2}},
       {"--within", "270000-273FFE"},
       at_270000,
       line("record 2 at byte 8201: 272000 to 273FFF: outside 270000 to "
            "273FFE")},
      {"wholly outside",
       {{"2700000", 2}},
       {"--within", "270000-56FFFF"},
       two_blocks("700000", "703FFF"),
       line("record 1 at byte 0: 700000 to 701FFF: outside 270000 to "
            "56FFFF")},
      // FFF000 to 000FFF: the record itself wraps.
      {"a record past FFFFFF",
       {{"FFF000", 2}},
       {"--within", "0-FFFFFF"},
       two_blocks("FFF000", "002FFF"),
       line("record 1 at byte 0: FFF000 to 000FFF: its run wraps past "
            "FFFFFF")},
      // FFE000 to FFFFFF, then 000000 to 001FFF where it ended.
      {"a run past FFFFFF between two records",
       {{"FFE000", 2}},
       {"--within", "000000-FFFFFF"},
       two_blocks("FFE000", "001FFF"),
       line("record 2 at byte 8201: 000000 to 001FFF: its run wraps past "
            "FFFFFF")},
      {"a run over the last block of another",
       {{"270000", 2}, {"272000", 1}},
       {"--within", "270000-273FFF"},
       report(3, 24576,
              {"270000 to 273FFF (2 records)", "272000 to 273FFF (1 record)"},
              "note: record 3 uses the addresses of record 2 again: flashed, "
              "the later ones overwrite the earlier\n"),
       line("record 3 at byte 16402: 272000 to 273FFF: over addresses an "
            "earlier record uses")},
      // 271FFF is the last byte of record 1.
      {"a record over one byte of another",
       {{"270000", 2}, {"", 0, kOnesAt271FFF}},
       {"--within", "270000-273FFF"},
       report(3, 16387,
              {"270000 to 273FFF (2 records)", "271FFF to 272001 (1 record)"},
              "note: record 3 uses the addresses of records 1 to 2 again: "
              "flashed, the later ones overwrite the earlier\n"),
       line("record 3 at byte 16402: 271FFF to 272001: over addresses an "
            "earlier record uses")},
      {"a record right after the others, over none",
       {{"270000", 2}, {"", 0, kOnesAt274000}},
       {"--within", "270000-274002"},
       report(3, 16387, {"270000 to 274002 (3 records)"}, ""),
       ""},
      {"with --at: each record named once, for the first fault found",
       {{"2700000", 2}},
       {"--at", "270000", "--within", "270000-273FFF", "--all-faults"},
       two_blocks("700000", "703FFF"),
       line("record 1 at byte 0: at 700000, not at 270000 as --at gives") +
           line("record 2 at byte 8201: 702000 to 703FFF: outside 270000 to "
                "273FFF") +
           line("records out of place: 2 of 2")},
  });
}

// 102 records outside the window: 100 lines, then how many more.
TEST(CheckPlacement, AHundredLinesAtMost) {
  std::string err;
  for (unsigned k = 0; k < 100; ++k) {
    char text[96];
    (void)std::snprintf(text, sizeof text,
                        "record %u at byte %u: %06X to %06X: outside 000000 "
                        "to 000000",
                        k + 1, k * 8201, k * 0x2000, k * 0x2000 + 0x1FFF);
    err += line(text);
  }
  err += line("... and 2 more records out of place") +
         line("records out of place: 102 of 102");
  const test::ScratchDir dir;
  write_records({{"0", 102}}, dir);
  const test::RunResult run =
      run_check({"-q", "--all-faults", "--within", "0-0", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, console_text(err));
}

// A record of `length` bytes of `value` at `address`, by the rules of the
// format: the data checksum brings the sum of the data to 0, the header
// checksum that of header bytes 1 to 8 to 0xFF.
Bytes record_at(std::uint32_t address, std::uint32_t length,
                std::uint8_t value) {
  Bytes record = {0x0B,
                  static_cast<std::uint8_t>(address >> 16),
                  static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address),
                  static_cast<std::uint8_t>(-(length * value) & 0xFF),
                  static_cast<std::uint8_t>(length >> 16),
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length),
                  0x00};
  unsigned sum = 0;
  for (std::size_t i = 1; i <= 7; ++i) {
    sum += record[i];
  }
  record[8] = static_cast<std::uint8_t>(~sum);
  record.insert(record.end(), length, value);
  return record;
}

// Records over others' addresses, whatever the order of the records, and
// past 4096 runs apart, where the addresses used are kept another way.
TEST(CheckPlacement, RecordsOverOthersInAnyOrder) {
  // 16 bytes each at 30, 10, 50 and 20 (between the first two, touching
  // both), 2F (the last of 20's), 40 (between 30's and 50's, touching both),
  // and 12 bytes at 05, to 10, the first of 10's: records 1 to 7, of 25
  // bytes each but the fifth, of 10, at bytes 0, 25, 50, 75, 100, 110, 135.
  const Bytes in_any_order = test::concat(
      {record_at(0x30, 16, 1), record_at(0x10, 16, 2), record_at(0x50, 16, 3),
       record_at(0x20, 16, 4), record_at(0x2F, 1, 5), record_at(0x40, 16, 6),
       record_at(0x05, 12, 7)});
  // 4097 records of one byte, at 0, 2, ... 2000, each a run of its own, at
  // bytes 0, 10, ... 40960; then one byte at 00000A, the address of record
  // 6, at byte 40970, one at 002001, which none used, and three at 002000,
  // the address of record 4097, at byte 40990.
  Bytes apart;
  for (std::uint32_t k = 0; k <= 4096; ++k) {
    apart = test::concat({apart, record_at(2 * k, 1, 0x11)});
  }
  apart =
      test::concat({apart, record_at(0x0A, 1, 0x22), record_at(0x2001, 1, 0x33),
                    record_at(0x2000, 3, 0x44)});
  const struct {
    std::string why;
    Bytes records;
    std::string err;
  } cases[] = {
      {"in any order", in_any_order,
       line("record 5 at byte 100: 00002F to 00002F: over addresses an "
            "earlier record uses") +
           line("record 7 at byte 135: 000005 to 000010: over addresses an "
                "earlier record uses") +
           line("records out of place: 2 of 7")},
      {"past 4096 runs apart", apart,
       line("record 4098 at byte 40970: 00000A to 00000A: over addresses an "
            "earlier record uses") +
           line("record 4100 at byte 40990: 002000 to 002002: over addresses "
                "an earlier record uses") +
           line("records out of place: 2 of 4100")},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    // Twice: the second file's addresses start afresh.
    runs.push_back(
        {c.why,
         kCheck,
         {"-q", "--all-faults", "--within", "0-FFFF", "rec.hy", "rec.hy"},
         1,
         "",
         c.err + c.err,
         {},
         {{"rec.hy", c.records}}});
  }
  test::run_table({}, runs);
}

// Each file is looked at on its own: what one holds says nothing of where
// the next lies.
TEST(CheckPlacement, EachFileOnItsOwn) {
  const test::ScratchDir dir;
  write_records({{"2700000", 2}}, dir, "typo.hy");
  write_records({{"270000", 2}}, dir, "rec.hy");
  const test::RunResult run =
      run_check({"-q", "--at", "270000", "--within", "270000-273FFF", "typo.hy",
                 "rec.hy", "rec.hy"},
                dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            console_text("varnel-check: \"typo.hy\": record 1 at byte 0: at "
                         "700000, not at 270000 as --at gives\n"));
}

// With -c, data equal at another address is a difference: the line that
// names both addresses, and no "holds" line. Where the records lie is said
// first, then how the data differs.
TEST(CheckPlacement, WithCompare) {
  const std::string at_270000 = two_blocks("270000", "273FFF");
  const std::string at_700000 = two_blocks("700000", "703FFF");
  const std::string wrong_address =
      line("record 1 at byte 0: at 700000, not at 270000 as --at gives");
  const struct {
    std::string why;
    std::string start;  // where rec.hy is made
    std::vector<std::string> options;
    Bytes image;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"equal, at the address",
       "270000",
       {},
       test::numbered_image(2),
       0,
       at_270000 + "holds \"img.fls\" exactly, at 270000\n",
       ""},
      {"equal, at another address",
       "2700000",
       {},
       test::numbered_image(2),
       1,
       at_700000,
       wrong_address},
      {"quiet",
       "2700000",
       {"-q"},
       test::numbered_image(2),
       1,
       "",
       wrong_address},
      {"different, at another address",
       "2700000",
       {},
       [] {
         Bytes image = test::numbered_image(2);
         image.at(0x2005) = 0x77;
         return image;
       }(),
       1,
       at_700000,
       wrong_address + "varnel-check: record 2 differs from \"img.fls\" at "
                       "offset 0x2005 (address 702005)\n"},
  };
  std::vector<test::Case> runs;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--at", "270000", "-c", "img.fls", "rec.hy"});
    runs.push_back(
        {c.why,
         kCheck,
         args,
         c.status,
         c.out,
         c.err,
         {},
         {{"rec.hy", records_of({{c.start, 2}})}, {"img.fls", c.image}}});
  }
  test::run_table({}, runs);
}

// With -o or --flash-image, records out of place are not restored: nothing
// is written, and a file already there keeps what it held.
TEST(CheckPlacement, NothingRestoredOutOfPlace) {
  const Bytes out_of_place = records_of({{"2700000", 2}});
  const std::string out = two_blocks("700000", "703FFF");
  const std::string err =
      line("record 1 at byte 0: at 700000, not at 270000 as --at gives") +
      line("not restored: 1 record out of place");
  std::vector<test::Case> runs;
  for (const std::string option : {"-o", "--flash-image"}) {
    for (const bool existing : {false, true}) {
      test::Files given = {{"rec.hy", out_of_place}};
      if (existing) {
        given["back.fls"] = {'o', 'l', 'd'};
      }
      // A file that holds data is replaced only with --force.
      runs.push_back(
          {option + (existing ? ", over a file" : ""),
           kCheck,
           {"--force", "--at", "270000", option, "back.fls", "rec.hy"},
           1,
           out,
           err,
           {},
           given});
    }
  }
  test::run_table({}, runs);

  // In place, the image is written as without the options.
  const test::ScratchDir dir;
  write_records({{"270000", 2}}, dir);
  const test::RunResult run =
      run_check({"-q", "--at", "270000", "--within", "270000-273FFF",
                 "--flash-image", "back.fls", "rec.hy"},
                dir);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test::read_file(dir / "back.fls"), test::numbered_image(2));
}

// A file with a wrong record is named for that, as without the options:
// where its records lie is not looked at.
TEST(CheckPlacement, AWrongRecordIsReportedInstead) {
  const test::ScratchDir dir;
  write_records({{"2700000", 2}}, dir);
  Bytes records = test::read_file(dir / "rec.hy");
  records.at(8201 + 9 + 3) ^= 0x01;
  test::write_file(dir / "rec.hy", records);
  const test::RunResult run =
      run_check({"--at", "270000", "--within", "270000-273FFF", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            console_text(line("record 2 at byte 8201: wrong data checksum")));
}

}  // namespace
}  // namespace varnel
