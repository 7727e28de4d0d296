// varnel-check -o - and --flash-image -: the image down standard output, to
// a pipe or a file, and the report and every other line on standard error,
// never both in one place. A pipe cannot take back what it was given: a run
// that fails once some of the image has gone says so, with status 2.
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
using test::Bytes;
using test::console_text;
using test::kCheck;

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The report on a record file of three blocks from 270000, as print_report
// words it.
const std::string kReport =
    "\"rec.hy\": valid\nrecords: 3\ndata bytes: 24576\n"
    "run 1: 270000 to 275FFF (3 records)\nstart address for varnel: 270000\n";

// Into a pipe, from a file or from standard input: the pipe gets the image
// and nothing else, standard error the report (or nothing with -q, and with
// --list the listing first), and nothing is left in the folder.
TEST(ImageToStandardOutput, IntoAPipeWhole) {
  const Bytes image = test::numbered_image(3);
  const std::string out(image.begin(), image.end());
  const std::string flash_line =
      "flash image written to \"-\" (from 270000 to 275FFF, 1 run, 0 bytes "
      "filled)\n";
  // Block k of a numbered image holds k first: its data checksum is -k.
  const std::string listing =
      "record offset address length checksum\n"
      "1 0 270000 2000 00\n2 8201 272000 2000 FF\n3 16402 274000 2000 FE\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("270000", 3, "rec.hy", dir);
           },
       // Where the record file is "-", standard input is rec.hy.
       .run =
           [](const test::Case& c, const test::ScratchDir& dir) {
             return c.args.back() == "-"
                        ? test::run_with_streams(VARNEL_CHECK_BINARY, c.args,
                                                 dir.path, {.input = "rec.hy"})
                        : test::run_program(VARNEL_CHECK_BINARY, c.args,
                                            dir.path);
           },
       .one_folder = true,
       .binary_out = true},
      {
          {"-o -",
           kCheck,
           {"-o", "-", "rec.hy"},
           0,
           out,
           kReport + "image written to \"-\"\n"},
          {"--output=- quietly",
           kCheck,
           {"-q", "--output=-", "rec.hy"},
           0,
           out,
           ""},
          // Standard input is named "-", as the image is.
          {"from standard input",
           kCheck,
           {"-o", "-", "-"},
           0,
           out,
           "\"-\": valid\nrecords: 3\ndata bytes: 24576\nrun 1: 270000 to "
           "275FFF (3 records)\nstart address for varnel: 270000\nimage "
           "written to \"-\"\n"},
          {"--flash-image -",
           kCheck,
           {"--flash-image", "-", "rec.hy"},
           0,
           out,
           kReport + flash_line},
          {"--flash-image - quietly",
           kCheck,
           {"-q", "--flash-image", "-", "rec.hy"},
           0,
           out,
           ""},
          {"-o - with the listing first",
           kCheck,
           {"--list", "-o", "-", "rec.hy"},
           0,
           out,
           listing + kReport + "image written to \"-\"\n"},
      });
}

// A wrong record before anything has gone down the pipe: status 1, as with
// a file, and the pipe gets nothing. Once some of the image has gone, a
// failure is status 2 and a line says how much went: a wrong record after
// the first batch was written, or records in two runs (-o writes the first
// as it reads it). --flash-image writes nothing before every record checked
// out.
TEST(ImageToStandardOutput, AFailureAfterSomeOfItIsStatus2) {
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 300, "long.hy", dir));
  const Bytes image = test::numbered_image(300);
  Bytes records = test::read_file(dir / "long.hy");
  // The last byte of the data of record 300 (at 8201 × 299), a byte of the
  // block's number, made another: its data checksum no longer holds.
  records.at(8201 * 300 - 1) ^= 0x40;
  test::write_file(dir / "late.hy", records);
  records = test::read_file(dir / "long.hy");
  records.at(8201 + 9) ^= 0x40;  // the first byte of record 2's data
  test::write_file(dir / "early.hy", records);
  // Two runs: block 0 at 000000, then one block at 270000.
  ASSERT_NO_FATAL_FAILURE(test::make_records("270000", 1, "other.hy", dir));
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "first.hy", dir));
  test::write_file(dir / "two.hy",
                   test::concat({test::read_file(dir / "first.hy"),
                                 test::read_file(dir / "other.hy")}));
  const std::string late_fault =
      "varnel-check: \"late.hy\": record 300 at byte 2452099: wrong data "
      "checksum\n";
  const std::string early_fault =
      "varnel-check: \"early.hy\": record 2 at byte 8201: wrong data "
      "checksum\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string first_lines;  // of standard error
    bool some_sent;           // some of the image went, and a line says so
  } cases[] = {
      {{"-q", "-o", "-", "late.hy"}, 2, late_fault, true},
      {{"-q", "-o", "-", "early.hy"}, 1, early_fault, false},
      {{"-q", "--flash-image", "-", "late.hy"},
       1,
       "varnel-check: \"late.hy\": record 300 at byte 2452099: wrong data "
       "checksum\n",
       false},
      {{"-q", "-o", "-", "two.hy"},
       2,
       "varnel-check: \"two.hy\": not restored: the records form 2 runs, not "
       "one\n(to write what the flash holds, use --flash-image -)\n",
       true},
      // A file by its name is whole or not there: nothing to count.
      {{"-q", "-o", "back.fls", "late.hy"}, 1, late_fault, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    const test::RunResult run =
        test::run_program(VARNEL_CHECK_BINARY, c.args, dir.path);
    EXPECT_EQ(run.exit_status, c.status);
    const Bytes out = bytes_of(run.out);
    if (!c.some_sent) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, console_text(c.first_lines));
      EXPECT_FALSE(fs::exists(dir / "back.fls"));
      continue;
    }
    // What went is the image from its start, and the line counts it.
    ASSERT_FALSE(out.empty());
    ASSERT_LT(out.size(), image.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin()));
    EXPECT_EQ(run.err,
              console_text(c.first_lines + "varnel-check: \"-\": " +
                           std::to_string(out.size()) +
                           " bytes of the image written before this: it is "
                           "not whole\n"));
  }
}

