// Each name given on the command line is looked up once: the file found
// is held from then on, and whatever the name leads to later is never
// taken for it. An input is opened by its name once and asked about
// through what was opened; a destination is walked a step at a time, each
// step once, and never handed whole to the system. Seen with strace, in
// every way each command takes its names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Why the system calls of this build's programs cannot be traced here, or
// nothing when they can.
std::optional<std::string> no_tracing(const test::ScratchDir& dir) {
  if (test::sanitized_build()) {
    return "LeakSanitizer stops a program that strace traces";
  }
  if (test::binary_words(VARNEL_BINARY).size() > 1) {
    return "the programs run under a wrapper or an emulator, whose own "
           "calls strace would see too";
  }
  const test::RunResult traced = test::run_program(
      "strace", {"-o", test::utf8_name(dir / "probe.trace"), "true"}, dir.path);
  fs::remove(dir / "probe.trace");
  if (traced.exit_status != 0) {
    return "strace cannot trace here (status " +
           std::to_string(traced.exit_status) + "): " + traced.err;
  }
  return std::nullopt;
}

// The calls in the strace log `trace` that take `name` as a path of their
// own: alone, or from the current folder (AT_FDCWD).
int looked_up(const std::string& trace, const std::string& name) {
  const std::regex call(
      "[(](AT_FDCWD, )?\"" +
      std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "\"");
  return static_cast<int>(
      std::distance(std::sregex_iterator(trace.begin(), trace.end(), call),
                    std::sregex_iterator()));
}

// The calls in `trace` that open `step` in a folder held open, as a walk
// takes a step.
int steps_taken(const std::string& trace, const std::string& step) {
  const std::regex call("openat[(][0-9]+, \"" +
                        std::regex_replace(step, std::regex(R"(\.)"), R"(\.)") +
                        "\"");
  return static_cast<int>(
      std::distance(std::sregex_iterator(trace.begin(), trace.end(), call),
                    std::sregex_iterator()));
}

struct Case {
  std::string why;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> inputs;  // the names given to be read
  std::string destination;          // the name given to be written, if any
  std::string standard_input;       // a file read as standard input, if any
};

TEST(NamesResolvedOnce, EveryNameGivenIsLookedUpOnce) {
  VARNEL_SKIP_ON_WINDOWS("strace traces Linux's system calls");
  const test::ScratchDir dir;
  if (const std::optional<std::string> why = no_tracing(dir)) {
    GTEST_SKIP() << *why;
  }
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 2, "rec.hy", dir));
  fs::rename(dir / "in.fls", dir / "img.fls");
  test::write_file(dir / "in.fls", test::read_file(dir / "img.fls"));
  fs::create_directory(dir / "sub");
  const std::string check = VARNEL_CHECK_BINARY;
  const Case cases[] = {
      {"a conversion",
       VARNEL_BINARY,
       {"0", "in.fls", "sub/../new.hy"},
       {"in.fls"},
       "sub/../new.hy"},
      {"a conversion over a record file",
       VARNEL_BINARY,
       {"0", "in.fls", "sub/../rec.hy"},
       {"in.fls"},
       "sub/../rec.hy"},
      {"a check", check, {"rec.hy"}, {"rec.hy"}},
      {"an image",
       check,
       {"-o", "sub/../back.fls", "rec.hy"},
       {"rec.hy"},
       "sub/../back.fls"},
      {"an image over another",
       check,
       {"--force", "-o", "sub/../back.fls", "rec.hy"},
       {"rec.hy"},
       "sub/../back.fls"},
      {"a comparison",
       check,
       {"-c", "img.fls", "rec.hy"},
       {"img.fls", "rec.hy"}},
      {"a flash image",
       check,
       {"--flash-image", "sub/../flash.bin", "rec.hy"},
       {"rec.hy"},
       "sub/../flash.bin"},
      {"an image on standard output", check, {"-o", "-", "rec.hy"}, {"rec.hy"}},
      {"a comparison with standard input",
       check,
       {"-c", "img.fls", "-"},
       {"img.fls"},
       "",
       "rec.hy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // varnel replaces only a record file.
    test::write_file(dir / "rec2.hy", test::read_file(dir / "rec.hy"));
    const fs::path log = dir / "names.trace";
    std::vector<std::string> words = {
        "-f",     "-qq", "-e", "trace=%file", "-o", test::utf8_name(log),
        c.program};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const test::RunResult run = test::run_with_streams(
        "strace", words, dir.path, {.input = c.standard_input});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    std::ifstream in(log);
    const std::string trace((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    fs::remove(log);
    test::write_file(dir / "rec.hy", test::read_file(dir / "rec2.hy"));
    ASSERT_FALSE(trace.empty()) << "nothing traced";
    for (const std::string& input : c.inputs) {
      EXPECT_EQ(looked_up(trace, input), 1) << input << " in:\n" << trace;
    }
    if (!c.destination.empty()) {
      EXPECT_EQ(looked_up(trace, c.destination), 0) << c.destination << " in:\n"
                                                    << trace;
      EXPECT_EQ(steps_taken(trace, "sub"), 1) << trace;
      EXPECT_EQ(steps_taken(trace, ".."), 1) << trace;
    }
  }
}

}  // namespace
}  // namespace varnel
