// varnel-check as a user runs it: the report on each record file, the one
// line naming a wrong record or saying why a file cannot be used, the exit
// status (0 all valid, 1 a wrong record, 2 could not check), and the image it
// restores with -o or, on any failure, leaves no trace of.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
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

using test::convert;
using test::make_records;

// Nothing but the record files and what the test put there: no image and no
// temporary file beside them.
void expect_no_image(const test::ScratchDir& dir) {
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "in.fls" || name == "rec.hy" || name == "part.hy")
        << name;
  }
}

// The record file that varnel makes of a numbered image of `blocks` blocks
// at `start`.
Bytes records_of(const std::string& start, std::size_t blocks) {
  const test::ScratchDir dir;
  make_records(start, blocks, "rec.hy", dir);
  return test::read_file(dir / "rec.hy");
}

TEST(VarnelCheck, RoundTripsThroughVarnel) {
  const struct {
    std::string start;
    std::size_t blocks;
    std::string report;  // after the "valid" line; empty to skip
  } cases[] = {
      {"270000", 1,
       "records: 1\ndata bytes: 8192\nrun 1: 270000 to 271FFF (1 record)\n"
       "start address for varnel: 270000\n"},
      // 0xFFF000 + 0x6000 - 1 wraps to 0x004FFF.
      {"fff000", 3,
       "records: 3\ndata bytes: 24576\nrun 1: FFF000 to 004FFF (3 records)\n"
       "start address for varnel: FFF000\n"},
      // The top byte of the start never reaches the file: FFFFFF rebuilds it.
      {"FFFFFFFF", 2,
       "records: 2\ndata bytes: 16384\nrun 1: FFFFFF to 003FFE (2 records)\n"
       "start address for varnel: FFFFFF\n"},
      {"0", 300, ""},  // more than one batch of the converter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + ", " + std::to_string(c.blocks) + " blocks");
    const test::ScratchDir dir;
    const Bytes image = test::numbered_image(c.blocks);
    test::write_file(dir / "in.fls", image);
    convert(c.start, "in.fls", "rec.hy", dir);

    const test::RunResult run = run_check({"-o", "back.fls", "rec.hy"}, dir);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.out.rfind(console_text("\"rec.hy\": valid\n"), 0), 0U)
        << run.out;
    const std::string closing = console_text("image written to \"back.fls\"\n");
    ASSERT_GE(run.out.size(), closing.size());
    EXPECT_EQ(run.out.substr(run.out.size() - closing.size()), closing);
    if (!c.report.empty()) {
      EXPECT_EQ(run.out, console_text("\"rec.hy\": valid\n" + c.report +
                                      "image written to \"back.fls\"\n"));
    }
    EXPECT_EQ(test::read_file(dir / "back.fls"), image);

    // The address the report gives rebuilds the very same record file.
    const std::string marker = "start address for varnel: ";
    const std::size_t at = run.out.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string start = run.out.substr(at + marker.size(), 6);
    convert(start, "back.fls", "again.hy", dir);
    EXPECT_EQ(test::read_file(dir / "again.hy"),
              test::read_file(dir / "rec.hy"));
  }
}

