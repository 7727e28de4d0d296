// The file read is never the file written, and neither is the file the
// messages go to, by whatever name it comes: the image by another path, a
// hard link or a symbolic link; a device by another node or link to it, a
// loop device and the file behind it, a record file that comes on standard
// input; standard output and standard error by any name of theirs; and a
// block device is written only over a record file. (One folder under two
// drive letters is staged under Wine by wine_names_test.py.)
#include <gtest/gtest.h>

#include <algorithm>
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
using test::kVarnel;
using test::varnel_says;

// varnel's message for a destination that is its source.
std::string is_the_source(const std::string& name) {
  return varnel_says("Cannot create destination file \"" + name +
                     "\": it is the source file.\n\n");
}

// varnel converting `src` at `start` to `dst`, which is the same file: the
// message that says so, and every file as it was.
test::Case refused(const std::string& src, const std::string& dst,
                   const std::string& start = "270000") {
  return {src + " as " + dst, kVarnel, {start, src, dst}, 0,
          is_the_source(dst), ""};
}

// Every other name for the image: opening the destination would empty it.
TEST(FileIdentity, RefusesADestinationThatIsTheSource) {
  std::vector<test::Case> cases = {
      refused("img.fls", "img.fls"),
      refused("img.fls", "./img.fls"),
      refused("img.fls", "sub/../img.fls"),
      refused("img.fls", "hard.fls"),
      refused("prüfung-图像.fls", "./prüfung-图像.fls"),
      refused("prüfung-图像.fls", "Ωmega-hard.fls"),
  };
  if (test::on_windows()) {
    // Windows ignores letter case, in every script, and takes backslashes.
    cases.push_back(refused("img.fls", "IMG.FLS"));
    cases.push_back(refused("prüfung-图像.fls", "PRÜFUNG-图像.FLS"));
    cases.push_back(refused("img.fls", "sub\\..\\img.fls"));
    cases.push_back(refused("img.fls", ".\\img.fls"));
  } else {
    // Windows lets only privileged users make symbolic links.
    cases.push_back(refused("img.fls", "soft.fls"));
  }
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             const Bytes image = test::concat(
                 {test::block_filled(0x5A), test::block_filled(0xA5)});
             test::write_file(dir / "img.fls", image);
             test::write_file(dir / "prüfung-图像.fls", image);
             fs::create_directory(dir / "sub");
             fs::create_hard_link(dir / "img.fls", dir / "hard.fls");
             fs::create_hard_link(dir / "prüfung-图像.fls",
                                  dir / "Ωmega-hard.fls");
             if (!test::on_windows()) {
               fs::create_symlink("img.fls", dir / "soft.fls");
             }
           },
       .also =
           [](const test::Case&, const test::ScratchDir& dir) {
             if (!test::on_windows()) {
               EXPECT_TRUE(fs::is_symlink(dir / "soft.fls"));
             }
           }},
      cases);
}

