// The output's road on systems that take away what it relies on, staged
// through the fault sweep's LD_PRELOAD library or in a namespace of the
// test's own: a folder that only takes new names (chattr +a), no /proc, a
// disk that fills just as a file takes its name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library_runs.h"
#include "tests/platform.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Command;
using test::commands;
using test::Environment;
using test::kDump;
using test::kRecords;
using test::make_inputs;
using test::naming_place;
using test::Operation;
using test::operations_of;
using test::place_of;
using test::Road;
using test::roads;
using test::run_tool;
using test::run_with_library;

const std::string kBanner = "Quenlo to Halvory Converter 0.9a by Orvek\n\n";

// A folder that only takes new names (chattr +a): no name can be taken away
// there, neither a temporary file's nor the old file's. Where the road would
// need one taken away (a file to replace, or a new file that has to be named
// from the start) the output is refused before anything is made, and nothing
// is left; a new file made without a name only takes its name, and is made.
TEST(UnusualSystems, AppendOnlyFolderRefusesBeforeAnythingIsMade) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  const test::ScratchDir dir;
  make_inputs(dir);
  fs::create_directory(dir / "log");
  test::write_file(dir / "log/old.hy", test::zero_record_file());
  test::write_file(dir / "log/old.fls", Bytes(100, 'o'));
  if (run_tool({"chattr", "+a", "log"}, dir.path) != 0) {
    GTEST_SKIP() << "chattr +a cannot be set here (it needs the superuser and "
                    "a file system that has the flag)";
  }
  const bool unnamed = test::makes_unnamed_files_in(dir / "log");
  const std::string refused_old =
      kBanner + "Cannot create destination file \"log/old.hy\".\n\n";
  const struct {
    std::string why;
    std::string program;
    std::vector<std::string> args;
    Environment road;
    std::string out;
    std::string err;
    std::vector<std::string> left;
  } cases[] = {
      {"varnel over a record file",
       VARNEL_BINARY,
       {"0", "in.fls", "log/old.hy"},
       {},
       refused_old,
       "",
       {"old.fls", "old.hy"}},
      {"varnel-check over an image",
       VARNEL_CHECK_BINARY,
       {"-q", "--force", "-o", "log/old.fls", "rec.hy"},
       {},
       "",
       "varnel-check: cannot create \"log/old.fls\": Operation not "
       "permitted\n",
       {"old.fls", "old.hy"}},
      {"varnel to a new name, named from the start",
       VARNEL_BINARY,
       {"0", "in.fls", "log/new.hy"},
       roads()[1].environment,
       kBanner + "Cannot create destination file \"log/new.hy\".\n\n",
       "",
       {"old.fls", "old.hy"}},
      {"varnel to a new name, made without one",
       VARNEL_BINARY,
       {"0", "in.fls", "log/new.hy"},
       {},
       kBanner + "Output written to \"log/new.hy\".\n\n",
       "",
       {"new.hy", "old.fls", "old.hy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.road.empty() && c.left.size() == 3 && !unnamed) {
      continue;  // no file without a name here: the case above is the road
    }
    const test::RunResult run =
        run_with_library(c.program, c.args, dir.path, c.road);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(test::names_in(dir / "log"), c.left);
    EXPECT_EQ(test::read_file(dir / "log/old.hy"), test::zero_record_file());
  }
  ASSERT_EQ(run_tool({"chattr", "-a", "log"}, dir.path), 0);
}

// The words that run `words` in a mount namespace of their own whose /proc
// is an empty tmpfs, as in a chroot or a small container; empty, with `skip`
// saying why, where none can be made here.
std::vector<std::string> without_proc(const std::vector<std::string>& words,
                                      const test::ScratchDir& dir,
                                      std::string& skip) {
  const std::vector<std::string> shell = {
      "unshare",
      "--mount",
      "sh",
      "-c",
      "mount -t tmpfs none /proc && test ! -e /proc/self && exec \"$@\"",
      "sh"};
  if (test::under_emulator()) {
    skip = "an emulator needs /proc to run the programs";
    return {};
  }
  std::vector<std::string> probe = shell;
  probe.emplace_back("true");
  if (run_tool(probe, dir.path) != 0) {
    skip =
        "no mount namespace of its own can be made here (unshare --mount, "
        "which needs the superuser)";
    return {};
  }
  std::vector<std::string> all = shell;
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

// Where /proc is not mounted, every output still reaches its name: a file
// made without a name could not be named through /proc, so it is named from
// the start instead.
TEST(UnusualSystems, WithoutProcEveryOutputReachesItsName) {
  VARNEL_SKIP_ON_WINDOWS("/proc is Linux's");
  if (test::sanitized_build()) {
    GTEST_SKIP() << "the sanitizers' own runtime reads /proc";
  }
  for (const Command& command : commands()) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(command.program);
      SCOPED_TRACE(existing ? "over an old file" : "a new file");
      const test::ScratchDir dir;
      make_inputs(dir);
      if (existing) {
        test::write_file(dir / command.output, command.old_bytes);
      }
      std::vector<std::string> words = test::binary_words(command.program);
      words.insert(words.end(), command.args.begin(), command.args.end());
      std::string skip;
      const std::vector<std::string> all = without_proc(words, dir, skip);
      if (all.empty()) {
        GTEST_SKIP() << skip;
      }
      const test::RunResult run = test::run_program(
          all.front(), std::vector<std::string>(all.begin() + 1, all.end()),
          dir.path);
      EXPECT_EQ(run.out, command.written);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(test::read_file(dir / command.output) == command.made);
      EXPECT_EQ(test::names_in(dir.path),
                (std::vector<std::string>{"dump", "in.fls", command.output,
                                          "rec.hy"}));
    }
  }
}

