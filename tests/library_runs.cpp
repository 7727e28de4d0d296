/*
 * Runs the real programs with the fault sweep's preloaded library and reads back what it logged.
 * operations_of makes a run with VARNEL_FAIL_AT set to 0 and a log path, operations_in parses that
 * log, and place_of and naming_place find a position in it. run_racing passes such a position as
 * VARNEL_RACE_AT, so that a shell command runs just before that operation. start_reading and
 * finish_reading share one FifoReader: the thread sets done and finish_reading polls it, so
 * start_reading must come first. commands, make_inputs and expect_left_alone describe the two
 * raced commands, their inputs, and what a lost race must leave.
 */
#include "tests/library_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace varnel::test {

namespace fs = std::filesystem;

// Built once, on the first call. The first road adds nothing to the environment, and each later
// one adds one more VARNEL_REFUSE_ variable than the one before it.
const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"a new file without a name", {}},
      {"a new file named from the start", {{"VARNEL_REFUSE_TMPFILE", "1"}}},
      {"no exchange of names",
       {{"VARNEL_REFUSE_TMPFILE", "1"}, {"VARNEL_REFUSE_EXCHANGE", "1"}}},
  };
  return all;
}

std::optional<std::string> no_library() {
  if (on_windows()) {
    return "the fault sweep's library is loaded through LD_PRELOAD, which "
           "Windows lacks";
  }
  if (sanitized_build()) {
    return "the sanitizers' own interceptors must come first; run without "
           "them";
  }
  return std::nullopt;
}

RunResult run_with_library(const std::string& program,
                           const std::vector<std::string>& args,
                           const fs::path& folder, const Environment& extra) {
  // The library's entry comes first, and the caller's extra entries are appended after it.
  Environment variables = {{"LD_PRELOAD", preload_path(FAIL_NTH_IO)}};
  variables.insert(variables.end(), extra.begin(), extra.end());
  return run_program(program, args, folder, with_environment(variables));
}

std::vector<Operation> operations_of(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ScratchDir& dir,
                                     const fs::path& folder,
                                     const Environment& road) {
  const fs::path log = dir / "operations.log";
  Environment extra = road;
  extra.insert(extra.end(),
               {{"VARNEL_FAIL_AT", "0"}, {"VARNEL_SWEEP_LOG", utf8_name(log)}});
  (void)run_with_library(program, args, folder, extra);
  std::vector<Operation> operations = operations_in(log);
  // The log is removed so that it is not left among the files of the scratch folder.
  fs::remove(log);
  return operations;
}

std::vector<Operation> operations_in(const fs::path& log) {
  std::ifstream in(log);
  // The counts before the trace are of no use here.
  for (std::string word; in >> word && word != "trace";) {
  }
  std::vector<Operation> operations;
  // Reads whitespace-separated pairs until a read fails, so a lone trailing word is dropped.
  for (Operation each; in >> each.op >> each.path;) {
    operations.push_back(each);
  }
  return operations;
}

long place_of(const std::vector<Operation>& operations,
              const std::function<bool(const Operation&)>& which, long after) {
  // Starts at index `after`, and the result counts from 1. For example, with after = 3 the search
  // begins at the fourth operation and returns 4 if that one matches. `after` must not exceed the
  // size.
  for (auto each = operations.begin() + after; each != operations.end();
       ++each) {
    if (which(*each)) {
      return static_cast<long>(each - operations.begin()) + 1;
    }
  }
  return 0;
}

bool is_temporary(const std::string& path) {
  return path.find(".partial-") != std::string::npos ||
         path.ends_with("(unnamed)");
}

long naming_place(const std::vector<Operation>& operations) {
  const long synced = place_of(operations, [](const Operation& each) {
    return each.op == "fsync" && is_temporary(each.path);
  });
  // The place just past the fsync of the temporary file. For example, an fsync at place 5 gives 6.
  // The result is 0 when no temporary file is synced.
  return synced == 0 ? 0 : synced + 1;
}

RunResult run_racing(const std::string& program,
                     const std::vector<std::string>& args,
                     const fs::path& folder, const Environment& road, long at,
                     const std::string& command) {
  Environment extra = road;
  extra.insert(extra.end(), {{"VARNEL_RACE_AT", std::to_string(at)},
                             {"VARNEL_RACE_COMMAND", command}});
  return run_with_library(program, args, folder, extra);
}

std::string as_nobody_in_shell() {
  std::string words;
  for (const std::string& word : nobody().words) {
    // Each word is followed by a blank, so the result ends with one and a command can be appended
    // directly.
    words += word + " ";
  }
  return words;
}

void start_reading(FifoReader& reader, const Descriptor& fifo) {
  const std::string name = name_of_descriptor(fifo);
  // The thread holds `reader` by reference, so it must outlive the thread until finish_reading
  // joins it. `name` is copied into the thread. Opening a FIFO for reading waits for a writer.
  reader.thread = running_thread([&reader, name] {
    const Descriptor opened = open_file(name, Access::read);
    if (opened.fd >= 0) {
      reader.got = read_all(opened);
    }
    reader.done = true;
  });
}

void finish_reading(FifoReader& reader, const Descriptor& fifo) {
  const std::string name = name_of_descriptor(fifo);
  // Each pass opens the FIFO for writing, giving a reader still waiting in its open the writer it
  // needs. Passes repeat until the thread has set done, and only then is it joined.
  while (!reader.done) {
    (void)open_file(name, Access::write_at_once);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.thread.join();
}

int run_tool(const std::vector<std::string>& words, const fs::path& dir) {
  // The first word is the program and the rest are its arguments, so `words` must not be empty.
  const RunResult run = run_program(
      words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
      dir);
  return run.exit_status;
}

const Bytes kImage = block_filled(0x01);
const Bytes kRecords = ones_record_file();
const Bytes kDump(16384, 0x5A);

namespace {

const std::string kBanner = "Quenlo to Halvory Converter 0.9a by Orvek\n\n";

}  // namespace

std::vector<Command> commands() {
  return {
      {VARNEL_BINARY,
       {"0", "in.fls", "out.hy"},
       "out.hy",
       zero_record_file(),
       kRecords,
       kBanner + "Output written to \"out.hy\".\n\n",
       kBanner + "Error writing destination file \"out.hy\".\n\n"},
      {VARNEL_CHECK_BINARY,
       {"-q", "--force", "-o", "out.fls", "rec.hy"},
       "out.fls",
       Bytes(100, 'o'),
       kImage,
       "",
       "varnel-check: error writing \"out.fls\": File exists\n"},
  };
}

void make_inputs(const ScratchDir& dir) {
  write_file(dir / "in.fls", kImage);
  write_file(dir / "rec.hy", kRecords);
  write_file(dir / "dump", kDump);
}

void expect_left_alone(const RunResult& run, const Command& command,
                       const ScratchDir& dir) {
  // varnel reports on standard output, while varnel-check reports on standard error with status 2.
  if (command.program == VARNEL_BINARY) {
    EXPECT_EQ(run.out, command.not_written);
  } else {
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, command.not_written);
  }
  EXPECT_TRUE(read_file(dir / command.output) == kDump)
      << "the file that came was written over";
  // Exactly the three inputs and the output's name remain, so no temporary file may be left beside
  // them.
  EXPECT_EQ(
      names_in(dir.path),
      (std::vector<std::string>{"dump", "in.fls", command.output, "rec.hy"}));
}

}  // namespace varnel::test
