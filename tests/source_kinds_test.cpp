// varnel on sources that are no plain file of fixed length: a pipe, devices
// that never end, files that the kernel makes up as they are read, a FIFO
// that nobody writes, a block device, and an image that grows while it is
// converted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;

const std::string kSizeMessage =
    "Source files of size that is not a multiple of 8192 bytes\n"
    "are not supported in this version.\n\n";

// Far longer than any of these runs takes; a run that waits for ever is
// killed then, and fails.
constexpr auto kLimit = 60s;

// A pipe has no size to take: nothing that happens to be readable is
// converted.
TEST(SourceKinds, APipeGetsTheSizeMessage) {
  VARNEL_SKIP_ON_WINDOWS("a pipe as a named source is /dev/stdin, POSIX only");
  const test::ScratchDir dir;
  // 8192 bytes fit in a pipe's buffer; the program reads them or not.
  const test::RunResult run =
      test::run_binary({"270000", "/dev/stdin", "out.hy"}, dir.path,
                       test::stdin_from_pipe(test::block_filled(0x11)));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, test::banner_then(kSizeMessage));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(fs::file_size(dir / "out.hy"), 0U);
}

// Sources whose length cannot be told: each gets the size message at once,
// as a pipe does. Where there was no record file an empty one is made, and an
// existing one is left as it was. A FIFO that no program writes is not
// waited for.
TEST(SourceKinds, SourcesWithoutALengthGetTheSizeMessage) {
  struct Source {
    std::string why;
    std::string name;
  };
  std::vector<Source> sources = {
      {"a device that never ends", "/dev/zero"},
      {"random bytes without end", "/dev/urandom"},
      {"a /proc file, 0 bytes long by its size", "/proc/cpuinfo"},
      {"a /proc file of the process itself", "/proc/self/status"},
      {"a FIFO that nobody writes", "fifo.fls"},
  };
  if (test::on_windows()) {
    sources = {{"the null device", "NUL"}};
  }
  for (const Source& source : sources) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(source.why);
      SCOPED_TRACE(existing ? "over a record file" : "no record file yet");
      const test::ScratchDir dir;
      if (!test::on_windows()) {
        ASSERT_TRUE(test::make_fifo(dir / "fifo.fls"));
      }
      const Bytes old_bytes = test::zero_record_file();
      if (existing) {
        test::write_file(dir / "out.hy", old_bytes);
      }
      const auto child = test::start_program(
          VARNEL_BINARY, {"0", source.name, "out.hy"}, dir.path);
      const test::RunResult run = test::wait_for(*child, kLimit);
      EXPECT_FALSE(run.timed_out) << "waited on the source";
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.out, test::banner_then(kSizeMessage));
      EXPECT_EQ(run.err, "");
      ASSERT_TRUE(fs::exists(dir / "out.hy"));
      EXPECT_EQ(test::read_file(dir / "out.hy"),
                existing ? old_bytes : Bytes{});
    }
  }
}

// An image that grows while it is converted: its record file would miss what
// came after it was measured, so the conversion fails, as for a source that
// shrank. The record file goes to a pipe that the test reads (a FIFO, or on
// Windows a named pipe that the test serves; either holds far less than a
// batch): varnel has read the image (one batch of 256 blocks) when its first
// byte comes, and cannot finish writing the batch, nor look for more of the
// image, before the test has appended to it and read on. No timing is
// involved.
TEST(SourceKinds, SourceThatGrowsWhileConvertedIsAReadError) {
  const std::size_t blocks = 256;
  const struct {
    std::string why;
    std::size_t appended;
    bool grew;
  } cases[] = {
      {"nothing appended", 0, false},
      {"one byte appended", 1, true},
      {"a block appended", 8192, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", test::numbered_image(blocks));
    const auto records = test::serve_pipe(dir, "out.hy");
    const std::string name = test::pipe_name(*records);
    ASSERT_FALSE(name.empty()) << "no pipe could be made";
    const auto child =
        test::start_program(VARNEL_BINARY, {"0", "in.fls", name}, dir.path);

    ASSERT_TRUE(test::data_comes(*records)) << "no record came";
    Bytes written(1);
    ASSERT_EQ(test::read_some(*records, written.data(), 1), 1U);
    {
      std::ofstream grow(dir / "in.fls", std::ios::binary | std::ios::app);
      grow << std::string(c.appended, '\x5A');
      ASSERT_TRUE(grow.flush());
    }
    std::uint8_t buffer[65536];
    for (std::size_t got = 0;
         (got = test::read_some(*records, buffer, sizeof buffer)) > 0;) {
      written.insert(written.end(), buffer, buffer + got);
    }
    const test::RunResult run = test::wait_for(*child, kLimit);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    const std::string message =
        c.grew ? "Error reading source file \"in.fls\".\n\n"
               : "Output written to \"" + name + "\".\n\n";
    EXPECT_EQ(run.out, test::banner_then(message));
    EXPECT_EQ(run.err, "");
    // What went into the pipe cannot be taken back: the records of the
    // image as it was measured, and nothing of what came after.
    test::expect_numbered_records(written, blocks);
  }
}

// A block device has the length of the medium behind it, which the system
// tells: it converts like the image it holds.
TEST(SourceKinds, BlockDeviceConvertsLikeItsImage) {
  VARNEL_SKIP_ON_WINDOWS("loop devices are Linux only");
  const test::ScratchDir dir;
  const std::size_t blocks = 3;
  test::write_file(dir / "in.fls", test::numbered_image(blocks));
  const test::LoopDevice device(dir / "in.fls");
  if (device.path.empty()) {
    GTEST_SKIP() << device.why_not;
  }
  const test::RunResult run =
      test::run_binary({"0", device.path, "out.hy"}, dir.path);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, test::banner_then("Output written to \"out.hy\".\n\n"));
  EXPECT_EQ(run.err, "");
  test::expect_numbered_records(test::read_file(dir / "out.hy"), blocks);
}

}  // namespace
}  // namespace varnel
