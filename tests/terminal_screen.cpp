/*
 * Replays raw terminal output onto a Screen and runs slow FIFO readers and writers on threads made
 * by running_thread. screen_of moves a cursor over the lines, and lines_shown then drops the empty
 * lines at the end. read_slowly captures `file` and `into` by reference, and feed_slowly captures
 * `records` by reference, so these must outlive the thread's join.
 */
#include "tests/terminal_screen.h"

#include <algorithm>
#include <chrono>

namespace varnel::test {

Screen screen_of(const std::string& raw) {
  Screen screen;
  for (const char c : raw) {
    if (c == '\r') {
      screen.column = 0;
    } else if (c == '\n') {
      screen.lines.emplace_back();
      ++screen.row;
      screen.column = 0;
    } else {
      // lines[row] always exists: lines starts with one empty string, and each line feed appends
      // one before it moves row.
      std::string& line = screen.lines[screen.row];
      if (line.size() <= screen.column) {
        // Blanks fill the gap. For example, a write at column 5 on a 2-character line grows it to
        // 6 characters, with positions 2 to 4 blank.
        line.resize(screen.column + 1, ' ');
      }
      line[screen.column++] = c;
    }
  }
  for (std::string& line : screen.lines) {
    // For a line that is empty or all blanks, find_last_not_of gives npos; npos + 1 wraps to 0, so
    // the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return screen;
}

std::vector<std::string> lines_shown(const Screen& screen) {
  std::vector<std::string> lines = screen.lines;
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

std::thread read_slowly(const Descriptor& file, std::size_t step, Bytes& into) {
  return running_thread([&file, step, &into] {
    Bytes buffer(step);
    for (std::size_t got = 0;
         (got = read_some(file, buffer.data(), buffer.size())) > 0;) {
      into.insert(into.end(), buffer.begin(),
                  buffer.begin() + static_cast<std::ptrdiff_t>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

std::thread feed_slowly(const std::filesystem::path& path,
                        const Bytes& records) {
  return running_thread([path, &records] {
    const Descriptor writer = open_file(path, Access::write);
    // A negative fd means the open failed, and the thread ends without writing.
    if (writer.fd < 0) {
      return;
    }
    for (std::size_t at = 0; at < records.size();) {
      const std::size_t step =
          std::min<std::size_t>(65536, records.size() - at);
      if (!write_all(writer, records.data() + at, step)) {
        return;
      }
      at += step;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

}  // namespace varnel::test
