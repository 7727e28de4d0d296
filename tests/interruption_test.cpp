// Long runs as people live them: interrupted by Ctrl-C, by a closed terminal
// or a supervisor's SIGTERM, or ended outright. The real binaries, real
// files, real signals. (The progress line they show meanwhile is in
// progress_on_terminal_test.cpp; a reader that quits, in
// quitting_reader_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/terminal_screen.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::Interruption;

// Long enough, at any speed, that an interruption lands in the middle of the
// run; sparse, so that it costs no disk until converted.
constexpr std::uint64_t kLargeImage = std::uint64_t{8} << 30;
constexpr auto kPatience = 60s;

// The program ended as an interrupted one does: by the signal's default
// action, or with the console's status for Ctrl-C.
void expect_ended_by(const test::RunResult& run, const Interruption& by) {
  EXPECT_FALSE(run.timed_out) << "still running: the interruption was lost";
  EXPECT_TRUE(test::ended_by_interruption(run, by.signal))
      << "status " << run.exit_status << ", signal " << run.signal;
}

// A sparse image of `size` bytes whose last byte is 0x5A.
void make_sparse_image(const fs::path& path, std::uint64_t size) {
  { std::ofstream create(path, std::ios::binary); }
  fs::resize_file(path, size);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(size - 1));
  file.put(0x5A);
  ASSERT_TRUE(file.flush());
}

void expect_sparse_image_unchanged(const fs::path& path, std::uint64_t size,
                                   fs::file_time_type written) {
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(fs::last_write_time(path), written);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(size - 1));
  EXPECT_EQ(file.get(), 0x5A);
}

// Whether the temporary file of the output for `name` in `dir` holds data:
// on Linux a file without a name that `program` has open in `dir`;
// elsewhere, or where the file system makes none, one named "NAME.partial-"
// and a suffix.
bool temporary_holds_data(const fs::path& dir, const std::string& name,
                          const test::StartedProgram& program) {
  if (test::holds_unnamed_file_with_data(program, dir)) {
    return true;
  }
  std::error_code error;
  const std::string prefix = name + ".partial-";
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (test::utf8_name(entry.path().filename()).rfind(prefix, 0) == 0 &&
        entry.file_size(error) > 0 && !error) {
      return true;
    }
  }
  return false;
}

// Waits until the output for `name` in `dir` holds data, in its temporary
// file. False if it never does.
bool output_holds_data(const fs::path& dir, const std::string& name,
                       const test::StartedProgram& program) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (temporary_holds_data(dir, name, program)) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Interrupted once the record file holds data: only the banner was printed,
// no record file and no temporary file is left (through a link, nothing is
// made where it leads and the link stays), and the image is untouched.
TEST(Interruption, ConversionLeavesNoRecordFile) {
  test::use_own_console();
  const test::ScratchDir dir;
  make_sparse_image(dir / "big.fls", kLargeImage);
  const fs::file_time_type written = fs::last_write_time(dir / "big.fls");

  struct Destination {
    std::string name;  // given to varnel
    std::string file;  // where the records go
  };
  std::vector<Destination> destinations = {{"out.hy", "out.hy"}};
  if (!test::on_windows()) {  // symbolic links need a privilege there
    destinations.push_back({"link.hy", "target.hy"});
  }
  for (const Interruption& by : test::interruptions()) {
    for (const Destination& to : destinations) {
      SCOPED_TRACE(by.name + ", to " + to.name);
      if (to.name != to.file) {
        fs::create_symlink(to.file, dir / to.name);
      }
      const auto child = test::start_program(
          VARNEL_BINARY, {"270000", "big.fls", to.name}, dir.path);
      ASSERT_TRUE(output_holds_data(dir.path, to.file, *child));
      test::interrupt(*child, by.signal);
      const test::RunResult run = test::wait_for(*child, kPatience);

      expect_ended_by(run, by);
      EXPECT_EQ(run.out, test::banner_then(""));
      EXPECT_EQ(run.err, "");
      std::vector<std::string> left = {"big.fls"};
      if (to.name != to.file) {
        left.push_back(to.name);
      }
      EXPECT_EQ(test::names_in(dir.path), left);
      if (to.name != to.file) {
        EXPECT_TRUE(fs::is_symlink(dir / to.name)) << "the link is left";
        fs::remove(dir / to.name);
      }
      expect_sparse_image_unchanged(dir / "big.fls", kLargeImage, written);
    }
  }
}