// Standard output and standard error are judged by what they are, not by
// their numbers: /dev/stdout, /dev/fd/3 with 3>&1, /proc/self/fd/N, a link
// to one, the log by its own name, or the log opened twice (>>log 3>>log)
// are all the file the messages go to. Neither command writes its output
// there, where the messages would be mixed into it: varnel says that it
// cannot create the destination, varnel-check says why, with status 2. The
// log is neither replaced nor given any record.
TEST(FileIdentity, StandardStreamsByWhatTheyAre) {
  VARNEL_SKIP_ON_WINDOWS("/dev/stdout and /proc/self/fd are Linux's");
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'};
  const auto varnel_to = [&earlier](const std::string& script,
                                    const std::string& name, bool into_log) {
    const std::string said =
        varnel_says("Cannot create destination file \"" + name + "\".\n\n");
    return test::Case{
        script + " to " + name,
        kVarnel,
        {"0", "in.fls", name},
        0,
        into_log ? "" : said,
        "",
        {{"log", into_log
                     ? test::concat({earlier, Bytes(said.begin(), said.end())})
                     : earlier}},
        {{"log", earlier}},
        script};
  };
  const auto check_to = [](const std::string& script, const std::string& name,
                           const std::string& file) {
    const std::string said =
        "varnel-check: \"" + name + "\" is where the report goes\n";
    const bool to_error = file == "E.txt";
    return test::Case{
        script + " to " + name,
        kCheck,
        {"-o", name, "rec.hy"},
        2,
        "",
        to_error ? "" : said,
        {{file, to_error ? Bytes(said.begin(), said.end()) : Bytes{}}},
        {},
        script};
  };
  test::FileStatus log_before;
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("0", 2, "rec.hy", dir);
             test::write_file(dir / "in.fls", test::block_filled(0x01));
             fs::create_symlink("/dev/stdout", dir / "out.hy");
           },
       .run =
           [&log_before](const test::Case& c, const test::ScratchDir& dir) {
             if (fs::exists(dir / "log")) {
               log_before = test::status_of(dir / "log");
             }
             return test::run_in_shell(test::binary_of(c.program), c.args,
                                       c.shell, dir.path);
           },
       .also =
           [&log_before](const test::Case& c, const test::ScratchDir& dir) {
             if (c.program == kVarnel) {
               EXPECT_EQ(test::status_of(dir / "log").inode, log_before.inode)
                   << "the log was replaced";
             }
           },
       .one_folder = true},
      {
          varnel_to("exec \"$@\" >> log", "/dev/stdout", true),
          varnel_to("exec \"$@\" >> log", "/dev/fd/1", true),
          varnel_to("exec \"$@\" >> log", "/proc/self/fd/1", true),
          varnel_to("exec \"$@\" >> log", "out.hy", true),
          varnel_to("exec \"$@\" >> log 3>&1", "/dev/fd/3", true),
          varnel_to("exec \"$@\" >> log 3>> log", "/dev/fd/3", true),
          varnel_to("exec \"$@\" >> log", "log", true),
          varnel_to("exec \"$@\" 2>> log", "/dev/stderr", false),
          varnel_to("exec \"$@\" 2>> log 3>&2", "/proc/self/fd/3", false),
          check_to("exec \"$@\" > A.bin 3>&1", "/dev/fd/3", "A.bin"),
          check_to("exec \"$@\" >> C.bin 3>> C.bin", "/dev/fd/3", "C.bin"),
          check_to("exec \"$@\" > A.bin 3>&1", "/proc/self/fd/3", "A.bin"),
          check_to("exec \"$@\" > A.bin", "/dev/stdout", "A.bin"),
          check_to("exec \"$@\" > A.bin", "A.bin", "A.bin"),
          check_to("exec \"$@\" 2> E.txt 3>&2", "/dev/fd/3", "E.txt"),
          check_to("exec \"$@\" 2> E.txt", "/dev/stderr", "E.txt"),
      });

  const test::ScratchDir dir;
  test::make_records("0", 2, "rec.hy", dir);
  test::write_file(dir / "in.fls", test::block_filled(0x01));
  // The null device keeps nothing: no message can be mixed into it.
  const test::RunResult to_null =
      test::run_in_shell(VARNEL_BINARY, {"0", "in.fls", "/dev/null"},
                         "exec \"$@\" 2> /dev/null", dir.path);
  EXPECT_EQ(to_null.out, test::varnel_wrote("/dev/null"));

  // Standard input, open for reading only, cannot take the records.
  const test::RunResult run =
      test::run_binary({"0", "in.fls", "/dev/stdin"}, dir.path);
  EXPECT_EQ(run.out, test::varnel_refused("/dev/stdin"));

  // A file opened for the output alone is written through.
  const test::RunResult through_three =
      test::run_in_shell(VARNEL_CHECK_BINARY, {"-o", "/dev/fd/3", "rec.hy"},
                         "exec \"$@\" 3> image.fls", dir.path);
  EXPECT_EQ(through_three.exit_status, 0);
  EXPECT_EQ(through_three.err, "");
  EXPECT_EQ(test::read_file(dir / "image.fls"), test::numbered_image(2));
  const test::RunResult records_through_three =
      test::run_in_shell(VARNEL_BINARY, {"0", "in.fls", "/dev/fd/3"},
                         "exec \"$@\" >> log 3> records.hy", dir.path);
  EXPECT_EQ(records_through_three.out, "");
  EXPECT_EQ(test::read_file(dir / "records.hy"), test::ones_record_file());
}