// Damaged copies of a file of three records of 8201 bytes, at bytes 0, 8201
// and 16402: each is reported for the right record and leaves no image.
TEST(VarnelCheck, NamesTheFirstWrongRecordAndRestoresNothing) {
  const Bytes whole = records_of("fff000", 3);
  const auto flip = [&whole](std::size_t at, std::uint8_t bit) {
    Bytes damaged = whole;
    damaged.at(at) ^= bit;
    return damaged;
  };
  const auto cut = [&whole](std::size_t size) {
    return Bytes(whole.begin(),
                 whole.begin() + static_cast<std::ptrdiff_t>(size));
  };
  // A header that sums right but gives a length of 0.
  const Bytes empty_record{0x0B, 0x00, 0x20, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0xDF};

  // After a first header that is none, the file may be an image.
  const std::string image_hint =
      "(it does not begin with a record: it may be an image; to compare an "
      "image with its record file, use -c IMAGE RECORD_FILE)\n";
  const auto wrong = [](const std::string& why, const Bytes& records,
                        const std::string& line, const std::string& hint) {
    return test::Case{why,
                      kCheck,
                      {"-o", "back.fls", "rec.hy"},
                      1,
                      "",
                      "varnel-check: \"rec.hy\": " + line + "\n" + hint,
                      {},
                      {{"rec.hy", records}}};
  };
  test::run_table(
      {},
      {
          wrong("record type", flip(0, 0x01),
                "record 1 at byte 0: wrong record type", image_hint),
          wrong("address", flip(8201 + 1, 0x80),
                "record 2 at byte 8201: wrong header checksum", ""),
          wrong("data checksum field", flip(16402 + 4, 0x01),
                "record 3 at byte 16402: wrong header checksum", ""),
          wrong("length field", flip(6, 0x20),
                "record 1 at byte 0: wrong header checksum", image_hint),
          wrong("header checksum", flip(8201 + 8, 0x04),
                "record 2 at byte 8201: wrong header checksum", ""),
          wrong("first data byte", flip(9, 0x01),
                "record 1 at byte 0: wrong data checksum", ""),
          wrong("last data byte", flip(3 * 8201 - 1, 0x80),
                "record 3 at byte 16402: wrong data checksum", ""),
          wrong("cut to one byte", cut(1),
                "record 1 at byte 0: cut short inside the header", ""),
          wrong("cut inside the third header", cut(2 * 8201 + 5),
                "record 3 at byte 16402: cut short inside the header", ""),
          wrong("cut inside the second record's data", cut(8201 + 100),
                "record 2 at byte 8201: cut short inside the data", ""),
          wrong("one data byte short", cut(3 * 8201 - 1),
                "record 3 at byte 16402: cut short inside the data", ""),
          wrong("a record of length 0", test::concat({cut(8201), empty_record}),
                "record 2 at byte 8201: length is 0", ""),
      });
}