// Ended outright while they write, with nothing they could catch, both
// programs leave nothing: on Linux the file being written has no name yet;
// on Windows the system removes it as the program ends.
TEST(Interruption, KilledWhileWritingLeavesNothing) {
  const test::ScratchDir dir;
  make_sparse_image(dir / "big.fls", kLargeImage);
  const fs::file_time_type written = fs::last_write_time(dir / "big.fls");
  test::write_file(dir / "records.hy", test::zero_record_file());
  // 64 Ki blocks: 512 MiB of image to restore.
  make_sparse_image(dir / "image.fls", std::uint64_t{65536} * 8192);
  ASSERT_NO_FATAL_FAILURE(test::convert("0", "image.fls", "rec.hy", dir));
  fs::remove(dir / "image.fls");
  const std::vector<std::string> before = test::names_in(dir.path);
  const struct {
    std::string why;
    std::string program;
    std::vector<std::string> args;
    std::string output;
  } runs[] = {
      {"varnel, a new record file",
       VARNEL_BINARY,
       {"0", "big.fls", "new.hy"},
       "new.hy"},
      {"varnel over a record file",
       VARNEL_BINARY,
       {"0", "big.fls", "records.hy"},
       "records.hy"},
      {"varnel-check restoring an image",
       VARNEL_CHECK_BINARY,
       {"-o", "back.fls", "rec.hy"},
       "back.fls"},
  };
  // Where the file system makes no file without a name, the temporary file
  // has one from the start, and a kill may leave it (on Windows the system
  // removes it).
  const bool named_from_the_start =
      !test::on_windows() && !test::makes_unnamed_files(dir);
  for (const auto& run : runs) {
    SCOPED_TRACE(run.why);
    const auto child = test::start_program(run.program, run.args, dir.path);
    ASSERT_TRUE(output_holds_data(dir.path, run.output, *child));
    test::kill_now(*child);
    (void)test::wait_for(*child, kPatience);
    std::vector<std::string> left = test::names_in(dir.path);
    if (named_from_the_start) {
      std::erase_if(left, [&](const std::string& name) {
        return name.starts_with(run.output + ".partial-") &&
               fs::remove(dir / name);
      });
    }
    EXPECT_EQ(left, before);
    EXPECT_EQ(test::read_file(dir / "records.hy"), test::zero_record_file());
  }
  expect_sparse_image_unchanged(dir / "big.fls", kLargeImage, written);
}

// varnel-check interrupted while it writes the image: neither the image nor
// its temporary file is left, only the record file.
TEST(Interruption, CheckLeavesNoImage) {
  test::use_own_console();
  const test::ScratchDir dir;
  // 64 Ki blocks: 512 MiB of image, more than is written before the poll
  // below sees the first of it.
  make_sparse_image(dir / "in.fls", std::uint64_t{65536} * 8192);
  ASSERT_NO_FATAL_FAILURE(test::convert("0", "in.fls", "rec.hy", dir));
  fs::remove(dir / "in.fls");
  const std::uintmax_t records = fs::file_size(dir / "rec.hy");

  for (const Interruption& by : test::interruptions()) {
    SCOPED_TRACE(by.name);
    const auto child = test::start_program(
        VARNEL_CHECK_BINARY, {"-o", "back.fls", "rec.hy"}, dir.path);
    ASSERT_TRUE(output_holds_data(dir.path, "back.fls", *child));
    test::interrupt(*child, by.signal);
    const test::RunResult run = test::wait_for(*child, kPatience);

    expect_ended_by(run, by);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::names_in(dir.path), std::vector<std::string>{"rec.hy"});
    EXPECT_EQ(fs::file_size(dir / "rec.hy"), records);
  }
}