// Standard error carries varnel-check's diagnostics, as standard output its
// report: neither takes the image, whatever file it is.
TEST(FileIdentity, StandardErrorTakesNoImage) {
  VARNEL_SKIP_ON_WINDOWS("/dev/stderr is POSIX");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "rec.hy", dir));
  const test::RunResult run = test::run_in_shell(
      VARNEL_CHECK_BINARY, {"-q", "-o", "/dev/stderr", "rec.hy"},
      "exec \"$@\" 2> errlog", dir.path);
  EXPECT_EQ(run.exit_status, 2);
  const std::string message =
      "varnel-check: \"/dev/stderr\" is where the report goes\n";
  EXPECT_EQ(test::read_file(dir / "errlog"),
            Bytes(message.begin(), message.end()));
}

// A flash image read straight from a block device: the conversion may read
// it, and never writes it back by any name of the device: the same name,
// another node with its number, or a symbolic link to it.
TEST(FileIdentity, BlockDeviceByAnyName) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  const test::ScratchDir dir;
  const Bytes first = test::block_filled(0xFF);
  const Bytes second = test::block_with({{0, 0x01}});
  const Bytes image = test::concat({first, second});
  test::write_file(dir / "flash.bin", image);
  const test::LoopDevice loop(dir / "flash.bin");
  if (loop.path.empty()) {
    GTEST_SKIP() << loop.why_not;
  }
  if (const auto why = test::no_devices_in(dir); why) {
    GTEST_SKIP() << *why;
  }
  if (!test::make_node_for(loop.path, dir / "node")) {
    GTEST_SKIP() << "cannot make a second node for " << loop.path
                 << " in the scratch folder";
  }
  fs::create_symlink(loop.path, dir / "link");

  // What it reads is converted as from a file: the records of the usage
  // example.
  const test::RunResult read =
      test::run_binary({"270000", loop.path, "out.hy"}, dir.path);
  EXPECT_EQ(read.out, test::banner_then("Output written to \"out.hy\".\n\n"));
  EXPECT_EQ(
      test::read_file(dir / "out.hy"),
      test::concat({{0x0B, 0x27, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xB8},
                    first,
                    {0x0B, 0x27, 0x20, 0x00, 0xFF, 0x00, 0x20, 0x00, 0x99},
                    second}));

  test::run_table({.folder = &dir}, {
                                        refused(loop.path, loop.path),
                                        refused(loop.path, "node"),
                                        refused("node", loop.path),
                                        refused(loop.path, "link"),
                                    });

  // A record file on the device is no image to restore onto it.
  test::write_file(dir / "flash.bin", test::read_file(dir / "out.hy"));
  const test::RunResult restore = test::run_program(
      VARNEL_CHECK_BINARY, {"-o", "node", loop.path}, dir.path);
  EXPECT_EQ(restore.exit_status, 2);
  EXPECT_EQ(restore.out, "");
  EXPECT_EQ(restore.err, "varnel-check: \"node\" is the record file itself\n");
  EXPECT_EQ(test::read_file(dir / "flash.bin"),
            test::read_file(dir / "out.hy"));
}

// A loop device and the file behind it are one file: writing to either
// changes the other. varnel never writes the image through its loop device,
// nor replaces the file behind the loop device it reads (a record file of
// one record, whose loop device is 8192 bytes long, as loop devices hold
// whole 512-byte sectors: an image varnel would convert), nor writes
// through one loop device over the image it reads through another.
TEST(FileIdentity, LoopDeviceAndTheFileBehindIt) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  const test::ScratchDir dir;
  const Bytes image = test::numbered_image(4);
  test::write_file(dir / "big.fls", image);
  test::write_file(dir / "rec.hy", test::zero_record_file());
  const test::LoopDevice over_image(dir / "big.fls");
  if (over_image.path.empty()) {
    GTEST_SKIP() << over_image.why_not;
  }
  const test::LoopDevice second(dir / "big.fls");
  const test::LoopDevice over_records(dir / "rec.hy");
  if (second.path.empty() || over_records.path.empty()) {
    GTEST_SKIP() << "three loop devices are needed: "
                 << second.why_not + over_records.why_not;
  }

  // The image written through its loop device, the file behind the loop
  // device read replaced, two loop devices over one image.
  test::run_table({.folder = &dir},
                  {
                      refused("big.fls", over_image.path, "0"),
                      refused(over_records.path, "rec.hy", "0"),
                      refused(over_image.path, second.path, "0"),
                  });
}

// An image that begins with a record header, as a block device that varnel
// may write its records over must: the record of the zero block, then
// zeros, two blocks in all.
Bytes image_like_a_record_file() {
  Bytes image = test::zero_record_file();
  image.resize(2 * 8192, 0x00);
  return image;
}

