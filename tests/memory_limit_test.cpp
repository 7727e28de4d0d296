// Both commands under an address-space limit set in a shell (`ulimit -v`)
// that lets them start but not have the memory they convert or check
// through. They find out before they open any file: varnel says that the
// record file cannot be created, varnel-check says why with status 2, and
// nothing is left on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// `program` with `args` run by sh with its address space limited to `kib`
// KiB.
test::RunResult run_limited(const std::string& program,
                            const std::vector<std::string>& args,
                            const test::ScratchDir& dir, long kib) {
  return test::run_in_shell(
      program, args, "ulimit -v " + std::to_string(kib) + " && exec \"$@\"",
      dir.path);
}

// Room above the least that a program starts with: for the little memory of
// its messages, not for the buffer it works in (6 MiB of address space for
// varnel, 1 MiB for varnel-check).
constexpr long kRoomForMessages = 512;

// The limit to set: the smallest, to 64 KiB, under which `starts` holds (the
// program loads and does what needs no memory of its own), and the room for
// messages above it. Up to 64 MiB; 0 when even that is too little.
long limit_without_buffer(const std::function<bool(long)>& starts) {
  long too_little = 1024;
  long enough = 64 * 1024;
  if (!starts(enough)) {
    return 0;
  }
  while (enough - too_little > 64) {
    const long middle = (too_little + enough) / 2;
    (starts(middle) ? enough : too_little) = middle;
  }
  return enough + kRoomForMessages;
}

std::string why_not_here() {
  if (test::on_windows()) {
    return "Windows has no address-space limit to set";
  }
  if (test::sanitized_build()) {
    return "the sanitizers reserve terabytes of address space up front";
  }
  if (std::getenv("VARNEL_TEST_WRAPPER") != nullptr) {
    return "a wrapper such as valgrind takes address space of its own";
  }
  if (test::under_emulator()) {
    return "an emulator's address space is not the program's";
  }
  return "";
}

// A record file of one block of zeros at 0: the format's worked record.
const Bytes kZeroRecord =
    test::concat({{0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xDF},
                  test::block_filled(0x00)});

TEST(MemoryLimit, VarnelWithoutItsBuffer) {
  if (const std::string why = why_not_here(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::block_filled(0x00));
  const std::string usage =
      "Usage:   varnel <start_addr> <src_file> <dst_file>\n\n"
      "Example: varnel 270000 NHM5_513_u27.fls NHM5_513_u.hy\n\n";
  const long limit = limit_without_buffer([&](long kib) {
    const test::RunResult run = run_limited(VARNEL_BINARY, {}, dir, kib);
    return run.exit_status == 0 && run.out == test::banner_then(usage);
  });
  ASSERT_GT(limit, 0) << "varnel does not start under 64 MiB";
  SCOPED_TRACE("ulimit -v " + std::to_string(limit));

  // Over nothing and over an older record file, which stays as it was.
  const std::string refused =
      test::varnel_says("Cannot create destination file \"out.hy\".\n\n");
  test::run_table(
      {.setup =
           [](const test::ScratchDir& folder) {
             test::write_file(folder / "in.fls", test::block_filled(0x00));
           },
       .run =
           [limit](const test::Case& c, const test::ScratchDir& folder) {
             return run_limited(VARNEL_BINARY, c.args, folder, limit);
           }},
      {
          {"no record file yet",
           test::kVarnel,
           {"0", "in.fls", "out.hy"},
           0,
           refused,
           ""},
          {"over an old record file",
           test::kVarnel,
           {"0", "in.fls", "out.hy"},
           0,
           refused,
           "",
           {},
           {{"out.hy", kZeroRecord}}},
      });

  // With 16 MiB more, the same run converts: the limit was all that
  // stopped it.
  const test::RunResult run = run_limited(
      VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir, limit + 16 * 1024);
  EXPECT_EQ(run.out, test::banner_then("Output written to \"out.hy\".\n\n"));
  EXPECT_EQ(test::read_file(dir / "out.hy"), kZeroRecord);
}

TEST(MemoryLimit, VarnelCheckWithoutItsBuffer) {
  if (const std::string why = why_not_here(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const test::ScratchDir dir;
  test::write_file(dir / "rec.hy", kZeroRecord);
  const long limit = limit_without_buffer([&](long kib) {
    const test::RunResult run =
        run_limited(VARNEL_CHECK_BINARY, {"--version"}, dir, kib);
    return run.exit_status == 0 && run.out == "varnel-check 0.9a\n";
  });
  ASSERT_GT(limit, 0) << "varnel-check does not start under 64 MiB";
  SCOPED_TRACE("ulimit -v " + std::to_string(limit));

  const std::string no_memory =
      "varnel-check: cannot allocate the buffer for reading (1 MiB): Cannot "
      "allocate memory\n";
  test::run_table(
      {.setup =
           [](const test::ScratchDir& folder) {
             test::write_file(folder / "rec.hy", kZeroRecord);
           },
       .run =
           [limit](const test::Case& c, const test::ScratchDir& folder) {
             return run_limited(VARNEL_CHECK_BINARY, c.args, folder, limit);
           }},
      {
          {"a check", test::kCheck, {"rec.hy"}, 2, "", no_memory},
          {"a restore",
           test::kCheck,
           {"-o", "back.fls", "rec.hy"},
           2,
           "",
           no_memory},
          {"a restore over an older image",
           test::kCheck,
           {"--force", "-o", "back.fls", "rec.hy"},
           2,
           "",
           no_memory,
           {},
           {{"back.fls", Bytes(100, 'o')}}},
      });

  const test::RunResult run =
      run_limited(VARNEL_CHECK_BINARY, {"--force", "-o", "back.fls", "rec.hy"},
                  dir, limit + 16 * 1024);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(test::read_file(dir / "back.fls"), test::block_filled(0x00));
}

}  // namespace
}  // namespace varnel