// What the name of an output holds after a run killed outright, counted
// over several runs.
struct KillsSeen {
  int nothing = 0;
  int old = 0;
  int whole = 0;
  int named = 0;      // the whole new file left under its own name beside
  int exchanged = 0;  // the old file left under that name, the new one at
                      // the output's
};

// Makes the inputs of a run in its folder from an image of `blocks` blocks,
// and returns what the whole output of the run holds.
using MakeInputs = std::function<Bytes(std::size_t blocks)>;

// Starts `args` of `program` in `dir` 20 times, each killed outright at
// another moment spread over the time a whole run takes and a little more,
// with and without an old file at `output`, `old_bytes`. Nothing can be
// caught, and still the name holds what it held before or the whole of what
// `make_inputs` returns, never a part. On Linux nothing else is left: the
// temporary file has no name until it is whole; but a replacement takes a
// name of its own an instant before it is exchanged with the old file (no
// call links a file over another), and the old file is removed from that
// name an instant after: a kill in the first instant leaves the new file
// whole beside the old one, in the second the old file beside the new one.
// Elsewhere a temporary file may be left, and its name says whose it is.
void expect_whole_or_nothing(const std::string& program,
                             const std::vector<std::string>& args,
                             const test::ScratchDir& dir,
                             const std::string& output, const Bytes& old_bytes,
                             const MakeInputs& make_inputs) {
  constexpr int kMoments = 20;
  // An image of 64 MiB, 16 MiB under an emulator. Where a whole run still
  // takes long (a sanitized build, a slow machine) a smaller one, so that
  // the forty runs cut short, about 25 times a whole run, take a few seconds:
  // the moments are spread over the run all the same.
  constexpr auto kLongestRun = 200ms;
  constexpr std::size_t kFewestBlocks = 128;
  std::size_t blocks = test::under_emulator() ? 2048 : 8192;
  Bytes whole;
  std::chrono::steady_clock::duration took{};
  for (;;) {
    whole = make_inputs(blocks);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Nothing at the output's name, as at the first try: varnel-check
    // replaces no image of an earlier try without --force.
    fs::remove(dir / output);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_program(program, args, dir.path).exit_status, 0);
    took = std::chrono::steady_clock::now() - started;
    if (took <= kLongestRun * 2 || blocks == kFewestBlocks) {
      break;
    }
    const double shorter = std::chrono::duration<double>(kLongestRun) / took;
    blocks = std::max(
        kFewestBlocks,
        static_cast<std::size_t>(static_cast<double>(blocks) * shorter));
  }

  const std::vector<std::string> inputs = [&] {
    fs::remove(dir / output);
    return test::names_in(dir.path);
  }();
  // Where the file system makes no file without a name, the temporary file
  // has one from the start, and a kill may leave it, whole or not.
  const bool named_from_the_start = !test::makes_unnamed_files(dir);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an old file" : "no file yet");
    KillsSeen seen;
    for (int moment = 0; moment < kMoments; ++moment) {
      SCOPED_TRACE("moment " + std::to_string(moment));
      for (const std::string& name : test::names_in(dir.path)) {
        if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) {
          // Under Wine a temporary file left by a run ended as soon as it
          // made it, before it gave the file its owner's read and write, has
          // no bits: read-only to Windows, which removes no such file.
          std::error_code ignored;
          fs::permissions(dir / name, fs::perms::owner_write,
                          fs::perm_options::add, ignored);
          fs::remove(dir / name);
        }
      }
      if (existing) {
        test::write_file(dir / output, old_bytes);
      }
      const auto child = test::start_program(program, args, dir.path);
      // From the start to a little past the time a whole run took.
      std::this_thread::sleep_for(took * moment * 5 / (4 * (kMoments - 1)));
      test::kill_now(*child);
      (void)test::wait_for(*child, kPatience);

      for (const std::string& name : test::names_in(dir.path)) {
        const bool input =
            std::find(inputs.begin(), inputs.end(), name) != inputs.end();
        if (test::on_windows()) {
          EXPECT_TRUE(input || name == output ||
                      name.rfind(output + ".partial-", 0) == 0)
              << name;
          continue;
        }
        const bool temporary = name.starts_with(output + ".partial-");
        const bool named = existing && !input && temporary;
        const bool named_whole = named && test::read_file(dir / name) == whole;
        const bool named_old =
            named && test::read_file(dir / name) == old_bytes;
        EXPECT_TRUE(input || name == output || named_whole || named_old ||
                    (named_from_the_start && temporary))
            << name << " was left";
        if (named_whole) {
          EXPECT_TRUE(test::read_file(dir / output) == old_bytes)
              << "the new file named beside another than the old one";
          ++seen.named;
        }
        if (named_old) {
          EXPECT_TRUE(test::read_file(dir / output) == whole)
              << "the old file named beside another than the new one";
          ++seen.exchanged;
        }
      }
      if (!fs::exists(dir / output)) {
        EXPECT_FALSE(existing) << "the old file is gone";
        ++seen.nothing;
        continue;
      }
      const Bytes left = test::read_file(dir / output);
      if (existing && left == old_bytes) {
        ++seen.old;
      } else {
        EXPECT_EQ(left.size(), whole.size());
        EXPECT_TRUE(left == whole) << "neither the old file nor the new";
        ++seen.whole;
      }
    }
    std::printf(
        "killed at %d moments: %d left nothing, %d the old file (%d of "
        "them with the whole new file named beside it), %d the whole new "
        "file (%d of them with the old file named beside it)\n",
        kMoments, seen.nothing, seen.old, seen.named, seen.whole,
        seen.exchanged);
  }
}

