// The progress line of the real programs: on a terminal, for a run longer
// than a second, and gone again when the messages come; nothing at all
// where standard error is no terminal, nor for a short run; rows of a
// listing that each stand on a line of their own. (Its text and its fitting
// to the width are worked out in progress_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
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

constexpr auto kPatience = 60s;

// Standard error of the child: the far side of a pseudo-terminal, or of a
// pipe.
enum class StandardError { terminal, pipe };

struct Watched {
  test::RunResult run;
  std::string standard_error;
};

// Runs `program` with its standard error on a terminal or a pipe, and
// `in_child` to set up the rest in the child. `slow_side` runs meanwhile.
Watched run_watched(const std::string& program,
                    const std::vector<std::string>& args,
                    const test::ScratchDir& dir, StandardError to,
                    const std::function<void()>& in_child,
                    const std::function<void()>& slow_side) {
  test::Descriptor near;
  test::Descriptor far;
  if (to == StandardError::terminal) {
    test::Terminal terminal = test::make_terminal();
    near = std::move(terminal.ours);
    far = std::move(terminal.theirs);
  } else {
    test::Pipe pipe = test::make_pipe();
    near = std::move(pipe.read);
    far = std::move(pipe.write);
  }
  const auto child =
      test::start_program(program, args, dir.path,
                          [errors_to = test::errors_to(far.fd), &in_child] {
                            errors_to();
                            in_child();
                          });
  test::close_now(far);
  // What the child writes on its standard error is read as it comes, so
  // that it never waits on it; the end, or EIO once a terminal's other side
  // is gone.
  std::string standard_error;
  std::thread watch = test::running_thread([&near, &standard_error] {
    const Bytes all = test::read_all(near);
    standard_error.assign(all.begin(), all.end());
  });
  slow_side();
  Watched watched;
  watched.run = test::wait_for(*child, kPatience);
  watch.join();
  watched.standard_error = standard_error;
  return watched;
}

// A conversion stretched past a second by a slow reader of its record file
// (a FIFO): on a terminal, standard error shows the progress line, which is
// gone again when the message comes; on a pipe it shows nothing at all.
// Standard output is the same either way.
TEST(ProgressOnTerminal, ConversionOnATerminalOnly) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  for (const StandardError to :
       {StandardError::terminal, StandardError::pipe}) {
    SCOPED_TRACE(to == StandardError::terminal ? "terminal" : "pipe");
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", test::numbered_image(2048));  // 16 MiB
    ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
    Bytes records;
    const Watched watched = run_watched(
        VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir, to, [] {},
        [&] {
          const test::Descriptor reader =
              test::open_file(dir / "out.hy", test::Access::read);
          ASSERT_GE(reader.fd, 0);
          // A pipe's 64 KiB every 10 ms: about 2.6 s for the record file.
          test::read_slowly(reader, 64 * 1024, records).join();
        });
    EXPECT_EQ(watched.run.exit_status, 0);
    EXPECT_EQ(watched.run.out,
              test::banner_then("Output written to \"out.hy\".\n\n"));
    test::expect_numbered_records(records, 2048);

    const std::string& line = watched.standard_error;
    if (to == StandardError::pipe) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_NE(line.find(" of 16.0 MiB  "), std::string::npos) << line;
    EXPECT_NE(line.find("%  "), std::string::npos) << line;
    EXPECT_NE(line.find("/s"), std::string::npos) << line;
    // Erased at the end: back to the start of the line, blanks over all of
    // the last text shown, back to the start.
    ASSERT_GE(line.size(), 3U);
    ASSERT_EQ(line.back(), '\r');
    const std::size_t before_blanks = line.rfind('\r', line.size() - 2);
    ASSERT_NE(before_blanks, std::string::npos);
    const std::string blanks =
        line.substr(before_blanks + 1, line.size() - before_blanks - 2);
    EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos);
    const std::size_t text_start = line.rfind('\r', before_blanks - 1);
    ASSERT_NE(text_start, std::string::npos);
    std::string shown =
        line.substr(text_start + 1, before_blanks - text_start - 1);
    shown.erase(shown.find_last_not_of(' ') + 1);
    EXPECT_NE(shown.find(" of 16.0 MiB  "), std::string::npos) << shown;
    EXPECT_GE(blanks.size(), shown.size());
  }
}

// varnel-check --list, stretched by a slow reader of its standard output.
TEST(ProgressOnTerminal, CheckOnATerminalOnly) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 4096, "rec.hy", dir));
  for (const StandardError to :
       {StandardError::terminal, StandardError::pipe}) {
    SCOPED_TRACE(to == StandardError::terminal ? "terminal" : "pipe");
    // A pipe of one page, so that the reader's pace is the program's: 512
    // bytes every 10 ms, about 2.3 s for the 115 KiB of the listing.
    test::Pipe output = test::make_pipe(4096);
    Bytes listing;
    std::thread reader = test::read_slowly(output.read, 512, listing);
    const Watched watched =
        run_watched(VARNEL_CHECK_BINARY, {"--list", "rec.hy"}, dir, to,
                    test::output_to(output.write.fd), [] {});
    test::close_now(output.write);
    reader.join();

    EXPECT_EQ(watched.run.exit_status, 0);
    EXPECT_EQ(watched.run.err, "");
    // Block k of the numbered image holds k's low byte first and its next
    // byte last; the last, k = 4095 = 0x0FFF, sums to 0xFF + 0x0F = 0x10E,
    // so its checksum is 0xF2. It starts at 4095 * 8201 = 33583095, at
    // 4095 * 0x2000 = 0x1FFE000, kept to 24 bits.
    const std::string text(listing.begin(), listing.end());
    EXPECT_EQ(text.rfind("record offset address length checksum\n"
                         "1 0 000000 2000 00\n"
                         "2 8201 002000 2000 FF\n",
                         0),
              0U);
    const std::string end =
        "4096 33583095 FFE000 2000 F2\n"
        "\"rec.hy\": valid\nrecords: 4096\ndata bytes: 33554432\n"
        "run 1: 000000 to FFFFFF (4096 records)\n"
        "note: records 2049 to 4096 use the addresses of records 1 to 2048 "
        "again: flashed, the later ones overwrite the earlier\n"
        "start address for varnel: 000000\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 4096 + 6);

    const std::string& line = watched.standard_error;
    if (to == StandardError::pipe) {
      EXPECT_EQ(line, "");
    } else {
      // 4096 records of 8201 bytes: 32.04 MiB.
      EXPECT_NE(line.find(" of 32.0 MiB  "), std::string::npos) << line;
      EXPECT_EQ(line.back(), '\r') << "erased at the end";
    }
  }
}