TEST(VarnelCheck, RecordsOfOtherLengths) {
  // Three data bytes of 0x01: checksum 0xFD, length 00 00 03; bytes 1 to 7 sum
  // to 0x12 + 0x34 + 0x56 + 0xFD + 0x03 = 0x19C, so the header checksum is
  // 0x63.
  const test::ScratchDir dir;
  test::write_file(dir / "rec.hy", {0x0B, 0x12, 0x34, 0x56, 0xFD, 0x00, 0x00,
                                    0x03, 0x63, 0x01, 0x01, 0x01});
  const test::RunResult run = run_check({"--output=back.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  // One run, but not of 8192-byte blocks: no address to give varnel.
  EXPECT_EQ(run.out,
            console_text("\"rec.hy\": valid\nrecords: 1\ndata bytes: 3\nrun 1: "
                         "123456 to 123458 (1 record)\n"
                         "image written to \"back.fls\"\n"));
  EXPECT_EQ(test::read_file(dir / "back.fls"), (Bytes{0x01, 0x01, 0x01}));
}

// Two files joined, with a gap between them or none: verified either way,
// restored only as one run.
TEST(VarnelCheck, JoinedFilesAreOneRunOnlyWithoutAGap) {
  const Bytes first = records_of("270000", 2);
  const Bytes with_gap = test::concat({first, records_of("280000", 1)});
  const Bytes without_gap = test::concat({first, records_of("274000", 1)});
  const std::string gap_report =
      "\"rec.hy\": valid\nrecords: 3\ndata bytes: 24576\n"
      "run 1: 270000 to 273FFF (2 records)\n"
      "run 2: 280000 to 281FFF (1 record)\n";
  const std::string one_run_report =
      "\"rec.hy\": valid\nrecords: 3\ndata bytes: 24576\n"
      "run 1: 270000 to 275FFF (3 records)\n"
      "start address for varnel: 270000\n";
  test::run_table(
      {},
      {
          {"a gap: verified",
           kCheck,
           {"rec.hy"},
           0,
           gap_report,
           "",
           {},
           {{"rec.hy", with_gap}}},
          {"a gap: not restored",
           kCheck,
           {"-o", "back.fls", "rec.hy"},
           1,
           gap_report,
           "varnel-check: \"rec.hy\": not restored: the records form 2 runs, "
           "not one\n(to write what the flash holds, use --flash-image "
           "back.fls)\n",
           {},
           {{"rec.hy", with_gap}}},
          {"no gap: one run",
           kCheck,
           {"rec.hy"},
           0,
           one_run_report,
           "",
           {},
           {{"rec.hy", without_gap}}},
          {"no gap: restored",
           kCheck,
           {"-o", "back.fls", "rec.hy"},
           0,
           one_run_report + "image written to \"back.fls\"\n",
           "",
           {{"back.fls",
             test::concat({test::numbered_image(2), test::numbered_image(1)})}},
           {{"rec.hy", without_gap}}},
      });
}

// Records that use addresses already used by records before them: a run
// longer than the 16 MiB of 24-bit addresses, and runs over the same
// addresses. A note after the runs, with no change to the status.
TEST(VarnelCheck, AddressesUsedTwice) {
  // A record of three bytes at 271FFF, written by hand: checksum FD, bytes 1
  // to 7 sum to 0x27 + 0x1F + 0xFF + 0xFD + 0x03 = 0x245, so ~0x45 = 0xBA.
  const Bytes straddling = {0x0B, 0x27, 0x1F, 0xFF, 0xFD, 0x00,
                            0x00, 0x03, 0xBA, 0x01, 0x01, 0x01};
  const std::string note = ": flashed, the later ones overwrite the earlier\n";
  const auto valid = [](const std::string& why, const Bytes& records,
                        const std::string& report) {
    return test::Case{
        why, kCheck, {"rec.hy"},           0, "\"rec.hy\": valid\n" + report,
        "",  {},     {{"rec.hy", records}}};
  };
  test::run_table(
      {},
      {
          // 2048 records of 0x2000 bytes fill the 0x1000000 addresses
          // exactly.
          valid("a run of exactly 16 MiB", records_of("12345678", 2048),
                "records: 2048\ndata bytes: 16777216\n"
                "run 1: 345678 to 345677 (2048 records)\n"
                "start address for varnel: 345678\n"),
          // Record 2049 starts at 0x345678 + 0x1000000: record 1's address.
          valid("a run one record longer", records_of("12345678", 2049),
                "records: 2049\ndata bytes: 16785408\n"
                "run 1: 345678 to 347677 (2049 records)\n"
                "note: record 2049 uses the addresses of record 1 again" +
                    note + "start address for varnel: 345678\n"),
          valid("a run of 32 MiB", records_of("12345678", 4096),
                "records: 4096\ndata bytes: 33554432\n"
                "run 1: 345678 to 345677 (4096 records)\n"
                "note: records 2049 to 4096 use the addresses of records 1 "
                "to 2048 again" +
                    note + "start address for varnel: 345678\n"),
          // 272000 to 275FFF are records 2 and 3 of the first run.
          valid(
              "a second run over the first",
              test::concat({records_of("270000", 3), records_of("272000", 2)}),
              "records: 5\ndata bytes: 40960\n"
              "run 1: 270000 to 275FFF (3 records)\n"
              "run 2: 272000 to 275FFF (2 records)\n"
              "note: records 4 to 5 use the addresses of records 2 to 3 "
              "again" +
                  note),
          // 271FFF is the last byte of record 1; 272000 and 272001 the first
          // two of record 2.
          valid("three bytes across two records",
                test::concat({records_of("270000", 2), straddling}),
                "records: 3\ndata bytes: 16387\n"
                "run 1: 270000 to 273FFF (2 records)\n"
                "run 2: 271FFF to 272001 (1 record)\n"
                "note: record 3 uses the addresses of records 1 to 2 again" +
                    note),
          valid(
              "two runs side by side",
              test::concat({records_of("270000", 2), records_of("280000", 2)}),
              "records: 4\ndata bytes: 32768\n"
              "run 1: 270000 to 273FFF (2 records)\n"
              "run 2: 280000 to 283FFF (2 records)\n"),
      });
}

// A missing file, a directory: each named, with the system's reason.
TEST(VarnelCheck, CouldNotCheck) {
  const auto cannot = [](const std::string& why,
                         const std::vector<std::string>& args,
                         const std::string& err) {
    return test::Case{why, kCheck, args, 2, "", err};
  };
  std::vector<test::Case> cases = {
      cannot("a missing record file", {"missing.hy"},
             "varnel-check: cannot open \"missing.hy\": No such file or "
             "directory\n"),
      cannot("a directory", {"sub"},
             "varnel-check: cannot open \"sub\": Is a directory\n"),
      cannot("the image is the record file", {"-o", "./rec.hy", "rec.hy"},
             "varnel-check: \"./rec.hy\" is the record file itself\n"),
      cannot("the image by a hard link to the record file",
             {"-o", "hard.hy", "rec.hy"},
             "varnel-check: \"hard.hy\" is the record file itself\n"),
      cannot("the image would replace a directory", {"-o", "sub", "rec.hy"},
             "varnel-check: \"sub\" is a directory\n"),
      cannot("the image would replace a device",
             {"-o", test::null_device(), "rec.hy"},
             "varnel-check: \"" + test::null_device() +
                 "\" is not a regular file\n"),
      cannot("the image in a directory that does not exist",
             {"-o", "nodir/back.fls", "rec.hy"},
             "varnel-check: cannot create \"nodir/back.fls\": No such file or "
             "directory\n"),
  };
  // Windows lets only privileged users make symbolic links.
  if (!test::on_windows()) {
    cases.push_back(cannot("the image through a link to nothing",
                           {"-o", "dangling.fls", "rec.hy"},
                           "varnel-check: \"dangling.fls\" is a symbolic "
                           "link to a file that is not there\n"));
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         make_records("0", 1, "rec.hy", dir);
                         fs::create_directory(dir / "sub");
                         fs::create_hard_link(dir / "rec.hy", dir / "hard.hy");
                         if (!test::on_windows()) {
                           fs::create_symlink("nothing.fls",
                                              dir / "dangling.fls");
                         }
                       },
                   .also =
                       [](const test::Case&, const test::ScratchDir& dir) {
                         EXPECT_TRUE(fs::is_directory(dir / "sub"));
                       }},
                  cases);
}

