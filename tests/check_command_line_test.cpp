// varnel-check's command line: the help and the version, names, "--", and
// the spellings of each option, and every mistake, which says what is wrong
// and then the usage, with status 2, nothing written and nothing read.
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

// The help's usage lines, which a wrong command line repeats after saying what
// is wrong.
const std::string kUsageLines =
    "usage: varnel-check [OPTION]... [--] RECORD_FILE...\n"
    "       varnel-check [OPTION]... [-f] -o IMAGE [--] RECORD_FILE\n"
    "       varnel-check [OPTION]... -c IMAGE [--] RECORD_FILE\n"
    "       varnel-check [OPTION]... [-f] --flash-image OUT [--fill XX] [--]\n"
    "                    RECORD_FILE\n"
    "       varnel-check -h | --help | --version\n"
    "OPTION: --list or -q, --all-faults, --at ADDR, --within START-END\n";
// Every mistake's standard error ends with this line, after the usage lines.
const std::string kTryHelp = "Try \"varnel-check --help\" for more.\n";

// Builds the whole expected standard error for a mistake: the program's prefix, the problem, a
// newline, then kUsageLines and kTryHelp. For example, usage("no record file named") starts
// "varnel-check: no record file named\n" and goes on with the six usage lines.
std::string usage(const std::string& problem) {
  return "varnel-check: " + problem + "\n" + kUsageLines + kTryHelp;
}

// A mistake: status 2, nothing on standard output, the problem and the
// usage on standard error.
test::Case mistake(const std::string& why, std::vector<std::string> args,
                   const std::string& problem) {
  // The brace order is the case's name, the program, its arguments, the exit status, the expected
  // standard output and the expected standard error. Every mistake expects status 2 and empty
  // standard output.
  return {why, kCheck, std::move(args), 2, "", usage(problem)};
}

// The help, however it is asked for and whatever follows, names every
// option, and what valid means.
TEST(CheckCommandLine, TheHelpNamesTheOptions) {
  // One folder serves all three command lines. Each run must leave it empty, so a help that wrote
  // a file would fail.
  const test::ScratchDir dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--help", "-o", "a", "b", "c"}}) {
    // Labels each pass so that a failure says which command line it was. The third reads "--help
    // and 4 more".
    SCOPED_TRACE(args.front() + " and " + std::to_string(args.size() - 1) +
                 " more");
    const test::RunResult run = test::run_check(args, dir);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // rfind with a start of 0 only matches at position 0, so this checks that the help begins with
    // the usage lines, not merely that it contains them somewhere.
    EXPECT_EQ(run.out.rfind(test::console_text(kUsageLines), 0), 0U) << run.out;
    // Each entry is a piece the help must contain. "\n  --  " requires "--" to sit at the start of
    // an indented line of its own, as an option entry would.
    for (const char* option :
         {"-q, --quiet", "--all-faults", "-c, --compare IMAGE",
          "--flash-image OUT", "--fill XX", "-o, --output IMAGE", "--list",
          "-f, --force", "--at ADDR", "--within START-END", "--help",
          "--version", "\n  --  ", "Exit status: 0",
          // What valid means: no more than that the records are right.
          "a file cut between two records"}) {
      // Streams the missing piece into the failure message, so a failure names it.
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    // Nothing may be written even for "--help -o a b c": the help wins over the -o that follows
    // it.
    EXPECT_EQ(test::names_in(dir.path), std::vector<std::string>{});
  }
}

