// What a terminal shows, and the slow other ends of the FIFOs through which
// the tests stretch a run past a second, so that the progress line comes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform.h"
#include "tests/test_support.h"

namespace varnel::test {

// What a terminal shows at the end of `raw`: its lines, with no blanks at
// their ends, and where the cursor stands. A carriage return takes the
// cursor back to the start of its line, a line feed to the start of the next
// (as ONLCR sends them together), and every other byte is written where the
// cursor is.
struct Screen {
  std::vector<std::string> lines{""};
  std::size_t row = 0;
  std::size_t column = 0;
};

Screen screen_of(const std::string& raw);

// The lines of the screen but the empty ones at its end.
std::vector<std::string> lines_shown(const Screen& screen);

// Reads everything from `file` into `into`, `step` bytes at a time with a
// pause after each: a slow reader that stretches a short run past a second.
std::thread read_slowly(const Descriptor& file, std::size_t step, Bytes& into);

// Feeds `records` into the FIFO at `path`, 64 KiB every 5 ms, as a slow
// network or flasher would.
std::thread feed_slowly(const std::filesystem::path& path,
                        const Bytes& records);

}  // namespace varnel::test