// What the block device at `path` holds from its start, `size` bytes.
Bytes start_of_device(const std::string& path, std::size_t size) {
  Bytes held = test::read_file(path);
  held.resize(std::min(held.size(), size));
  return held;
}

// A loop device over a file on an overlay mount holds the bytes of the file
// in its upper layer (copied up there from the lower one), whose device and
// inode are not those the loop device reports: the overlay's. varnel never
// writes the image read from the upper layer through that loop device, nor
// replaces it from the loop device, as the file behind cannot be told from
// the loop device's report alone.
TEST(FileIdentity, LoopDeviceOverAnOverlayFile) {
  VARNEL_SKIP_ON_WINDOWS("loop devices and overlays are Linux's");
  const test::ScratchDir dir;
  const test::OverlayMount overlay(dir);
  if (overlay.merged.empty()) {
    GTEST_SKIP() << overlay.why_not;
  }
  const Bytes image = image_like_a_record_file();
  test::write_file(dir / "lower/img.fls", image);
  // Written through the overlay: copied up.
  test::write_file(overlay.merged / "img.fls", image);
  ASSERT_TRUE(fs::exists(dir / "upper/img.fls"));
  const test::LoopDevice loop(overlay.merged / "img.fls");
  if (loop.path.empty()) {
    GTEST_SKIP() << loop.why_not;
  }
  test::run_table({.folder = &dir},
                  {
                      refused("upper/img.fls", loop.path, "0"),
                      refused(loop.path, "upper/img.fls", "0"),
                      refused("merged/img.fls", loop.path, "0"),
                  });
}

// A loop device whose file is gone (removed since it was attached: /sys
// names it "(deleted)") may be over any file: it is refused as varnel's
// destination, and left as it was.
TEST(FileIdentity, LoopDeviceOverAFileThatIsGone) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  const test::ScratchDir dir;
  const Bytes image = image_like_a_record_file();
  test::write_file(dir / "in.fls", test::block_filled(0x01));
  test::write_file(dir / "gone.fls", image);
  const test::LoopDevice loop(dir / "gone.fls");
  if (loop.path.empty()) {
    GTEST_SKIP() << loop.why_not;
  }
  fs::remove(dir / "gone.fls");
  const test::RunResult run =
      test::run_binary({"0", "in.fls", loop.path}, dir.path);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out,
            test::banner_then("Cannot create destination file \"" + loop.path +
                              "\": it is the source file.\n\n"));
  EXPECT_TRUE(start_of_device(loop.path, image.size()) == image)
      << "the loop device was written";
}

// A record file read as standard input through a loop device over it is
// that file: no image is written over it, by its name or a hard link, while
// any other name gets the image. 512 records, 4,198,912 bytes, a whole
// number of the loop device's 512-byte sectors: it holds them all.
TEST(FileIdentity, LoopDeviceReadAsStandardInput) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  const test::ScratchDir dir;
  test::make_records("0", 512, "rec.hy", dir);
  const Bytes records = test::read_file(dir / "rec.hy");
  ASSERT_EQ(records.size() % 512, 0U);
  fs::create_hard_link(dir / "rec.hy", dir / "hard.hy");
  const test::LoopDevice loop(dir / "rec.hy");
  if (loop.path.empty()) {
    GTEST_SKIP() << loop.why_not;
  }
  for (const std::string image : {"rec.hy", "hard.hy"}) {
    SCOPED_TRACE(image);
    const test::RunResult run =
        test::run_with_streams(VARNEL_CHECK_BINARY, {"-q", "-o", image, "-"},
                               dir.path, {.input = loop.path});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "varnel-check: \"" + image + "\" is the record file itself\n");
    EXPECT_TRUE(test::read_file(dir / "rec.hy") == records);
  }
  const test::RunResult restored =
      test::run_with_streams(VARNEL_CHECK_BINARY, {"-q", "-o", "back.fls", "-"},
                             dir.path, {.input = loop.path});
  EXPECT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_TRUE(test::read_file(dir / "back.fls") == test::numbered_image(512));
}