// Names, "--" and the spellings of -o, and their mistakes. The record file,
// one block of zeros at 0, is named "-x.hy"; its image is a block of zeros.
TEST(CheckCommandLine, NamesAndTheImageToWrite) {
  // One block of 8192 (0x2000) bytes at 0 gives a single run from 000000 to 001FFF.
  const std::string report =
      "\"-x.hy\": valid\nrecords: 1\ndata bytes: 8192\n"
      "run 1: 000000 to 001FFF (1 record)\nstart address for varnel: 000000\n";
  // Every -o case prints the check's report first and then the line naming the image.
  const std::string restored = report + "image written to \"back.fls\"\n";
  // --list puts this table before the report. The length column is hexadecimal: 2000 is the
  // block's 8192 bytes, at file offset 0 and address 000000.
  const std::string listing =
      "record offset address length checksum\n1 0 000000 2000 00\n";
  // The file the -o cases must leave: the image of one block of zeros.
  const test::Files image = {{"back.fls", test::block_filled(0)}};
  // Unlike the next test, this setup is not marked one_folder. Several cases here write back.fls
  // or -back.fls.
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             // The record file is named "-x.hy" so that it can only be named after "--". Without
             // "--" it is taken for an unknown option.
             test::make_records("0", 1, "-x.hy", dir);
             // make_records also leaves in.fls beside the record file, and this setup removes it
             // before the runs.
             fs::remove(dir / "in.fls");
           }},
      {
          {"--version", kCheck, {"--version"}, 0, "varnel-check 0.9a\n", ""},
          {"-- before a dashed name", kCheck, {"--", "-x.hy"}, 0, report, ""},
          {"-o NAME",
           kCheck,
           {"-o", "back.fls", "--", "-x.hy"},
           0,
           restored,
           "",
           image},
          {"-oNAME",
           kCheck,
           {"-oback.fls", "--", "-x.hy"},
           0,
           restored,
           "",
           image},
          {"--output NAME",
           kCheck,
           {"--output", "back.fls", "--", "-x.hy"},
           0,
           restored,
           "",
           image},
          {"--output=NAME",
           kCheck,
           {"--output=back.fls", "--", "-x.hy"},
           0,
           restored,
           "",
           image},
          {"--list and -o before dashed names",
           kCheck,
           {"--list", "-o", "back.fls", "--", "-x.hy"},
           0,
           listing + restored,
           "",
           image},
          {"-o takes a name that starts with '-'",
           kCheck,
           {"-o", "-back.fls", "--", "-x.hy"},
           0,
           report + "image written to \"-back.fls\"\n",
           "",
           {{"-back.fls", test::block_filled(0)}}},
          mistake("no arguments", {}, "no record file named"),
          mistake("options and no name", {"--list"}, "no record file named"),
          mistake("an unknown option", {"--bogus", "plain.hy"},
                  "unknown option \"--bogus\""),
          mistake("a dashed name without --", {"-x.hy"},
                  "unknown option \"-x.hy\""),
          mistake("an option after a name", {"plain.hy", "--list"},
                  "\"--list\" after a file name: options come first, and a "
                  "name that starts with '-' comes after \"--\""),
          mistake("-o at the end", {"-o"},
                  "\"-o\" needs the name of the image to write"),
          mistake("--output at the end", {"--output"},
                  "\"--output\" needs the name of the image to write"),
          mistake("--output= with no name", {"--output=", "plain.hy"},
                  "\"--output\" with an empty name: no file has it"),
          mistake("-o with an empty name", {"-o", "", "plain.hy"},
                  "\"-o\" with an empty name: no file has it"),
          mistake("-o with two record files",
                  {"-o", "back.fls", "a.hy", "b.hy"},
                  "\"-o\" writes the image of one record file, not of 2"),
          mistake("-o with no record file", {"-o", "back.fls"},
                  "no record file named"),
          mistake("-o twice", {"-o", "a.fls", "--output=b.fls", "plain.hy"},
                  "\"--output\" given twice: one image at a time"),
          mistake("--force with no image to write", {"--force", "plain.hy"},
                  "\"--force\" goes with \"-o\" or \"--flash-image\": it lets "
                  "the image replace a file"),
          mistake("standard input twice", {"-", "-"},
                  "\"-\" named twice: standard input is read once"),
      });
}