// Several record files, in order: every one gets its report or its line,
// whatever the others are; the status is the worst; no file changes. On
// standard output, an empty line between what one file's check printed and
// the next one's, listing included; nothing before the first, nothing after
// the last, nothing for a file that printed nothing there. The error lines,
// on standard error, stay one line each. A raw image named where the old
// command line took it is checked like the rest.
TEST(VarnelCheck, SeveralFiles) {
  const auto report_of = [](const std::string& name) {
    return "\"" + name +
           "\": valid\nrecords: 1\ndata bytes: 8192\n"
           "run 1: 000000 to 001FFF (1 record)\n"
           "start address for varnel: 000000\n";
  };
  const std::string first = report_of("first.hy");
  const std::string second = report_of("second.hy");
  const std::string columns = "record offset address length checksum\n";
  const std::string listing = columns + "1 0 000000 2000 00\n";
  const std::string damaged =
      "varnel-check: \"damaged.hy\": record 1 at byte 0: wrong data "
      "checksum\n";
  // Block 1 of a numbered image starts with 0x01: data checksum FF. Its
  // last byte is damaged.
  const std::string late =
      "varnel-check: \"late.hy\": record 2 at byte 8201: wrong data "
      "checksum\n";
  const std::string missing =
      "varnel-check: cannot open \"missing.hy\": No such file or directory\n";
  // The raw image's first byte, 0x00, is no record type.
  const std::string image =
      "varnel-check: \"image.fls\": record 1 at byte 0: wrong record type\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             make_records("0", 1, "first.hy", dir);
             make_records("0", 1, "second.hy", dir);
             Bytes bad = test::read_file(dir / "first.hy");
             bad.back() ^= 0x01;
             test::write_file(dir / "damaged.hy", bad);
             make_records("0", 2, "late.hy", dir);
             bad = test::read_file(dir / "late.hy");
             bad.back() ^= 0x01;
             test::write_file(dir / "late.hy", bad);
             test::write_file(dir / "image.fls", test::numbered_image(1));
             fs::remove(dir / "in.fls");
           }},
      {
          {"two valid files",
           kCheck,
           {"first.hy", "second.hy"},
           0,
           first + "\n" + second,
           ""},
          {"three reports",
           kCheck,
           {"first.hy", "second.hy", "first.hy"},
           0,
           first + "\n" + second + "\n" + first,
           ""},
          {"the same file twice",
           kCheck,
           {"first.hy", "first.hy"},
           0,
           first + "\n" + first,
           ""},
          {"a wrong file prints nothing there",
           kCheck,
           {"first.hy", "damaged.hy", "second.hy"},
           1,
           first + "\n" + second,
           damaged},
          {"a file wrong in its second record prints nothing there",
           kCheck,
           {"first.hy", "late.hy", "second.hy"},
           1,
           first + "\n" + second,
           late},
          {"one missing, one damaged",
           kCheck,
           {"first.hy", "missing.hy", "damaged.hy", "second.hy"},
           2,
           first + "\n" + second,
           missing + damaged},
          {"a file that cannot be opened prints nothing there",
           kCheck,
           {"missing.hy", "first.hy", "missing.hy", "second.hy", "missing.hy"},
           2,
           first + "\n" + second,
           missing + missing + missing},
          {"the old way to restore: the image is checked too, and the line "
           "that says how to write it now follows",
           kCheck,
           {"first.hy", "image.fls"},
           1,
           first,
           image + "(to write the image over it, use --force -o image.fls)\n"},
          {"listings",
           kCheck,
           {"--list", "first.hy", "second.hy"},
           0,
           listing + first + "\n" + listing + second,
           ""},
          {"a listing that stops at a wrong record",
           kCheck,
           {"--list", "first.hy", "late.hy", "second.hy"},
           1,
           listing + first + "\n" + listing + "\n" + listing + second,
           late},
      });
}

