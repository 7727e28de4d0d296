// Both programs on the user's terminal, as the user sees it: the progress
// line gone after Ctrl-C, with the cursor where the shell's prompt goes, and
// varnel's reason for a failure, there and only there. (Under Wine, the same
// on a Windows console is in wine_console_test.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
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

// Waits until the program's terminal has shown `text` (after `from`, when
// given). False if it never does.
bool shows(test::StartedProgram& program, const std::string& text,
           const std::string& from = "") {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string shown = test::shown_on_terminal(program);
    const std::size_t start = from.empty() ? 0 : shown.find(from);
    if (start != std::string::npos &&
        shown.find(text, start) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Ctrl-C typed on the program's terminal, with the terminal's echo of it in
// the order a person sees it: the program is stopped while the key goes in,
// so that "^C" is on the screen before the program, woken by the signal,
// writes anything more. (Left running, it could win that race, and then the
// echo would follow what it wrote.)
void press_ctrl_c(test::StartedProgram& program) {
  ASSERT_NO_FATAL_FAILURE(test::stop_and_wait(program));
  const std::size_t before = test::shown_on_terminal(program).size();
  test::type_on_terminal(program, "\x03");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (test::shown_on_terminal(program).find("^C", before) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  test::interrupt(program, test::kContinue);
}

// The start of row `number` (from 1) of a listing of 8201-byte records:
// its number and its offset.
std::string row_start(std::size_t number) {
  const std::uint64_t offset = std::uint64_t{8201} * (number - 1);
  return std::to_string(number) + " " + std::to_string(offset) + " ";
}

// Nothing of the progress line, and no echo, anywhere on the screen; the
// cursor at the start of an empty line, where the shell's prompt goes.
void expect_clean_end(const test::Screen& screen) {
  for (const std::string& line : screen.lines) {
    EXPECT_EQ(line.find("^C"), std::string::npos) << line;
    EXPECT_EQ(line.find("B/s"), std::string::npos) << line;
  }
  EXPECT_EQ(screen.row + 1, screen.lines.size());
  EXPECT_EQ(screen.lines.back(), "");
  EXPECT_EQ(screen.column, 0U);
}

// A run of varnel, what it says on standard output, and the lines it adds
// on standard error at a terminal.
struct TerminalCase {
  std::string why;
  std::vector<std::string> args;
  std::string message;
  std::string reason;  // empty: none; lines apart by line feeds
};

// Runs `c` in `dir` three ways: both streams on the terminal, where the
// lines follow the message; standard output to a file and standard error on
// the terminal; and both through pipes, as a script runs it, where nothing
// is added. Standard output is the same byte for byte each time.
void expect_said(const TerminalCase& c, const fs::path& dir) {
  const std::string out = test::banner_then(c.message + "\n\n");
  const std::string reason = c.reason.empty() ? "" : c.reason + "\n";
  const auto on_terminal = [](const std::string& text) {
    std::string shown;
    for (const char ch : text) {
      shown += ch == '\n' ? "\r\n" : std::string(1, ch);
    }
    return shown;
  };

  const test::RunResult both = test::wait_for(
      *test::start_on_terminal(VARNEL_BINARY, c.args, dir), kPatience);
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(both.out, on_terminal(out + reason));

  test::write_file(dir / "messages.txt", {});
  const test::RunResult apart = test::wait_for(
      *test::start_on_terminal(VARNEL_BINARY, c.args, dir, 80,
                               test::stdout_to(dir / "messages.txt")),
      kPatience);
  EXPECT_EQ(apart.exit_status, 0);
  EXPECT_EQ(apart.out, on_terminal(reason));
  const Bytes written = test::read_file(dir / "messages.txt");
  EXPECT_EQ(std::string(written.begin(), written.end()), out);

  const test::RunResult piped = test::run_binary(c.args, dir);
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.out, out);
  EXPECT_EQ(piped.err, "");
}

// varnel interrupted at a terminal while its progress line shows: the line
// is erased, and so is the terminal's "^C" after it.
TEST(Terminal, CtrlCDuringAConversionLeavesAClearLine) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(2048));  // 16 MiB
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  const auto child = test::start_on_terminal(
      VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path, 60);
  // A slow reader of the record file, until the line shows; then none.
  const test::Descriptor reader =
      test::open_file(dir / "out.hy", test::Access::read);
  ASSERT_GE(reader.fd, 0);
  std::atomic<bool> enough{false};
  std::thread slow = test::running_thread([&reader, &enough] {
    Bytes buffer(65536);
    while (!enough &&
           test::read_some(reader, buffer.data(), buffer.size()) > 0) {
      std::this_thread::sleep_for(10ms);
    }
  });
  const bool line_shown = shows(*child, " of 16.0 MiB");
  enough = true;
  slow.join();
  ASSERT_TRUE(line_shown) << test::shown_on_terminal(*child);
  press_ctrl_c(*child);
  const test::RunResult run = test::wait_for(*child, kPatience);

  EXPECT_EQ(run.signal, SIGINT);
  const test::Screen screen = test::screen_of(run.out);
  EXPECT_EQ(screen.lines,
            (std::vector<std::string>{
                "Quenlo to Halvory Converter 0.9a by Orvek", "", ""}))
      << run.out;
  expect_clean_end(screen);
}

