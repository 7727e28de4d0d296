// Runs of the real programs with the fault sweep's LD_PRELOAD library
// loaded, as the races and the unusual systems stage them: the file
// operations of a run left alone, a command run through the shell just
// before a chosen one, the roads a new file takes, and the two commands
// whose outputs are raced, with their inputs and messages.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform.h"
#include "tests/test_support.h"

namespace varnel::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A file operation of a run, and the path it was on.
struct Operation {
  std::string op;
  std::string path;
};

// The roads a new file takes: without a name where the file system makes
// one, named from the start where it does not (vfat, NFS), and named where
// the file system cannot exchange two names either (vfat before Linux 6.0).
struct Road {
  std::string why;
  Environment environment;
};
const std::vector<Road>& roads();

// Why the library cannot be loaded here (Windows has no LD_PRELOAD, and the
// sanitizers' own interceptors must come first), or nothing.
std::optional<std::string> no_library();

// Runs `program` with the library loaded and `extra` in its environment.
RunResult run_with_library(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::filesystem::path& folder,
                           const Environment& extra);

// The file operations of an undisturbed run, in order, from its log in
// `dir`.
std::vector<Operation> operations_of(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ScratchDir& dir,
                                     const std::filesystem::path& folder,
                                     const Environment& road);

// The operations a log of the library names, after its counts.
std::vector<Operation> operations_in(const std::filesystem::path& log);

// The place (from 1) of the first of `operations` that `which` picks after
// the `after`th; 0 when none does.
long place_of(const std::vector<Operation>& operations,
              const std::function<bool(const Operation&)>& which,
              long after = 0);

// Whether `path` is a temporary file of an output: one named
// "NAME.partial-..." or one without a name.
bool is_temporary(const std::string& path);

// Just after the new file is sent to the disk: all that is left is to give
// it its name.
long naming_place(const std::vector<Operation>& operations);

// Runs `program` as run_with_library does, with `command` run through the
// shell just before its `at`th file operation.
RunResult run_racing(const std::string& program,
                     const std::vector<std::string>& args,
                     const std::filesystem::path& folder,
                     const Environment& road, long at,
                     const std::string& command);

// The words with which a shell command of the library runs as nobody
// ("setpriv ... "); see no_nobody.
std::string as_nobody_in_shell();

// Reads, on a thread of its own, what the FIFO held as `fifo` (by its path
// alone: whatever its name holds since) gets from its next writer, to the
// end.
struct FifoReader {
  Bytes got;
  std::atomic<bool> done{false};
  std::thread thread;
};
void start_reading(FifoReader& reader, const Descriptor& fifo);
// Ends the reading: a writer that never came is stood in for.
void finish_reading(FifoReader& reader, const Descriptor& fifo);

// Runs `words` (a program of the system's) in `dir`; its status, or -1.
int run_tool(const std::vector<std::string>& words,
             const std::filesystem::path& dir);

// A block of 0x01 at address 0, and its record.
extern const Bytes kImage;
extern const Bytes kRecords;
// What a user means to keep: a dump.
extern const Bytes kDump;

// The commands, each with the output it writes and what it says about it.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string output;
  Bytes old_bytes;  // what it may replace
  Bytes made;       // what it makes
  std::string written;
  std::string not_written;  // on standard output, or error for varnel-check
};
std::vector<Command> commands();

// The inputs of both commands in `dir`: in.fls, rec.hy and a dump.
void make_inputs(const ScratchDir& dir);

// What each command says and leaves when a file takes the output's name
// before the new file is named there: the run ends with the write message,
// the file that came is left alone, and nothing else is left.
void expect_left_alone(const RunResult& run, const Command& command,
                       const ScratchDir& dir);

}  // namespace varnel::test

// Skips the current test where the library cannot be loaded.
#define VARNEL_SKIP_WITHOUT_LIBRARY() \
  VARNEL_SKIP_IF(::varnel::test::no_library())