// The other options' mistakes: -q, -c, --flash-image, --fill, --at and
// --within. good.hy: two records at 270000; bad.hy: the same with the last
// data byte of the second changed; img.fls: their image; other.fls: another.
TEST(CheckCommandLine, MistakesOfTheOtherOptions) {
  // A vector rather than a fixed list, so that the loop below can append the malformed --within
  // windows.
  std::vector<test::Case> cases = {
      mistake("-q with --list", {"-q", "--list", "good.hy"},
              "\"-q\" with \"--list\": a quiet run prints no listing"),
      mistake("--quiet with --list", {"--list", "--quiet", "good.hy"},
              "\"--quiet\" with \"--list\": a quiet run prints no listing"),
      mistake("-c at the end", {"-c"},
              "\"-c\" needs the name of the image to compare with"),
      mistake("--compare at the end", {"--compare"},
              "\"--compare\" needs the name of the image to compare with"),
      mistake("--compare= with no name", {"--compare=", "good.hy"},
              "\"--compare\" with an empty name: no file has it"),
      mistake("-c twice", {"-c", "img.fls", "-cother.fls", "good.hy"},
              "\"-c\" given twice: one image at a time"),
      mistake("-c with two record files",
              {"-c", "img.fls", "good.hy", "bad.hy"},
              "\"-c\" compares the data of one record file, not of 2"),
      mistake("-c and the record file both standard input", {"-c", "-", "-"},
              "\"-\" named twice: standard input is read once"),
      mistake("--flash-image at the end", {"--flash-image"},
              "\"--flash-image\" needs the name of the image to write"),
      mistake("--flash-image= with no name", {"--flash-image=", "good.hy"},
              "\"--flash-image\" with an empty name: no file has it"),
      mistake("-f with -c, which writes nothing",
              {"-f", "-c", "img.fls", "good.hy"},
              "\"-f\" goes with \"-o\" or \"--flash-image\": it lets the "
              "image replace a file"),
      mistake("--flash-image with two record files",
              {"--flash-image", "f.fls", "good.hy", "bad.hy"},
              "\"--flash-image\" writes the image of one record file, not of "
              "2"),
      mistake("--flash-image twice",
              {"--flash-image", "f.fls", "--flash-image=g.fls", "good.hy"},
              "\"--flash-image\" given twice: one image at a time"),
      mistake("--fill at the end", {"--flash-image", "f.fls", "--fill"},
              "\"--fill\" needs a byte: two hexadecimal digits, such as FF"),
      mistake("--fill of one digit",
              {"--flash-image", "f.fls", "--fill", "0", "good.hy"},
              "\"--fill\" takes two hexadecimal digits, such as FF, not "
              "\"0\""),
      mistake("--fill of three digits",
              {"--flash-image", "f.fls", "--fill=100", "good.hy"},
              "\"--fill\" takes two hexadecimal digits, such as FF, not "
              "\"100\""),
      mistake("--fill that is no number",
              {"--flash-image", "f.fls", "--fill", "0x", "good.hy"},
              "\"--fill\" takes two hexadecimal digits, such as FF, not "
              "\"0x\""),
      mistake(
          "--fill twice",
          {"--flash-image", "f.fls", "--fill", "00", "--fill=11", "good.hy"},
          "\"--fill\" given twice: one byte at a time"),
      mistake("--fill without --flash-image", {"--fill", "00", "good.hy"},
              "\"--fill\" goes with \"--flash-image\": it fills the gaps of "
              "that image"),
      mistake("-o with -c", {"-o", "f.fls", "-c", "img.fls", "good.hy"},
              "\"-c\" with \"-o\": one of -o, -c and --flash-image at a time"),
      mistake("--flash-image with --output",
              {"--flash-image", "f.fls", "--output=g.fls", "good.hy"},
              "\"--flash-image\" with \"--output\": one of -o, -c and "
              "--flash-image at a time"),
      mistake("--compare with --flash-image",
              {"--compare", "img.fls", "--flash-image", "f.fls", "good.hy"},
              "\"--flash-image\" with \"--compare\": one of -o, -c and "
              "--flash-image at a time"),
      mistake("--at at the end", {"--at"},
              "\"--at\" needs an address: hexadecimal digits, such as 270000"),
      mistake("--at twice", {"--at", "270000", "--at=270000", "good.hy"},
              "\"--at\" given twice: one address at a time"),
      // In the words of varnel's reason for the same start address.
      mistake("--at with a prefix", {"--at", "0x270000", "good.hy"},
              "\"--at\": \"0x270000\": \"x\" is not a hexadecimal digit: give "
              "the address as 270000"),
      mistake("--at with a letter past F", {"--at=27G000", "good.hy"},
              "\"--at\": \"27G000\": \"G\" is not a hexadecimal digit"),
      mistake("--within at the end", {"--within"},
              "\"--within\" needs a window of addresses: START-END, such as "
              "270000-56FFFF"),
      mistake("--within twice",
              {"--within", "0-FFFFFF", "--within=0-FFFFFF", "good.hy"},
              "\"--within\" given twice: one window at a time"),
      mistake("--within the other way round",
              {"--within", "56FFFF-270000", "good.hy"},
              "\"--within\": \"56FFFF-270000\" ends before it starts"),
      mistake("--within ending a byte before it starts",
              {"--within", "270001-270000", "good.hy"},
              "\"--within\": \"270001-270000\" ends before it starts"),
  };
  // The shared start of every malformed-window message. Each case appends its own window in
  // quotes.
  const std::string takes =
      "\"--within\" takes START-END, two hexadecimal addresses up to FFFFFF, "
      "such as 270000-56FFFF, not ";
  // Each window breaks the START-END form in one way. In order: no dash, no end, no start, an end
  // past FFFFFF, a 0x prefix, spaces around the dash, a trailing dash, and a start of seven
  // digits.
  for (const std::string window :
       {"270000", "270000-", "-56FFFF", "270000-1000000", "0x270000-56FFFF",
        "270000 - 56FFFF", "270000-56FFFF-", "2700001-56FFFF"}) {
    // For "270000-", the expected problem is takes followed by "\"270000-\"", after the usual
    // "varnel-check: " prefix.
    cases.push_back(mistake("--within " + window,
                            {"--within", window, "good.hy"},
                            takes + "\"" + window + "\""));
  }
  // --all-faults takes no value, so with "=yes" the whole argument is reported as an unknown
  // option.
  cases.push_back(mistake("--all-faults=yes", {"--all-faults=yes", "good.hy"},
                          "unknown option \"--all-faults=yes\""));
  // -q cannot be bundled with another short option. "-qo" is rejected as a whole, not read as -q
  // followed by -o.
  cases.push_back(mistake("-q stuck to another", {"-qo", "good.hy"},
                          "unknown option \"-qo\""));
  // Nothing is written: the cases share one folder.
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         // Two blocks at 270000 give good.hy. In the document's header, both
                         // records fit within the --within and --at values used above.
                         test::make_records("270000", 2, "good.hy", dir);
                         // The image that make_records leaves becomes img.fls, the file the -c
                         // cases name.
                         fs::rename(dir / "in.fls", dir / "img.fls");
                         // bad.hy starts as a byte-for-byte copy of good.hy.
                         Bytes bad = test::read_file(dir / "good.hy");
                         // Flipping the lowest bit of the file's final byte changes the last data
                         // byte of the second record, as the test's heading says.
                         bad.back() ^= 0x01;
                         // bad.hy only needs to exist: the cases that name it fail on their
                         // options before any record file is read.
                         test::write_file(dir / "bad.hy", bad);
                         // other.fls holds three numbered blocks, so it is longer than img.fls's
                         // two. It is named only in the -c twice case, which must fail before it
                         // is opened.
                         test::write_file(dir / "other.fls",
                                          test::numbered_image(3));
                       },
                   .one_folder = true},
                  cases);
}

}  // namespace
}  // namespace varnel