// Both commands as a user at a terminal sees them, with standard output and
// standard error on it: a run shorter than a second shows no progress line at
// all, only the messages.
TEST(ProgressOnTerminal, ShortRunsShowNone) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(2));
  const test::RunResult converted =
      test::wait_for(*test::start_on_terminal(
                         VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path),
                     kPatience);
  EXPECT_EQ(converted.exit_status, 0);
  EXPECT_EQ(converted.out,
            "Quenlo to Halvory Converter 0.9a by Orvek\r\n\r\n"
            "Output written to \"out.hy\".\r\n\r\n");
  const test::RunResult checked = test::wait_for(
      *test::start_on_terminal(VARNEL_CHECK_BINARY, {"out.hy"}, dir.path),
      kPatience);
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.out,
            "\"out.hy\": valid\r\nrecords: 2\r\ndata bytes: 16384\r\n"
            "run 1: 000000 to 003FFF (2 records)\r\n"
            "start address for varnel: 000000\r\n");
}

// A conversion on the user's terminal, stretched past a second by a slow
// reader of its record file: the progress line comes and goes, and the
// terminal ends showing the messages alone.
TEST(ProgressOnTerminal, ConversionOnTheUsersTerminal) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(2048));  // 16 MiB
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  const auto child = test::start_on_terminal(
      VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path, 60);
  Bytes records;
  {
    const test::Descriptor reader =
        test::open_file(dir / "out.hy", test::Access::read);
    ASSERT_GE(reader.fd, 0);
    test::read_slowly(reader, 64 * 1024, records).join();
  }
  const test::RunResult run = test::wait_for(*child, kPatience);
  EXPECT_EQ(run.exit_status, 0);
  test::expect_numbered_records(records, 2048);
  EXPECT_NE(run.out.find(" of 16.0 MiB  "), std::string::npos) << run.out;
  EXPECT_EQ(
      test::lines_shown(test::screen_of(run.out)),
      (std::vector<std::string>{"Quenlo to Halvory Converter 0.9a by Orvek", "",
                                "Output written to \"out.hy\"."}));
}

// varnel-check --list on the user's terminal, its record file coming slowly
// through a FIFO: each row of the listing stands on a line of its own, with
// the progress line erased before it and drawn again after, at most ten
// times a second; at the end the terminal shows the listing and the report
// alone.
TEST(ProgressOnTerminal, ListingRowsStandAloneOnTheTerminal) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 4096, "whole.hy", dir));
  const Bytes records = test::read_file(dir / "whole.hy");
  // What a pipe gets for the same file, which a test above works out by hand,
  // with the FIFO's name.
  std::string listing =
      test::run_program(VARNEL_CHECK_BINARY, {"--list", "whole.hy"}, dir.path)
          .out;
  listing.replace(listing.find("\"whole.hy\""), 10, "\"fifo.hy\"");
  const std::vector<std::string> expected =
      test::lines_shown(test::screen_of(listing));
  ASSERT_EQ(expected.size(), 1U + 4096 + 6);
  EXPECT_EQ(expected[4096], "4096 33583095 FFE000 2000 F2");
  ASSERT_TRUE(test::make_fifo(dir / "fifo.hy"));

  const auto started = std::chrono::steady_clock::now();
  const auto child = test::start_on_terminal(
      VARNEL_CHECK_BINARY, {"--list", "fifo.hy"}, dir.path, 80);
  std::thread writer = test::feed_slowly(dir / "fifo.hy", records);
  writer.join();
  const test::RunResult run = test::wait_for(*child, kPatience);
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_status, 0);

  // A pipe has no size: bytes and rate alone.
  const std::size_t drawn = [&run] {
    std::size_t count = 0;
    for (std::size_t at = run.out.find("MiB/s"); at != std::string::npos;
         at = run.out.find("MiB/s", at + 1)) {
      ++count;
    }
    return count;
  }();
  EXPECT_GT(drawn, 0U) << "no progress line: the run was too quick";
  EXPECT_EQ(run.out.find("B of "), std::string::npos);
  // Each row is followed by the line drawn again; new text at most ten times
  // a second.
  std::set<std::string> texts;
  for (std::size_t at = run.out.find("  "); at != std::string::npos;
       at = run.out.find("\r  ", at + 1)) {
    const std::size_t end = run.out.find_first_of("\r\n", at + 1);
    texts.insert(run.out.substr(at, end - at));
  }
  EXPECT_LE(static_cast<double>(texts.size()), 10 * took.count() + 2);
  EXPECT_EQ(test::lines_shown(test::screen_of(run.out)), expected);
}

}  // namespace
}  // namespace varnel