// A block device holds what was there before it was written, whatever that
// is: a file system, a dump, a blank medium. varnel writes its records to
// one only where it begins with a record header, as the first record of a
// conversion run before; anything else is refused and left as it was, named
// directly or through a descriptor. The device is written from its start,
// and what it held past the new records stays.
TEST(FileIdentity, BlockDeviceWrittenOnlyOverARecordFile) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  // A block of 0x01 at address 0: 8192 ones sum to 0 modulo 256, so its
  // header is the all-zero block's, 0B 00 00 00 00 00 20 00 DF.
  const Bytes block = test::block_filled(0x01);
  const Bytes record = test::concat(
      {{0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xDF}, block});
  const Bytes three_records =
      test::concat({test::zero_record_file(), test::zero_record_file(),
                    test::zero_record_file()});
  const struct {
    std::string why;
    Bytes before;
    bool through_descriptor;
    bool written;
  } cases[] = {
      {"a dump", Bytes(65536, 0x5A), false, false},
      {"a blank medium, all zeros", Bytes(65536, 0x00), false, false},
      {"a dump, through a descriptor", Bytes(65536, 0x5A), true, false},
      {"three records", three_records, false, true},
      {"three records, through a descriptor", three_records, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", block);
    test::write_file(dir / "medium", c.before);
    const test::LoopDevice device(dir / "medium");
    if (device.path.empty()) {
      GTEST_SKIP() << device.why_not;
    }
    const std::string dst = c.through_descriptor ? "/dev/fd/3" : device.path;
    const test::RunResult run = test::run_in_shell(
        VARNEL_BINARY, {"0", "in.fls", dst}, "exec \"$@\" 3<> \"$DEVICE\"",
        dir.path, test::with_environment({{"DEVICE", device.path}}));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    Bytes after = c.before;
    if (c.written) {
      EXPECT_EQ(run.out,
                test::banner_then("Output written to \"" + dst + "\".\n\n"));
      std::copy(record.begin(), record.end(), after.begin());
    } else {
      EXPECT_EQ(run.out, test::banner_then("Cannot create destination file \"" +
                                           dst + "\".\n\n"));
    }
    EXPECT_TRUE(test::read_file(dir / "medium") == after);
  }
}

// A block device holds what was there before, and no image replaces it
// whole: standard output on one takes no image, --force or not.
TEST(FileIdentity, NoImageToABlockDeviceOnStandardOutput) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux's");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "rec.hy", dir));
  const Bytes medium(65536, 0x5A);
  test::write_file(dir / "medium", medium);
  const test::LoopDevice device(dir / "medium");
  if (device.path.empty()) {
    GTEST_SKIP() << device.why_not;
  }
  const test::RunResult run =
      test::run_in_shell(VARNEL_CHECK_BINARY, {"--force", "-o", "-", "rec.hy"},
                         "exec \"$@\" 1<> \"$DEVICE\"", dir.path,
                         test::with_environment({{"DEVICE", device.path}}));
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err,
            "varnel-check: \"-\" is a block device: no image is written to a "
            "device\n");
  EXPECT_TRUE(test::read_file(dir / "medium") == medium);
}

// "-" is standard input, whatever file it reads: an image named for that
// file, by its name or a hard link, would replace the records while they
// are read.
TEST(FileIdentity, StandardInputIsTheRecordFile) {
  const test::ScratchDir dir;
  test::make_records("270000", 3, "rec.hy", dir);
  const Bytes records = test::read_file(dir / "rec.hy");
  fs::create_hard_link(dir / "rec.hy", dir / "hard.hy");
  for (const std::string image : {"rec.hy", "hard.hy"}) {
    SCOPED_TRACE(image);
    const test::RunResult run = test::run_with_streams(
        VARNEL_CHECK_BINARY, {"-o", image, "-"}, dir.path, {.input = "rec.hy"});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, console_text("varnel-check: \"" + image +
                                    "\" is the record file itself\n"));
    EXPECT_EQ(test::read_file(dir / "rec.hy"), records);
  }
  // Any other image is written from it.
  const test::RunResult restored =
      test::run_with_streams(VARNEL_CHECK_BINARY, {"-o", "back.fls", "-"},
                             dir.path, {.input = "rec.hy"});
  EXPECT_EQ(restored.exit_status, 0);
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(restored.out,
            console_text("\"-\": valid\nrecords: 3\ndata bytes: 24576\n"
                         "run 1: 270000 to 275FFF (3 records)\n"
                         "start address for varnel: 270000\n"
                         "image written to \"back.fls\"\n"));
  EXPECT_EQ(test::read_file(dir / "back.fls"), test::numbered_image(3));
}

}  // namespace
}  // namespace varnel
