// What varnel leaves at its destination: the old contents or the complete
// record file, never anything between, and never a temporary file once it
// has ended. Real processes and real files, and the output module itself for
// what a process cannot stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/output_file.h"
#include "files/system.h"
#include "tests/numbered_image.h"
#include "tests/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::banner_then;
using test::Bytes;

const std::string kSizeMessage =
    "Source files of size that is not a multiple of 8192 bytes\n"
    "are not supported in this version.\n\n";

std::string written(const std::string& name) {
  return banner_then("Output written to \"" + name + "\".\n\n");
}

// The record file of a numbered image of `blocks` blocks at address 0,
// checked by the rules of the format.
void expect_records_of(const fs::path& path, std::size_t blocks) {
  test::expect_numbered_records(test::read_file(path), blocks);
}

// A wrong-size source leaves an existing record file exactly as it was,
// and makes an empty file where there was none.
TEST(Publish, WrongSizeSourceLeavesTheDestination) {
  const Bytes old_records = test::zero_record_file();
  const struct {
    std::string why;
    Bytes source;
    bool destination_exists;
  } cases[] = {
      {"8193 bytes over an existing record file", Bytes(8193, 0xAA), true},
      {"8193 bytes where there is no file", Bytes(8193, 0xAA), false},
      {"1 byte where there is no file", Bytes(1, 0xAA), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", c.source);
    if (c.destination_exists) {
      test::write_file(dir / "out.hy", old_records);
    }
    const test::RunResult run =
        test::run_binary({"270000", "in.fls", "out.hy"}, dir.path);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, banner_then(kSizeMessage));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::read_file(dir / "out.hy"),
              c.destination_exists ? old_records : Bytes{});
    EXPECT_EQ(test::read_file(dir / "in.fls"), c.source);
    EXPECT_EQ(test::names_in(dir.path),
              (std::vector<std::string>{"in.fls", "out.hy"}));
  }
}

// A file size limit set in a shell, as `ulimit -f` sets it: the second
// record passes the limit. The write message, and nothing left: no record
// file, no temporary file, nothing where a link leads.
TEST(Publish, FileSizeLimitLeavesNothing) {
  VARNEL_SKIP_ON_WINDOWS("Windows has no file size limit to set");
  for (const std::string dst : {"out.hy", "link.hy"}) {
    SCOPED_TRACE(dst);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", test::concat({test::block_filled(1),
                                                   test::block_filled(2)}));
    fs::create_symlink("target.hy", dir / "link.hy");
    // 20 blocks of 512 bytes: room for one record of 8201 bytes, not two.
    std::vector<std::string> script = {"-c", "ulimit -f 20 && exec \"$@\"",
                                       "sh"};
    for (const std::string& word : test::binary_words(VARNEL_BINARY)) {
      script.push_back(word);
    }
    script.insert(script.end(), {"0", "in.fls", dst});
    const test::RunResult run = test::run_program("/bin/sh", script, dir.path);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, banner_then("Error writing destination file \"" + dst +
                                   "\".\n\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::names_in(dir.path),
              (std::vector<std::string>{"in.fls", "link.hy"}));
  }
}

// A name as long as a name may be has no room for a suffix: the temporary
// file takes a short name of its own instead.
TEST(Publish, LongestNameStillWorks) {
  const test::ScratchDir dir;
  std::string name(252, 'n');
  name += ".hy";  // 255 bytes
  test::write_file(dir / "in.fls", test::numbered_image(2));
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "over a file" : "a new file");
    EXPECT_EQ(test::run_binary({"0", "in.fls", name}, dir.path).out,
              written(name));
    expect_records_of(dir / name, 2);
    EXPECT_EQ(test::names_in(dir.path),
              (std::vector<std::string>{"in.fls", name}));
  }
}