// varnel killed outright while it converts an image.
TEST(Interruption, ConversionKilledOutrightLeavesOldOrWhole) {
  const test::ScratchDir dir;
  // varnel replaces only a record file.
  ASSERT_NO_FATAL_FAILURE(expect_whole_or_nothing(
      VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir, "out.hy",
      test::zero_record_file(), [&](std::size_t blocks) {
        test::make_records("0", blocks, "whole.hy", dir);
        Bytes whole = test::read_file(dir / "whole.hy");
        test::expect_numbered_records(whole, blocks);
        return whole;
      }));
}

// varnel-check killed outright while it restores the image of a record file.
// The old image holds data: --force lets it be replaced (and the image of a
// run measured before, when a whole run takes long).
TEST(Interruption, RestoreKilledOutrightLeavesOldOrWhole) {
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(expect_whole_or_nothing(
      VARNEL_CHECK_BINARY, {"--force", "-o", "back.fls", "rec.hy"}, dir,
      "back.fls", {'o', 'l', 'd'}, [&](std::size_t blocks) {
        test::make_records("0", blocks, "rec.hy", dir);
        fs::remove(dir / "in.fls");
        return test::numbered_image(blocks);
      }));
}

// varnel writing its records to a pipe (a FIFO, on Windows a named pipe that
// this process serves) that the test stops reading: the write blocks until
// `by` cancels it, and the program ends. The FIFO is no regular file, and
// stays.
void blocked_write_gives_up(const Interruption& by) {
  test::use_own_console();
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(1024));  // 8 MiB
  const auto pipe = test::serve_pipe(dir, "out.hy");
  const std::string name = test::pipe_name(*pipe);
  ASSERT_FALSE(name.empty()) << "no pipe could be made";
  const auto child =
      test::start_program(VARNEL_BINARY, {"0", "in.fls", name}, dir.path);
  ASSERT_TRUE(test::data_comes(*pipe));
  Bytes some(65536);
  ASSERT_GT(test::read_some(*pipe, some.data(), some.size()), 0U);
  std::this_thread::sleep_for(300ms);  // the pipe fills; the write blocks

  test::interrupt(*child, by.signal);
  const test::RunResult run = test::wait_for(*child, 10s);
  expect_ended_by(run, by);
  EXPECT_EQ(run.out, test::banner_then(""));
  if (!test::on_windows()) {
    EXPECT_TRUE(fs::is_fifo(dir / "out.hy"));
  }
}