// Where /proc is not mounted, a FIFO found is opened to be written by its
// name, the only way left, and used only if it is still the FIFO found: a
// file put in its place just before is left as it was.
TEST(UnusualSystems, WithoutProcAFifoTakenByAFileIsNotWritten) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  const test::ScratchDir dir;
  make_inputs(dir);
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  const std::vector<std::string> args = {"0", "in.fls", "out.hy"};
  const fs::path log = dir / "operations.log";
  // The library is loaded into varnel alone, not into the shell or mount.
  const auto words = [&](const Environment& variables) {
    std::vector<std::string> all = {"env"};
    for (const auto& [name, value] : variables) {
      all.push_back(name + "=" + value);
    }
    all.emplace_back("LD_PRELOAD=" + test::preload_path(FAIL_NTH_IO));
    for (const std::string& word : test::binary_words(VARNEL_BINARY)) {
      all.push_back(word);
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  std::string skip;
  const std::vector<std::string> traced =
      without_proc(words({{"VARNEL_FAIL_AT", "0"},
                          {"VARNEL_SWEEP_LOG", test::utf8_name(log)}}),
                   dir, skip);
  if (traced.empty()) {
    GTEST_SKIP() << skip;
  }
  const test::Descriptor fifo =
      test::open_file(dir / "out.hy", test::Access::path_only);
  ASSERT_GE(fifo.fd, 0);
  test::FifoReader clean;
  test::start_reading(clean, fifo);
  (void)run_tool(traced, dir.path);
  test::finish_reading(clean, fifo);
  ASSERT_TRUE(clean.got == kRecords);
  const std::vector<Operation> operations = test::operations_in(log);
  // The last open of the name before the first write: by its name.
  const long written = place_of(
      operations, [](const Operation& each) { return each.op == "write"; });
  long opened = 0;
  for (long at = 1; at < written; ++at) {
    const Operation& each = operations[static_cast<std::size_t>(at - 1)];
    if (each.op == "open" && each.path == "out.hy") {
      opened = at;
    }
  }
  ASSERT_GT(opened, 0);
  const std::vector<std::string> racing = without_proc(
      words({{"VARNEL_RACE_AT", std::to_string(opened)},
             {"VARNEL_RACE_COMMAND", "mv out.hy fifo && cp dump out.hy"}}),
      dir, skip);
  test::FifoReader reader;
  test::start_reading(reader, fifo);
  const test::RunResult run = test::run_program(
      racing.front(),
      std::vector<std::string>(racing.begin() + 1, racing.end()), dir.path);
  test::finish_reading(reader, fifo);
  EXPECT_EQ(run.out,
            kBanner + "Cannot create destination file \"out.hy\".\n\n");
  EXPECT_TRUE(test::read_file(dir / "out.hy") == kDump)
      << "the file put in the FIFO's place was written";
  EXPECT_TRUE(reader.got.empty());
}

// An image of the wrong size where nothing was: varnel makes its empty
// record file before it measures the image, so where that file cannot be
// made (the disk is full just as it takes its name), the create message is
// due, not the size message. Nothing is left.
TEST(UnusualSystems, EmptyRecordFileThatCannotBeMadeIsReportedFirst) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  const std::vector<std::string> args = {"0", "in.fls", "out.hy"};
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", Bytes(8193, 0x11));
    const long at = naming_place(
        operations_of(VARNEL_BINARY, args, dir, dir.path, road.environment));
    ASSERT_GT(at, 0) << "the empty file was never synced";
    ASSERT_TRUE(fs::remove(dir / "out.hy"));
    Environment extra = road.environment;
    extra.insert(extra.end(), {{"VARNEL_FAIL_AT", std::to_string(at)},
                               {"VARNEL_FAIL_ERRNO", "28"}});  // ENOSPC
    const test::RunResult run =
        run_with_library(VARNEL_BINARY, args, dir.path, extra);
    EXPECT_EQ(run.out,
              kBanner + "Cannot create destination file \"out.hy\".\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::names_in(dir.path), std::vector<std::string>{"in.fls"});
  }
}

}  // namespace
}  // namespace varnel