// Temporary names end in a random number, not in one a process can be told
// by: another user cannot take the names a run will try, in a shared folder,
// by making them first. A file under the name that the process number gives,
// as earlier versions named their first try, is left as it is.
TEST(Publish, TemporaryNamesAreRandom) {
  const test::ScratchDir dir;
  const fs::path target = dir / "out.hy";
  std::array<char, 16> suffix{};
  (void)std::snprintf(suffix.data(), suffix.size(), ".partial-%06x",
                      static_cast<unsigned>(process_number() & 0xFFFFFFU));
  const fs::path by_number = dir / ("out.hy" + std::string(suffix.data()));
  test::write_file(by_number, {'k', 'e', 'e', 'p'});

  std::set<fs::path> names;
  for (int draw = 0; draw < 50; ++draw) {
    const fs::path name = temporary_name("out.hy");
    EXPECT_EQ(name.parent_path(), fs::path());
    const std::string text = test::utf8_name(name);
    ASSERT_EQ(text.size(), std::string("out.hy.partial-123456").size());
    EXPECT_EQ(text.rfind("out.hy.partial-", 0), 0U) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 15), std::string::npos)
        << text;
    names.insert(name);
  }
  // 50 draws of 24 bits: two alike once in about 13,000 runs.
  EXPECT_GE(names.size(), 49U);

  const std::string name = test::utf8_name(target);
  Output output;
  const OutputRules rules{
      9, [](std::span<const std::uint8_t>) { return Replaceable::yes; }};
  std::error_code error;
  ASSERT_TRUE(open_output(find_destination(name.c_str()), rules, output, error))
      << error.message();
  EXPECT_TRUE(takes_a_name(output));
  ASSERT_TRUE(write_all(*output.file, Bytes{'n', 'e', 'w'}, error));
  ASSERT_TRUE(commit_output(output, error)) << error.message();
  EXPECT_EQ(test::read_file(target), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(test::read_file(by_number), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(test::names_in(dir.path),
            (std::vector<std::string>{"out.hy",
                                      test::utf8_name(by_number.filename())}));
}

// The output is made and named in the folder its name led to when it was
// looked at, held from then on, never by its path again: the folder moved
// away during the run and another put in its place, with another file at
// the name and one at the temporary file's name, which are left alone. (A
// folder link turned during the run is staged under Wine by
// wine_names_test.py.)
TEST(Publish, FolderFoundAtTheStartKeepsTheOutput) {
  const struct {
    std::string why;
    bool existing;  // an old record file at the name
    bool planted;   // a file at the temporary file's name in the other folder
  } cases[] = {
      {"a new file", false, false},
      {"a new file, its temporary name taken in the other folder", false, true},
      {"an old file replaced", true, false},
      {"an old file replaced, its temporary name taken", true, true},
  };
  const Bytes kOther = {'o', 't', 'h', 'e', 'r'};
  const Bytes kPlanted = {'p', 'l', 'a', 'n', 't', 'e', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    fs::create_directory(dir / "sub");
    if (c.existing) {
      test::write_file(dir / "sub/out.hy", test::zero_record_file());
    }
    const std::string name = test::utf8_name(dir / "sub" / "out.hy");
    Output output;
    const OutputRules rules{
        9, [](std::span<const std::uint8_t>) { return Replaceable::yes; }};
    std::error_code error;
    ASSERT_TRUE(
        open_output(find_destination(name.c_str()), rules, output, error))
        << error.message();
    ASSERT_TRUE(write_all(*output.file, Bytes{'n', 'e', 'w'}, error));
    // A file made without a name (Linux: O_TMPFILE) has no name to take.
    const fs::path temporary =
        output.temporary ? output.temporary->name.filename() : fs::path();

    std::error_code moved;
    fs::rename(dir / "sub", dir / "moved", moved);
    if (moved) {
      discard_output(output);
      GTEST_SKIP() << "a folder that holds an open file cannot be renamed "
                      "here: "
                   << moved.message();
    }
    fs::create_directory(dir / "sub");
    std::vector<std::string> others;
    if (c.existing) {
      test::write_file(dir / "sub/out.hy", kOther);
      others.emplace_back("out.hy");
    }
    if (c.planted && !temporary.empty()) {
      test::write_file(dir / "sub" / temporary, kPlanted);
      others.push_back(test::utf8_name(temporary));
    }
    std::sort(others.begin(), others.end());

    const bool committed = commit_output(output, error);
    if (test::under_wine()) {
      // Wine's server renames and links a file by the paths that it and its
      // folder had when they were opened: the new file cannot reach its name
      // in the folder moved, and the run fails, with no name holding it.
      EXPECT_FALSE(committed) << "the run said it named the new file";
      EXPECT_EQ(fs::exists(dir / "moved/out.hy"), c.existing);
      if (c.existing) {
        EXPECT_EQ(test::read_file(dir / "moved/out.hy"),
                  test::zero_record_file());
      }
      const Bytes kNew = {'n', 'e', 'w'};
      EXPECT_FALSE(fs::exists(dir / "sub/out.hy") &&
                   test::read_file(dir / "sub/out.hy") == kNew);
      continue;
    }
    ASSERT_TRUE(committed) << error.message();
    EXPECT_EQ(test::read_file(dir / "moved/out.hy"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(test::names_in(dir / "moved"),
              std::vector<std::string>{"out.hy"});
    EXPECT_EQ(test::names_in(dir / "sub"), others);
    if (c.existing) {
      EXPECT_EQ(test::read_file(dir / "sub/out.hy"), kOther);
    }
    if (c.planted && !temporary.empty()) {
      EXPECT_EQ(test::read_file(dir / "sub" / temporary), kPlanted);
    }
  }
}

}  // namespace
}  // namespace varnel