// A write blocked on a destination nobody reads any more: the interruption
// cuts it short and the program ends, rather than writing again for ever.
TEST(Interruption, BlockedWriteGivesUp) {
  blocked_write_gives_up(test::interruptions().front());
}

// The same for a read: varnel-check waits on a record file that a slow
// writer has stopped feeding.
TEST(Interruption, BlockedReadGivesUp) {
  VARNEL_SKIP_ON_WINDOWS("a FIFO as record file is POSIX only");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 100, "part.hy", dir));
  const Bytes records = test::read_file(dir / "part.hy");
  fs::remove(dir / "in.fls");
  fs::remove(dir / "part.hy");
  ASSERT_TRUE(test::make_fifo(dir / "rec.hy"));

  const auto child = test::start_program(
      VARNEL_CHECK_BINARY, {"-o", "back.fls", "rec.hy"}, dir.path);
  const test::Descriptor writer =
      test::open_file(dir / "rec.hy", test::Access::write);
  ASSERT_GE(writer.fd, 0);
  ASSERT_TRUE(test::write_all(writer, records.data(), records.size()));
  ASSERT_TRUE(output_holds_data(dir.path, "back.fls", *child));

  test::interrupt(*child, SIGTERM);
  const test::RunResult run = test::wait_for(*child, 10s);
  expect_ended_by(run, {SIGTERM, "SIGTERM"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(test::names_in(dir.path), std::vector<std::string>{"rec.hy"});
}

// Ctrl-Break as Ctrl-C: it cancels a blocked write, and the program ends.
TEST(Interruption, CtrlBreak) {
  VARNEL_SKIP_IF(test::no_ctrl_break());
  blocked_write_gives_up({test::kCtrlBreak, "Ctrl-Break"});
}

// Closing the console: the handler cancels the main thread's blocked I/O
// and waits while the program removes its unfinished file.
TEST(Interruption, ConsoleClosed) {
  GTEST_SKIP() << (test::on_windows()
                       ? "Wine cannot close a console on a test's behalf: "
                         "closing the terminal a program runs on ends it by "
                         "SIGHUP without a CTRL_CLOSE_EVENT, ending its "
                         "conhost sends none, and GenerateConsoleCtrlEvent "
                         "refuses CTRL_CLOSE_EVENT"
                       : "a closed console is an event of Windows; a closed "
                         "terminal here is SIGHUP, sent in the tests above");
}

// Interrupted while it waits to open the destination (a FIFO with nobody at
// its other end): it ends by the signal, says nothing more, and changes
// nothing. (A FIFO as the source is not waited for: it has no size.)
TEST(Interruption, BeforeTheDestinationIsOpenedNothingChanges) {
  VARNEL_SKIP_ON_WINDOWS("FIFOs are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(1));
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  const std::vector<std::string> before = test::names_in(dir.path);
  const auto child =
      test::start_program(VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path);
  ASSERT_TRUE(test::blocked_opening_fifo(*child));
  test::interrupt(*child, SIGINT);
  const test::RunResult run = test::wait_for(*child, 10s);
  expect_ended_by(run, {SIGINT, "SIGINT"});
  EXPECT_EQ(run.out, test::banner_then(""));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test::names_in(dir.path), before);
  EXPECT_EQ(test::read_file(dir / "in.fls"), test::numbered_image(1));
}

// A signal ignored when the program starts, as nohup ignores SIGHUP, stays
// ignored: the conversion goes on to the end.
TEST(Interruption, SignalIgnoredAtStartStaysIgnored) {
  VARNEL_SKIP_ON_WINDOWS("signals are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(2048));  // 16 MiB
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  const auto child =
      test::start_program(VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path,
                          test::ignoring(test::kHangUp));
  Bytes records;
  {
    const test::Descriptor reader =
        test::open_file(dir / "out.hy", test::Access::read);
    ASSERT_GE(reader.fd, 0);
    std::thread slow = test::read_slowly(reader, 64 * 1024, records);
    std::this_thread::sleep_for(500ms);
    test::interrupt(*child, test::kHangUp);
    slow.join();
  }
  const test::RunResult run = test::wait_for(*child, kPatience);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, test::banner_then("Output written to \"out.hy\".\n\n"));
  test::expect_numbered_records(records, 2048);
}

// The terminal closed under a running program: it gets SIGHUP from the
// terminal itself, and leaves nothing behind.
TEST(Interruption, TerminalClosed) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  make_sparse_image(dir / "big.fls", kLargeImage);
  const auto child = test::start_on_terminal(
      VARNEL_BINARY, {"270000", "big.fls", "out.hy"}, dir.path);
  ASSERT_TRUE(output_holds_data(dir.path, "out.hy", *child));
  test::close_terminal(*child);
  const test::RunResult run = test::wait_for(*child, kPatience);
  EXPECT_EQ(run.signal, test::kHangUp);
  EXPECT_EQ(test::names_in(dir.path), std::vector<std::string>{"big.fls"});
}