// A report that cannot be written is no answer, and a restore that could not
// say so leaves no image.
TEST(VarnelCheck, AReportThatCannotBeWrittenIsNoAnswer) {
  VARNEL_SKIP_ON_WINDOWS("Windows has no /dev/full");
  if (!fs::is_character_file("/dev/full")) {
    GTEST_SKIP() << "/dev/full is not on this machine";
  }
  const std::string said = "varnel-check: error writing the report\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             make_records("0", 1, "rec.hy", dir);
           },
       .run =
           [](const test::Case& c, const test::ScratchDir& dir) {
             return test::run_program(VARNEL_CHECK_BINARY, c.args, dir.path,
                                      test::stdout_to("/dev/full"));
           }},
      {
          {"a check", kCheck, {"rec.hy"}, 2, "", said},
          {"with -o", kCheck, {"-o", "back.fls", "rec.hy"}, 2, "", said},
      });
}

// An image that cannot be written in full (here a file-size limit, set as a
// shell sets it) is no image: nothing is left under its name or a temporary
// one, and the reason is given.
TEST(VarnelCheck, ImageThatCannotBeWrittenIsLeftOut) {
  VARNEL_SKIP_ON_WINDOWS("Windows has no file size limit to set");
  const test::ScratchDir dir;
  make_records("0", 3, "rec.hy", dir);
  // 20 blocks of 512 bytes: less than the image.
  const test::RunResult run =
      test::run_in_shell(VARNEL_CHECK_BINARY, {"-o", "back.fls", "rec.hy"},
                         "ulimit -f 20 && exec \"$@\"", dir.path);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "varnel-check: error writing \"back.fls\": File too large\n");
  expect_no_image(dir);
}

