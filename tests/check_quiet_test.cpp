// varnel-check -q: no report, only the error lines and the status, for
// scripts; whatever else it does, restoring, writing a flash image or
// comparing. (The command lines of -q are in check_command_line_test.cpp.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::kCheck;

// good.hy: two records at 270000; bad.hy: the same with the last data byte
// of the second changed; img.fls: their image; other.fls: another.
void make_files(const test::ScratchDir& dir) {
  test::make_records("270000", 2, "good.hy", dir);
  fs::rename(dir / "in.fls", dir / "img.fls");
  Bytes bad = test::read_file(dir / "good.hy");
  bad.back() ^= 0x01;
  test::write_file(dir / "bad.hy", bad);
  test::write_file(dir / "other.fls", test::numbered_image(3));
}

TEST(CheckQuiet, OnlyTheErrorLinesAndTheStatus) {
  const std::string wrong =
      "varnel-check: \"bad.hy\": record 2 at byte 8201: wrong data checksum\n";
  const test::Files image = {{"back.fls", test::numbered_image(2)}};
  test::run_table(
      {.setup = make_files},
      {
          {"a valid file", kCheck, {"-q", "good.hy"}, 0, "", ""},
          {"a wrong one",
           kCheck,
           {"--quiet", "good.hy", "bad.hy"},
           1,
           "",
           wrong},
          {"a missing one",
           kCheck,
           {"-q", "nothere.hy"},
           2,
           "",
           "varnel-check: cannot open \"nothere.hy\": No such file or "
           "directory\n"},
          {"every wrong record",
           kCheck,
           {"-q", "--all-faults", "bad.hy"},
           1,
           "",
           wrong + "varnel-check: \"bad.hy\": wrong records: 1 of 2\n"},
          {"an image restored",
           kCheck,
           {"-q", "-o", "back.fls", "good.hy"},
           0,
           "",
           "",
           image},
          {"a flash image",
           kCheck,
           {"-q", "--flash-image", "back.fls", "good.hy"},
           0,
           "",
           "",
           image},
          {"an image compared, equal",
           kCheck,
           {"-q", "-c", "img.fls", "good.hy"},
           0,
           "",
           ""},
          {"an image compared, longer",
           kCheck,
           {"-q", "-c", "other.fls", "good.hy"},
           1,
           "",
           "varnel-check: \"other.fls\" is 8192 bytes longer\n"},
      });
}

}  // namespace
}  // namespace varnel
