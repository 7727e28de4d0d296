// Running the real binaries as a shell would: their standard output and
// standard error through pipes read while they run (or on a terminal), byte
// for byte. What is the same on every system; the rest in a body per system:
// process_runner_posix.cpp (fork and exec: a process group of its own,
// default signal actions, no other descriptor) and process_runner_windows.cpp
// (CreateProcessW).
#include "tests/process_runner.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace varnel::test {

namespace fs = std::filesystem;

namespace {

void append_words(std::vector<std::string>& words, const char* text) {
  std::istringstream split(text);
  for (std::string word; split >> word;) {
    words.push_back(word);
  }
}

}  // namespace

std::vector<std::string> command_words(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> words = {program};
  if (program == VARNEL_BINARY || program == VARNEL_CHECK_BINARY) {
    words = binary_words(program);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

bool under_emulator() { return std::string_view(VARNEL_TEST_EMULATOR) != ""; }

std::vector<std::string> binary_words(const std::string& program) {
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("VARNEL_TEST_WRAPPER")) {
    append_words(words, wrapper);
  }
  append_words(words, VARNEL_TEST_EMULATOR);
  words.push_back(program);
  return words;
}

RunResult run_program(const std::string& program,
                      const std::vector<std::string>& args, const fs::path& cwd,
                      const std::function<void()>& in_child) {
  // Far longer than any run of the tests takes, under an emulator or
  // valgrind too; a program that hangs is killed, and the test fails.
  return wait_for(*start_program(program, args, cwd, in_child),
                  std::chrono::minutes(10));
}

}  // namespace varnel::test