// A record file that this user may not read: the reason says so.
TEST(VarnelCheck, RecordFileThatMayNotBeRead) {
  VARNEL_SKIP_ON_WINDOWS("file modes are POSIX; Windows rights are ACLs");
  // The superuser reads anything: the check runs as nobody.
  VARNEL_SKIP_IF(test::no_unprivileged_user());
  const test::User user = test::unprivileged_user();
  const test::ScratchDir dir;
  if (!user.words.empty()) {
    VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
  }
  make_records("0", 1, "rec.hy", dir);
  fs::permissions(dir / "rec.hy", fs::perms::none);
  const test::RunResult run =
      test::run_program_as(user, VARNEL_CHECK_BINARY, {"rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "varnel-check: cannot open \"rec.hy\": Permission denied\n");
}

// What comes through a pipe or a FIFO is read once, front to back: the report
// is the one for the same file by name, but for the name; -o works from it
// too.
TEST(VarnelCheck, PipesAndStandardInput) {
  VARNEL_SKIP_ON_WINDOWS("pipes staged for a child and FIFOs are POSIX only");
  const test::ScratchDir dir;
  // Two runs, so that the runs are known only once the whole file is read.
  const Bytes records =
      test::concat({records_of("270000", 300), records_of("280000", 2)});
  test::write_file(dir / "rec.hy", records);
  const test::RunResult by_name = run_check({"rec.hy"}, dir);
  ASSERT_EQ(by_name.exit_status, 0);
  const auto renamed = [&by_name](const std::string& name) {
    std::string text = by_name.out;
    text.replace(0, std::string("\"rec.hy\"").size(), "\"" + name + "\"");
    return text;
  };

  for (const std::string name : {"-", "/dev/stdin"}) {
    SCOPED_TRACE(name);
    const test::RunResult run = test::run_program(
        VARNEL_CHECK_BINARY, {name}, dir.path, test::stdin_from_pipe(records));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, renamed(name));
  }

  // A FIFO by name, fed from here.
  ASSERT_TRUE(test::make_fifo(dir / "fifo.hy"));
  std::thread writer = test::running_thread([&] {
    const test::Descriptor fifo =
        test::open_file(dir / "fifo.hy", test::Access::write);
    if (fifo.fd >= 0) {
      (void)test::write_all(fifo, records.data(), records.size());
    }
  });
  const test::RunResult from_fifo = run_check({"fifo.hy"}, dir);
  writer.join();
  EXPECT_EQ(from_fifo.exit_status, 0);
  EXPECT_EQ(from_fifo.out, renamed("fifo.hy"));

  // -o from standard input: one run of three blocks.
  const test::ScratchDir one;
  const test::RunResult restored =
      test::run_program(VARNEL_CHECK_BINARY, {"-o", "back.fls", "-"}, one.path,
                        test::stdin_from_pipe(records_of("270000", 3)));
  EXPECT_EQ(restored.exit_status, 0);
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(restored.out,
            "\"-\": valid\nrecords: 3\ndata bytes: 24576\n"
            "run 1: 270000 to 275FFF (3 records)\n"
            "start address for varnel: 270000\n"
            "image written to \"back.fls\"\n");
  EXPECT_EQ(test::read_file(one / "back.fls"), test::numbered_image(3));

  // An empty pipe is an empty record file, which holds no records.
  const test::RunResult empty = test::run_program(
      VARNEL_CHECK_BINARY, {"-"}, dir.path, test::stdin_from_pipe({}));
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "varnel-check: \"-\": holds no records\n");
}