// Standard output closed: nothing to write to, said on standard error with
// status 2, and the record file not even read.
TEST(ImageToStandardOutput, ClosedStandardOutput) {
  const std::string bad =
      "varnel-check: cannot create \"-\": Bad file descriptor\n";
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         test::make_records("270000", 1, "rec.hy", dir);
                       },
                   .run =
                       [](const test::Case& c, const test::ScratchDir& dir) {
                         return test::run_with_streams(VARNEL_CHECK_BINARY,
                                                       c.args, dir.path,
                                                       {.output_closed = true});
                       },
                   .one_folder = true},
                  {
                      {"-o", kCheck, {"-o", "-", "rec.hy"}, 2, "", bad},
                      {"--flash-image",
                       kCheck,
                       {"--flash-image", "-", "rec.hy"},
                       2,
                       "",
                       bad},
                  });
}

// The same on every system, Windows too, where a file is told by its
// volume's serial number and file index, and a pipe by the object it is:
// a file as standard output takes the image, with the report on standard
// error; standard error joined to standard output, into a pipe or a file,
// takes nothing; and the file standard output goes to is neither varnel's
// record file nor varnel-check's image by its name.
TEST(ImageToStandardOutput, OnEverySystem) {
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("270000", 3, "rec.hy", dir));
  const std::string mixed =
      "varnel-check: \"-\" is where standard error goes: the report would be "
      "mixed into the image\n";

  const test::RunResult into_file =
      test::run_with_streams(VARNEL_CHECK_BINARY, {"-o", "-", "rec.hy"},
                             dir.path, {.output = "img.fls"});
  EXPECT_EQ(into_file.exit_status, 0);
  EXPECT_EQ(into_file.err, console_text(kReport + "image written to \"-\"\n"));
  EXPECT_EQ(test::read_file(dir / "img.fls"), test::numbered_image(3));

  const test::RunResult joined =
      test::run_with_streams(VARNEL_CHECK_BINARY, {"-o", "-", "rec.hy"},
                             dir.path, {.error_into_output = true});
  EXPECT_EQ(joined.exit_status, 2);
  EXPECT_EQ(joined.out, console_text(mixed));

  const test::RunResult joined_in_file = test::run_with_streams(
      VARNEL_CHECK_BINARY, {"-o", "-", "rec.hy"}, dir.path,
      {.output = "img.fls", .error_into_output = true});
  EXPECT_EQ(joined_in_file.exit_status, 2);
  EXPECT_EQ(test::read_file(dir / "img.fls"), bytes_of(console_text(mixed)));

  const test::RunResult image_named = test::run_with_streams(
      VARNEL_CHECK_BINARY, {"-o", "report.txt", "rec.hy"}, dir.path,
      {.output = "report.txt"});
  EXPECT_EQ(image_named.exit_status, 2);
  EXPECT_EQ(image_named.err,
            console_text("varnel-check: \"report.txt\" is where the report "
                         "goes\n"));
  EXPECT_EQ(test::read_file(dir / "report.txt"), Bytes{});

  const test::RunResult records_named = test::run_with_streams(
      VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path, {.output = "out.hy"});
  EXPECT_EQ(records_named.exit_status, 0);
  EXPECT_EQ(test::read_file(dir / "out.hy"),
            bytes_of(test::banner_then(
                "Cannot create destination file \"out.hy\".\n\n")));
}