// Runs blocked on a FIFO, a write nobody reads or a read nobody feeds, each
// sent a signal at a random moment of its start: every one ends by that
// first signal within a second, however the signal and the wait meet.
TEST(Interruption, EverySignalEndsABlockedRun) {
  VARNEL_SKIP_ON_WINDOWS("FIFOs and signals are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(1024));  // 8 MiB
  ASSERT_NO_FATAL_FAILURE(test::convert("0", "in.fls", "part.hy", dir));
  const Bytes records = test::read_file(dir / "part.hy");
  std::mt19937 random(std::random_device{}());
  const int signals[] = {SIGINT, SIGTERM, test::kHangUp};
  for (int run_number = 0; run_number < 50; ++run_number) {
    const bool writer = run_number % 2 == 0;
    const int signal = signals[random() % 3];
    const auto delay = std::chrono::microseconds(random() % 300000);
    SCOPED_TRACE(
        std::string(writer ? "varnel writing" : "varnel-check reading") +
        ", signal " + std::to_string(signal) + " after " +
        std::to_string(delay.count()) + " us");
    fs::remove(dir / "fifo");
    ASSERT_TRUE(test::make_fifo(dir / "fifo"));
    std::shared_ptr<test::StartedProgram> child;
    test::Descriptor other;
    if (writer) {
      child =
          test::start_program(VARNEL_BINARY, {"0", "in.fls", "fifo"}, dir.path);
      // And never read.
      other = test::open_file(dir / "fifo", test::Access::read);
    } else {
      child = test::start_program(VARNEL_CHECK_BINARY,
                                  {"-o", "back.fls", "fifo"}, dir.path);
      other = test::open_file(dir / "fifo", test::Access::write);
      // Some records, then nothing more.
      ASSERT_TRUE(test::write_all(other, records.data(), 65536));
    }
    ASSERT_GE(other.fd, 0);
    std::this_thread::sleep_for(delay);
    test::interrupt(*child, signal);
    const test::RunResult run = test::wait_for(*child, 1s);
    EXPECT_FALSE(run.timed_out) << "still running a second after the signal";
    EXPECT_EQ(run.signal, signal);
    EXPECT_FALSE(fs::exists(dir / "back.fls"));
    for (const std::string& name : test::names_in(dir.path)) {
      EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace varnel