// A file of three records crossing FFFFFF, from varnel, then a record of
// three bytes written by hand at 123456: each row worked out by hand. Block k
// of a numbered image starts with the byte k, so its data checksum is -k.
TEST(VarnelCheck, ListsEveryRecord) {
  const test::ScratchDir dir;
  make_records("ffc000", 3, "part.hy", dir);
  test::write_file(dir / "rec.hy",
                   test::concat({test::read_file(dir / "part.hy"),
                                 {0x0B, 0x12, 0x34, 0x56, 0xFD, 0x00, 0x00,
                                  0x03, 0x63, 0x01, 0x01, 0x01}}));
  const test::RunResult run = run_check({"--list", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, console_text("record offset address length checksum\n"
                                  "1 0 FFC000 2000 00\n"
                                  "2 8201 FFE000 2000 FF\n"
                                  "3 16402 000000 2000 FE\n"
                                  "4 24603 123456 3 FD\n"
                                  "\"rec.hy\": valid\n"
                                  "records: 4\n"
                                  "data bytes: 24579\n"
                                  "run 1: FFC000 to 001FFF (3 records)\n"
                                  "run 2: 123456 to 123458 (1 record)\n"));
}

// The rows of the records before a wrong one stay; the error line and exit
// status are those of a check without the listing, and no image is left.
TEST(VarnelCheck, ListingStopsAtTheWrongRecord) {
  const test::ScratchDir dir;
  make_records("fff000", 3, "rec.hy", dir);
  Bytes records = test::read_file(dir / "rec.hy");
  records.back() ^= 0x80;  // the last data byte of the third record
  test::write_file(dir / "rec.hy", records);

  const test::RunResult run =
      run_check({"--list", "-o", "back.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, console_text("record offset address length checksum\n"
                                  "1 0 FFF000 2000 00\n"
                                  "2 8201 001000 2000 FF\n"));
  EXPECT_EQ(run.err, console_text("varnel-check: \"rec.hy\": record 3 at byte "
                                  "16402: wrong data checksum\n"));
  expect_no_image(dir);
}

// Two record files of four blocks at 270000, the same but for one byte of
// the third block: their listings differ in that record's row alone.
TEST(VarnelCheck, ListingsOfTwoFilesDifferWhereTheirBlocksDo) {
  const test::ScratchDir a;
  const test::ScratchDir b;
  make_records("270000", 4, "rec.hy", a);
  Bytes image = test::numbered_image(4);
  image[2 * 8192 + 100] = 0x10;  // block 2 now sums to 0x12: checksum EE
  test::write_file(b / "in.fls", image);
  convert("270000", "in.fls", "rec.hy", b);

  const auto lines = [](const std::string& text) {
    std::vector<std::string> split;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();  // the console's line ends on Windows
      }
      split.push_back(line);
    }
    return split;
  };
  const std::vector<std::string> from_a =
      lines(run_check({"--list", "rec.hy"}, a).out);
  const std::vector<std::string> from_b =
      lines(run_check({"--list", "rec.hy"}, b).out);
  ASSERT_EQ(from_a.size(), from_b.size());
  std::vector<std::pair<std::string, std::string>> differ;
  for (std::size_t i = 0; i < from_a.size(); ++i) {
    if (from_a[i] != from_b[i]) {
      differ.emplace_back(from_a[i], from_b[i]);
    }
  }
  ASSERT_EQ(differ.size(), 1U);
  EXPECT_EQ(differ[0].first, "3 16402 274000 2000 FE");
  EXPECT_EQ(differ[0].second, "3 16402 274000 2000 EE");
}

}  // namespace
}  // namespace varnel