// Standard output as the shell sets it up. A file is written from where it
// stands and cut there: a new or emptied one (>), an appended one (>>), and
// with --force one opened to be written over (1<>); without it, one that
// holds data from there is kept; a record file never. Standard error that
// is standard output (2>&1, or one file opened twice) would mix the report
// into the image: refused, and so is the record file itself.
TEST(ImageToStandardOutput, AsTheShellSetsItUp) {
  VARNEL_SKIP_ON_WINDOWS("the shell's redirections are POSIX");
  const Bytes image = test::numbered_image(2);
  const Bytes dump(40000, 0x5A);
  const Bytes earlier = bytes_of("earlier\n");
  const Bytes other = [] {
    const test::ScratchDir dir;
    test::make_records("0", 1, "other.hy", dir);
    return test::read_file(dir / "other.hy");
  }();
  const std::string holds_data =
      "varnel-check: \"-\" holds data: not written over (--force writes over "
      "it)\n";
  const Bytes mixed = bytes_of(
      "varnel-check: \"-\" is where standard error goes: the report would be "
      "mixed into the image\n");
  // Standard output as `script` sets it up, over d holding `before`, with
  // --force where `forced`; `after` what d holds then.
  const auto into = [](const std::string& why, const std::string& script,
                       bool forced, const Bytes& before, int status,
                       const Bytes& after, const std::string& err) {
    std::vector<std::string> args = {"-q", "-o", "-", "rec.hy"};
    if (forced) {
      args.insert(args.begin(), "--force");
    }
    return test::Case{why,   kCheck, args,           status,
                      "",    err,    {{"d", after}}, {{"d", before}},
                      script};
  };
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("270000", 2, "rec.hy", dir);
           },
       .one_folder = true},
      {
          into("a new file", "exec \"$@\" > d", false, dump, 0, image, ""),
          into("an appended file", "exec \"$@\" >> d", false, earlier, 0,
               test::concat({earlier, image}), ""),
          into("a dump opened to be written over", "exec \"$@\" 1<> d", false,
               dump, 2, dump, holds_data),
          into("a dump written over, forced", "exec \"$@\" 1<> d", true, dump,
               0, image, ""),
          into("an empty file opened to be written over", "exec \"$@\" 1<> d",
               false, {}, 0, image, ""),
          into("a record file, forced", "exec \"$@\" 1<> d", true, other, 2,
               other,
               "varnel-check: \"-\" is a record file: not replaced (remove it "
               "first to replace it)\n"),
          into("standard error into it", "exec \"$@\" > d 2>&1", false, dump, 2,
               mixed, ""),
          into("the file opened twice", "exec \"$@\" > d 2>> d", false, dump, 2,
               mixed, ""),
          into("the record file itself", "exec \"$@\" 1<> rec.hy", true, dump,
               2, dump, "varnel-check: \"-\" is the record file itself\n"),
          into("read-only: the same as closed", "exec \"$@\" 1< d", true, dump,
               2, dump,
               "varnel-check: cannot create \"-\": Bad file descriptor\n"),
          into("the null device, and standard error too",
               "exec \"$@\" > /dev/null 2>&1", false, dump, 0, dump, ""),
      });
}

// Where the reader of the pipe is gone before anything is written: the
// program ends as any filter does, by SIGPIPE, and where that is ignored
// (trap '' PIPE) with the write error and status 2; on Windows, which has no
// such signal, with status 2 as well. Nothing is left in the folder.
TEST(ImageToStandardOutput, AReaderThatIsGone) {
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("270000", 64, "rec.hy", dir));
  const test::RunResult run =
      test::run_into_head(VARNEL_CHECK_BINARY, {"-q", "-o", "-", "rec.hy"},
                          dir.path, 0, std::chrono::seconds(60));
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(test::ended_by_closed_pipe(run))
      << "status " << run.exit_status << ", signal " << run.signal;
  if (!test::on_windows()) {  // where SIGPIPE can be ignored
    const test::RunResult ignoring = test::run_into_head(
        VARNEL_CHECK_BINARY, {"-q", "-o", "-", "rec.hy"}, dir.path, 0,
        std::chrono::seconds(60), test::ignoring(test::kBrokenPipe));
    EXPECT_FALSE(ignoring.timed_out);
    EXPECT_EQ(ignoring.exit_status, 2);
    EXPECT_EQ(ignoring.err, "varnel-check: error writing \"-\": Broken pipe\n");
  }
  EXPECT_EQ(test::names_in(dir.path),
            (std::vector<std::string>{"in.fls", "rec.hy"}));
}

}  // namespace
}  // namespace varnel
