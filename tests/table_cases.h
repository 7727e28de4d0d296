// A table of runs of the real programs and the one runner that checks them
// all alike: for each case, in a folder made for it, the program with its
// arguments, then everything a user sees: the exit status, standard output
// and standard error byte for byte, and the files left, each of them, with
// its bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace varnel::test {

// What a folder holds: each file (links not followed, folders walked) by
// its path from the folder, "sub/x.hy", and its bytes.
using Files = std::map<std::string, Bytes>;

Files files_in(const std::filesystem::path& dir);

enum class Program { varnel, varnel_check };
inline constexpr Program kVarnel = Program::varnel;
inline constexpr Program kCheck = Program::varnel_check;

// The binary of this build that runs as `program`.
std::string binary_of(Program program);

// varnel's banner, then `message`: its standard output, as text.
std::string varnel_says(const std::string& message);

// One run: why the case is there, the program and its arguments, and what
// the run must give: its status, standard output and standard error (as
// text: each "\n" a line end of the console), and the files it makes or
// changes, with their bytes; every other file stays as it was. `given` are
// files the case puts in the folder before the run; `shell`, where not
// empty, how a shell sets up the program's streams ("exec \"$@\" 3<> d",
// POSIX only).
struct Case {
  std::string why;
  Program program = kCheck;
  std::vector<std::string> args;
  int status = 0;
  std::string out;
  std::string err;
  Files written = {};
  Files given = {};
  std::string shell = {};
};

// How the cases of a table run: `setup` makes the folder each starts from
// (one for them all with `one_folder`, else one for each; or the test's own
// `folder`, as it is, for them all); `run` runs a case (run_program, or
// run_in_shell with the case's `shell`, by default); `also` checks what else
// goes with every case.
struct Table {
  std::function<void(const ScratchDir&)> setup = {};
  std::function<RunResult(const Case&, const ScratchDir&)> run = {};
  std::function<void(const Case&, const ScratchDir&)> also = {};
  bool one_folder = false;
  bool binary_out = false;  // standard output is an image, not text
  const ScratchDir* folder = nullptr;
};

// varnel refusing the destination, the last of `args`: the message that it
// cannot be created, status 0, and every file as it was.
Case varnel_refuses(const std::string& why,
                    const std::vector<std::string>& args);

// varnel-check refusing to write the image of rec.hy at `image` with -o,
// for `reason`: status 2, the line that says so, and every file as it was.
Case check_refuses(const std::string& why, const std::string& image,
                   const std::string& reason);

// Runs every case of `cases` as `table` says, and checks it.
void run_table(const Table& table, const std::vector<Case>& cases);

// Checks that `dir` holds `expected` and nothing else, naming each file
// that differs.
void expect_files(const std::filesystem::path& dir, const Files& expected);

}  // namespace varnel::test