// varnel-check --list at a terminal, its record file coming slowly through a
// FIFO, interrupted while its progress line shows after the last row: the
// rows stay, the line and the "^C" go.
TEST(Terminal, CtrlCDuringAListingLeavesAClearLine) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 4096, "whole.hy", dir));
  const Bytes records = test::read_file(dir / "whole.hy");
  ASSERT_TRUE(test::make_fifo(dir / "fifo.hy"));
  const auto child = test::start_on_terminal(
      VARNEL_CHECK_BINARY, {"--list", "fifo.hy"}, dir.path, 80);
  // Whole records, one every 2 ms, until the line shows: the program then
  // waits for more, with the line drawn after the last row.
  const test::Descriptor writer =
      test::open_file(dir / "fifo.hy", test::Access::write);
  ASSERT_GE(writer.fd, 0);
  std::atomic<bool> enough{false};
  std::size_t fed = 0;
  std::thread feeder = test::running_thread([&] {
    constexpr std::size_t kRecord = 8201;
    for (; !enough && fed < 4096; ++fed) {
      if (!test::write_all(writer, records.data() + fed * kRecord, kRecord)) {
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool line_shown = shows(*child, "B/s");
  enough = true;
  feeder.join();
  ASSERT_TRUE(line_shown) << test::shown_on_terminal(*child);
  ASSERT_LT(fed, 4096U) << "the whole file went through before the line";
  // The last row, and the line drawn again after it.
  const std::string last_row = row_start(fed);
  ASSERT_TRUE(shows(*child, "\r\n\r  ", last_row));
  press_ctrl_c(*child);
  const test::RunResult run = test::wait_for(*child, kPatience);

  EXPECT_EQ(run.signal, SIGINT);
  const test::Screen screen = test::screen_of(run.out);
  ASSERT_EQ(screen.lines.size(), 1 + fed + 1) << run.out;
  EXPECT_EQ(screen.lines.front(), "record offset address length checksum");
  EXPECT_EQ(screen.lines[fed].rfind(last_row, 0), 0U);
  expect_clean_end(screen);
}

// At a terminal, each of varnel's messages for a failure that has a reason
// is followed by one line on standard error with that reason, or with how to
// mend the slip. Standard output is byte for byte the same wherever it goes,
// and where standard error is no terminal nothing is added.
TEST(Terminal, VarnelSaysWhyAtATerminal) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const std::string too_long(300, 'x');
  // A dump that this test holds open, which varnel reaches through the
  // test's descriptor: it would be written in place, so there is nothing to
  // remove first.
  const test::ScratchDir holder;
  test::write_file(holder / "held.fls", test::numbered_image(1));
  const test::Descriptor held =
      test::open_file(holder / "held.fls", test::Access::read_write);
  ASSERT_GE(held.fd, 0);
  const std::string held_name = test::name_of_descriptor(held);
  const TerminalCase cases[] = {
      {"a directory as the record file",
       {"0", "in.fls", "dd"},
       "Cannot create destination file \"dd\".",
       "varnel: \"dd\": Is a directory"},
      {"a folder that does not exist",
       {"0", "in.fls", "nodir/out.hy"},
       "Cannot create destination file \"nodir/out.hy\".",
       "varnel: \"nodir/out.hy\": No such file or directory"},
      {"a name too long",
       {"0", "in.fls", too_long},
       "Cannot create destination file \"" + too_long + "\".",
       "varnel: \"" + too_long + "\": File name too long"},
      {"a missing image",
       {"0", "missing.fls", "out.hy"},
       "Cannot open source file \"missing.fls\".",
       "varnel: \"missing.fls\": No such file or directory"},
      {"a directory as the image",
       {"0", "dd", "out.hy"},
       "Cannot open source file \"dd\".",
       "varnel: \"dd\": Is a directory"},
      {"a full disk",
       {"0", "in.fls", "/dev/full"},
       "Error writing destination file \"/dev/full\".",
       "varnel: \"/dev/full\": No space left on device"},
      {"a name with a line feed and a terminal sequence: escaped",
       {"0", "mis\n\x1B[2Jsing.fls", "out.hy"},
       "Cannot open source file \"mis\\n\\033[2Jsing.fls\".",
       "varnel: \"mis\\n\\033[2Jsing.fls\": No such file or directory"},
      // A file that is not varnel's kind: "File exists" would explain
      // nothing to someone who replaces record files every day.
      {"a dump where the record file goes",
       {"0", "in.fls", "dump.fls"},
       "Cannot create destination file \"dump.fls\".",
       "varnel: \"dump.fls\" is not a record file: not replaced (remove it "
       "first to replace it)"},
      {"a dump reached through a descriptor",
       {"0", "in.fls", held_name},
       "Cannot create destination file \"" + held_name + "\".",
       "varnel: \"" + held_name +
           "\" does not hold a record file: not written over"},
      {"an address written with 0x",
       {"0x270000", "in.fls", "out.hy"},
       "Error: Invalid starting address.",
       "varnel: \"0x270000\": \"x\" is not a hexadecimal digit: give the "
       "address as 270000"},
      {"an address with no form that varnel takes",
       {"27g000", "in.fls", "out.hy"},
       "Error: Invalid starting address.",
       "varnel: \"27g000\": \"g\" is not a hexadecimal digit: give the "
       "address in hexadecimal digits alone, as in 270000"},
      // Standard output, wherever it goes: the terminal, a file, a pipe.
      {"standard output as the destination",
       {"0", "in.fls", "/dev/stdout"},
       "Cannot create destination file \"/dev/stdout\".",
       "varnel: \"/dev/stdout\" is where standard output goes: the records "
       "would be mixed with its text"},
      {"the image itself: the message says why",
       {"0", "in.fls", "in.fls"},
       "Cannot create destination file \"in.fls\": it is the source file.",
       ""},
      {"a wrong size: the blocks and the bytes over",
       {"0", "odd.fls", "out.hy"},
       "Source files of size that is not a multiple of 8192 bytes\n"
       "are not supported in this version.",
       "varnel: \"odd.fls\": 100 bytes: 0 blocks and 100 bytes over"},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", test::numbered_image(1));
    test::write_file(dir / "odd.fls", Bytes(100, 0));
    test::write_file(dir / "dump.fls", test::numbered_image(1));
    fs::create_directory(dir / "dd");
    expect_said(c, dir.path);
  }
  EXPECT_TRUE(test::read_file(holder / "held.fls") == test::numbered_image(1));
}

// At a terminal varnel also says what it did that the person may not have
// meant, or what to give it instead: the digits of an address that no
// record keeps, records that go on at 000000 past FFFFFF, the size of an
// image that is no whole number of blocks or that it has none, an image
// that begins as a record file does, and names that look swapped. Standard
// output stays byte for byte the same; where standard error is no terminal
// nothing is added.
TEST(Terminal, VarnelSaysWhatItDidAtATerminal) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX only");
  const std::string kSize =
      "Source files of size that is not a multiple of 8192 bytes\n"
      "are not supported in this version.";
  const std::string kWritten = "Output written to \"out.hy\".";
  // The header of a block of 0xFF at 270000, and of one of 0x00 at 0 (each
  // as the record format works it out).
  const Bytes kHeaderFF = {0x0B, 0x27, 0x00, 0x00, 0x00,
                           0x00, 0x20, 0x00, 0xB8};
  const Bytes kHeader00 = {0x0B, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x20, 0x00, 0xDF};
  const TerminalCase cases[] = {
      // A record keeps six digits of the address: a seventh that is not a
      // zero in front is lost.
      {"one digit too many",
       {"2700000", "in.fls", "out.hy"},
       kWritten,
       "varnel: \"2700000\" is past FFFFFF: the records start at 700000"},
      // Nine digits: the 32-bit value drops the first, the record two more.
      {"a digit past the eight the value keeps",
       {"100000000", "in.fls", "out.hy"},
       kWritten,
       "varnel: \"100000000\" is past FFFFFF: the records start at 000000"},
      {"zeros in front count for nothing",
       {"0000000000270000", "in.fls", "out.hy"},
       kWritten,
       ""},
      {"the highest address of six digits",
       {"FFE000", "in.fls", "out.hy"},
       kWritten,
       ""},
      // Said only of records written.
      {"a digit too many, and no image",
       {"2700000", "missing.fls", "out.hy"},
       "Cannot open source file \"missing.fls\".",
       "varnel: \"missing.fls\": No such file or directory"},
      {"a digit too many, and a wrong size",
       {"2700000", "odd.fls", "out.hy"},
       kSize,
       "varnel: \"odd.fls\": 100 bytes: 0 blocks and 100 bytes over"},
      // FFE000 + 0x2000 is 1000000: the second record is at 000000.
      {"two blocks from FFE000",
       {"FFE000", "two.fls", "out.hy"},
       kWritten,
       "varnel: \"out.hy\": the records go past FFFFFF and on at 000000 from "
       "byte 8192 of the image, in record 2"},
      // FFFFFFFF keeps FFFFFF: the first block's second byte is at 000000.
      {"an address past FFFFFF whose records wrap",
       {"FFFFFFFF", "in.fls", "out.hy"},
       kWritten,
       "varnel: \"FFFFFFFF\" is past FFFFFF: the records start at FFFFFF\n"
       "varnel: \"out.hy\": the records go past FFFFFF and on at 000000 from "
       "byte 1 of the image, in record 1"},
      // 384 × 8192 = 3145728.
      {"a dump 5 bytes over",
       {"0", "big.fls", "out.hy"},
       kSize,
       "varnel: \"big.fls\": 3145733 bytes: 384 blocks and 5 bytes over"},
      {"a terminal as the image",
       {"0", "/dev/stdin", "out.hy"},
       kSize,
       "varnel: \"/dev/stdin\" has no size: give a file"},
      {"a FIFO as the image",
       {"0", "fifo.fls", "out.hy"},
       kSize,
       "varnel: \"fifo.fls\" has no size: give a file"},
      // 8201 = 8192 + 9.
      {"a record file as the image",
       {"0", "rec.hy", "out.hy"},
       kSize,
       "varnel: \"rec.hy\": 8201 bytes: 1 block and 9 bytes over\n"
       "varnel: \"rec.hy\" looks like a record file, not an image"},
      {"an image that begins with a record header",
       {"0", "looks.fls", "out.hy"},
       kWritten,
       "varnel: \"looks.fls\" looks like a record file; converted as an "
       "image"},
      // Past the first batch of 256 blocks: data like any other.
      {"a record header further on", {"0", "late.fls", "out.hy"}, kWritten, ""},
      {"the names the other way round",
       {"270000", "rec.hy", "dump.fls"},
       "Cannot create destination file \"dump.fls\".",
       "varnel: \"dump.fls\" looks like an image and \"rec.hy\" like a "
       "record file: are the two names the other way round?"},
      // No whole number of blocks: no image, and no question.
      {"a record file, and a file that is no image where the records go",
       {"270000", "rec.hy", "odd.fls"},
       "Cannot create destination file \"odd.fls\".",
       "varnel: \"odd.fls\" is not a record file: not replaced (remove it "
       "first to replace it)"},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", test::numbered_image(1));
    test::write_file(dir / "two.fls", test::numbered_image(2));
    test::write_file(dir / "dump.fls", test::numbered_image(1));
    test::write_file(dir / "odd.fls", Bytes(100, 0));
    test::write_file(dir / "big.fls", {});
    fs::resize_file(dir / "big.fls", 3145733);
    Bytes record(8201, 0xFF);
    std::copy(kHeaderFF.begin(), kHeaderFF.end(), record.begin());
    test::write_file(dir / "rec.hy", record);
    Bytes looks(8192, 0x00);
    std::copy(kHeader00.begin(), kHeader00.end(), looks.begin());
    test::write_file(dir / "looks.fls", looks);
    Bytes late = test::numbered_image(257);
    std::copy(kHeader00.begin(), kHeader00.end(), late.end() - 8192);
    test::write_file(dir / "late.fls", late);
    ASSERT_TRUE(test::make_fifo(dir / "fifo.fls"));
    expect_said(c, dir.path);
    // What the swapped names would have replaced is still there.
    EXPECT_TRUE(test::read_file(dir / "dump.fls") == test::numbered_image(1));
  }
}

// An image is no text for a person: standard output on a terminal takes
// none (status 2, and the terminal shows only why), while a file as
// standard output takes it with the report on the terminal.
TEST(Terminal, NoImageOnATerminal) {
  VARNEL_SKIP_ON_WINDOWS("pseudo-terminals are POSIX; see WineConsole");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("270000", 1, "rec.hy", dir));
  for (const char* option : {"-o", "--flash-image"}) {
    SCOPED_TRACE(option);
    const test::RunResult run = test::wait_for(
        *test::start_on_terminal(VARNEL_CHECK_BINARY, {option, "-", "rec.hy"},
                                 dir.path),
        kPatience);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out,
              "varnel-check: \"-\" is a terminal: the image goes to a file "
              "or a pipe\r\n");
  }
  test::write_file(dir / "image.fls", {});
  const test::RunResult apart =
      test::wait_for(*test::start_on_terminal(
                         VARNEL_CHECK_BINARY, {"-o", "-", "rec.hy"}, dir.path,
                         80, test::stdout_to(dir / "image.fls")),
                     kPatience);
  EXPECT_EQ(apart.exit_status, 0);
  EXPECT_NE(apart.out.find("image written to \"-\"\r\n"), std::string::npos)
      << apart.out;
  EXPECT_EQ(test::read_file(dir / "image.fls"), test::numbered_image(1));
}

}  // namespace
}  // namespace varnel
