// What another process does between the moment a program looks at its
// destination and the moment it acts on it: a file put at the name, the
// destination swapped, a folder link turned elsewhere, a FIFO swapped for a
// link to a private file, a file at the temporary name. Each is staged at
// that very moment through the fault sweep's LD_PRELOAD library, which runs
// a command just before a chosen file operation of the real program: no test
// waits for a window to come by chance. Where another user does it, the
// command runs as nobody. (Under Wine, a dump that takes the name while
// varnel writes, each step checked to have come first.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/library_runs.h"
#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Command;
using test::commands;
using test::Environment;
using test::expect_left_alone;
using test::is_temporary;
using test::kDump;
using test::kImage;
using test::kRecords;
using test::make_inputs;
using test::naming_place;
using test::Operation;
using test::operations_of;
using test::place_of;
using test::Road;
using test::roads;
using test::run_racing;
using test::run_tool;
using test::run_with_library;

const std::string kBanner = "Quenlo to Halvory Converter 0.9a by Orvek\n\n";

// A file put at a name where nothing was, once the new file is whole: it
// stays, and the run says it could not write.
TEST(Race, FileThatAppearsIsLeftAlone) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : roads()) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      make_inputs(dir);
      const long at = naming_place(operations_of(
          command.program, command.args, dir, dir.path, road.environment));
      ASSERT_GT(at, 0) << "the new file was never synced";
      fs::remove(dir / command.output);
      const test::RunResult run =
          run_racing(command.program, command.args, dir.path, road.environment,
                     at, "cp dump " + command.output);
      expect_left_alone(run, command, dir);
    }
  }
}

// An old file that another takes the place of during the run (`mv dump
// out.hy`): the newcomer stays. Where the file system exchanges names, the
// exchange finds it and gives it its name back; elsewhere the name is
// compared just before the rename.
TEST(Race, DestinationSwappedDuringTheRun) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : roads()) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      make_inputs(dir);
      test::write_file(dir / command.output, command.old_bytes);
      const long at = naming_place(operations_of(
          command.program, command.args, dir, dir.path, road.environment));
      ASSERT_GT(at, 0) << "the new file was never synced";
      test::write_file(dir / command.output, command.old_bytes);
      const test::RunResult run = run_racing(
          command.program, command.args, dir.path, road.environment, at,
          "cp dump dump.again && mv dump.again " + command.output);
      expect_left_alone(run, command, dir);
    }
  }
}

// The output named through a link to a folder (cur/out.hy, cur -> a), and
// the link turned to another folder during the run (ln -sfn b cur): the new
// file goes where the name led when it was looked up, and the other folder's
// file stays.
TEST(Race, FolderLinkTurnedDuringTheRun) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : roads()) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      make_inputs(dir);
      fs::create_directory(dir / "a");
      fs::create_directory(dir / "b");
      test::write_file(dir / "b" / command.output, kDump);
      std::vector<std::string> args = command.args;
      std::replace(args.begin(), args.end(), command.output,
                   "cur/" + command.output);
      fs::create_directory_symlink("a", dir / "cur");
      const long at = naming_place(operations_of(command.program, args, dir,
                                                 dir.path, road.environment));
      ASSERT_GT(at, 0) << "the new file was never synced";
      fs::remove(dir / "a" / command.output);
      const test::RunResult run =
          run_racing(command.program, args, dir.path, road.environment, at,
                     "ln -sfn b cur");
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_TRUE(test::read_file(dir / "a" / command.output) == command.made);
      EXPECT_TRUE(test::read_file(dir / "b" / command.output) == kDump)
          << "the other folder's file was written over";
      EXPECT_EQ(test::names_in(dir / "a"),
                std::vector<std::string>{command.output});
      EXPECT_EQ(test::names_in(dir / "b"),
                std::vector<std::string>{command.output});
    }
  }
}

// A FIFO at the name, swapped during the run, just before it is opened to be
// written, for a link to a private file of root's, by nobody in a folder of
// nobody's: root's run writes the FIFO it found, through what it holds of
// it, and the file stays as it was.
TEST(Race, FifoSwappedForALinkToAPrivateFile) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  VARNEL_SKIP_IF(test::no_nobody());
  const std::string nobody = test::as_nobody_in_shell();
  const test::ScratchDir dir;
  make_inputs(dir);
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', '\n'};
  test::write_file(dir / "secret", secret);
  ASSERT_TRUE(test::set_mode(dir / "secret", 0600));
  fs::create_directory(dir / "theirs");
  const test::User user = test::nobody();
  ASSERT_TRUE(test::give_to(dir / "theirs", user.uid, user.gid));
  ASSERT_TRUE(test::make_fifo(dir / "theirs/out.hy", true));
  fs::create_symlink("../secret", dir / "theirs/evil");
  ASSERT_TRUE(test::give_to(dir / "theirs/evil", user.uid, user.gid, true));
  const std::vector<std::string> args = {"0", "in.fls", "theirs/out.hy"};
  // The FIFO, held from the start: whatever the name holds later, this is
  // the FIFO varnel found.
  const test::Descriptor fifo =
      test::open_file(dir / "theirs/out.hy", test::Access::path_only);
  ASSERT_GE(fifo.fd, 0);
  test::FifoReader clean;
  test::start_reading(clean, fifo);
  const std::vector<Operation> operations =
      operations_of(VARNEL_BINARY, args, dir, dir.path, {});
  test::finish_reading(clean, fifo);
  ASSERT_TRUE(clean.got == kRecords);
  // The last look at the name before the first write.
  const long written = place_of(operations, [](const Operation& each) {
    return each.op == "write" || each.op == "fwrite";
  });
  long opened = 0;
  for (long at = 1; at < written; ++at) {
    const Operation& each = operations[static_cast<std::size_t>(at - 1)];
    if ((each.op == "open" || each.op == "fopen") &&
        each.path == "theirs/out.hy") {
      opened = at;
    }
  }
  ASSERT_GT(opened, 0);
  test::FifoReader racing;
  test::start_reading(racing, fifo);
  const test::RunResult run =
      run_racing(VARNEL_BINARY, args, dir.path, {}, opened,
                 nobody + "mv -T theirs/evil theirs/out.hy");
  test::finish_reading(racing, fifo);
  EXPECT_TRUE(racing.got == kRecords) << "the records did not go through it";
  EXPECT_EQ(run.out, kBanner + "Output written to \"theirs/out.hy\".\n\n");
  EXPECT_EQ(test::read_file(dir / "secret"), secret)
      << "root's private file was written";
  EXPECT_TRUE(fs::is_symlink(dir / "theirs/out.hy"));
}

// A record file at the name, swapped for a FIFO that nobody writes to after
// it was looked at: never read, the run refused at once, and the FIFO left.
TEST(Race, FifoSwappedInIsNeverRead) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  const test::ScratchDir dir;
  make_inputs(dir);
  test::write_file(dir / "out.hy", test::zero_record_file());
  const std::vector<std::string> args = {"0", "in.fls", "out.hy"};
  const std::vector<Operation> operations =
      operations_of(VARNEL_BINARY, args, dir, dir.path, {});
  // The second look: the first finds what is there, the second opens it to
  // read its first bytes.
  const long first = place_of(operations, [](const Operation& each) {
    return each.op == "open" && each.path == "out.hy";
  });
  const long second = place_of(
      operations,
      [](const Operation& each) {
        return each.op == "open" && each.path == "out.hy";
      },
      first);
  ASSERT_GT(second, 0);
  test::write_file(dir / "out.hy", test::zero_record_file());
  Environment extra = {{"LD_PRELOAD", test::preload_path(FAIL_NTH_IO)},
                       {"VARNEL_RACE_AT", std::to_string(second)},
                       {"VARNEL_RACE_COMMAND", "rm out.hy && mkfifo out.hy"}};
  const auto child = test::start_program(VARNEL_BINARY, args, dir.path,
                                         test::with_environment(extra));
  const test::RunResult run = test::wait_for(*child, std::chrono::seconds(30));
  EXPECT_FALSE(run.timed_out) << "it waited on the FIFO";
  EXPECT_EQ(run.out,
            kBanner + "Cannot create destination file \"out.hy\".\n\n");
  EXPECT_TRUE(fs::is_fifo(dir / "out.hy"));
}

// The file read to judge the destination is the one looked at: another
// record file put in its place in between is refused at once, before
// anything is made, not converted for and then found out.
TEST(Race, FileReadIsTheFileLookedAt) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.program);
    const test::ScratchDir dir;
    make_inputs(dir);
    test::write_file(dir / command.output, command.old_bytes);
    const std::vector<Operation> operations =
        operations_of(command.program, command.args, dir, dir.path, {});
    const auto looks_at = [&command](const Operation& each) {
      return each.op == "open" && each.path == command.output;
    };
    const long second =
        place_of(operations, looks_at, place_of(operations, looks_at));
    ASSERT_GT(second, 0);
    test::write_file(dir / command.output, command.old_bytes);
    test::write_file(dir / "other", command.old_bytes);
    const test::RunResult run =
        run_racing(command.program, command.args, dir.path, {}, second,
                   "mv other " + command.output);
    if (command.program == VARNEL_BINARY) {
      EXPECT_EQ(run.out,
                kBanner + "Cannot create destination file \"out.hy\".\n\n");
    } else {
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(run.err,
                "varnel-check: cannot create \"out.fls\": Resource "
                "temporarily unavailable\n");
    }
    EXPECT_TRUE(test::read_file(dir / command.output) == command.old_bytes);
    EXPECT_EQ(
        test::names_in(dir.path),
        (std::vector<std::string>{"dump", "in.fls", command.output, "rec.hy"}));
  }
}

// What another process puts at a name in the tests below: a file of its
// own, which no run may remove.
const Bytes kTheirs(100, 'Q');

// The names in `dir` of the files that hold `bytes`.
std::vector<std::string> holding(const test::ScratchDir& dir,
                                 const Bytes& bytes) {
  std::vector<std::string> found;
  for (const auto& [name, held] : test::contents_of(dir)) {
    if (held == bytes) {
      found.push_back(name);
    }
  }
  return found;
}

// How each run below starts: the inputs, another's file (theirs.bin) to put
// in places, and the old file where there is one; nothing else.
void start_over(const test::ScratchDir& dir, const Command& command,
                bool existing) {
  for (const std::string& name : test::names_in(dir.path)) {
    fs::remove(dir / name);
  }
  make_inputs(dir);
  test::write_file(dir / "theirs.bin", kTheirs);
  if (existing) {
    test::write_file(dir / command.output, command.old_bytes);
  }
}

// The file operations of `command` from a fresh start (start_over), with
// the library's `environment`.
std::vector<Operation> operations_from_start(const test::ScratchDir& dir,
                                             const Command& command,
                                             bool existing,
                                             const Environment& environment) {
  start_over(dir, command, existing);
  return operations_of(command.program, command.args, dir, dir.path,
                       environment);
}

// `command` run from a fresh start, with the library's `environment`.
test::RunResult run_from_start(const test::ScratchDir& dir,
                               const Command& command, bool existing,
                               const Environment& environment) {
  start_over(dir, command, existing);
  return run_with_library(command.program, command.args, dir.path, environment);
}

// A run that wrote nothing says so: varnel on standard output, varnel-check
// by its status.
void expect_not_written(const test::RunResult& run, const Command& command) {
  if (command.program == VARNEL_BINARY) {
    EXPECT_EQ(run.out, command.not_written);
  } else {
    EXPECT_EQ(run.exit_status, 2);
  }
}

// The shell words that do `first` at the first moment raced, and at the
// second put another's file at the temporary name learned at the first
// (kept in "known"), as a process that found it there would.
std::string then_theirs_at_the_temporary_name(const std::string& first,
                                              const Command& command) {
  return "case $VARNEL_RACE_STEP in 1) " + first + "ls -d " + command.output +
         ".partial-* > known;; 2) cp theirs.bin theirs && mv theirs "
         "\"$(cat known)\";; esac";
}

// Environment for run_racing's library with races at each of `at`.
Environment racing_at(const Environment& road, const std::vector<long>& at,
                      const std::string& command) {
  std::string places;
  for (const long each : at) {
    if (!places.empty()) {
      places += ',';
    }
    places += std::to_string(each);
  }
  Environment extra = road;
  extra.insert(extra.end(),
               {{"VARNEL_RACE_AT", places}, {"VARNEL_RACE_COMMAND", command}});
  return extra;
}

bool is_exchange(const Operation& each) { return each.op == "exchange"; }

// The place (from 1) of the step after the last removal of a name in
// `operations`, or of that removal where it is the last step: after it, no
// name is removed, and nothing put anywhere can be lost. 0 where no name is.
long after_last_removal(const std::vector<Operation>& operations) {
  const auto last =
      std::find_if(operations.rbegin(), operations.rend(),
                   [](const Operation& each) { return each.op == "unlinkat"; });
  const auto place = static_cast<long>(operations.rend() - last);
  return place == 0 ? 0
                    : std::min(place + 1, static_cast<long>(operations.size()));
}

// The exchange taken back keeps what it brings out. Another process puts a
// dump at the output's name (P) just before the exchange, which brings it
// out, so the names are exchanged back; just before that, it puts a file of
// its own (Q) there too. P gets its name back, and Q, brought out in the
// exchange back, stays under the temporary name, which the reason says; the
// new file, whose name Q took, is gone.
TEST(Race, FileBroughtOutByTheExchangeBackIsKept) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : {roads()[0], roads()[1]}) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      const long exchange =
          place_of(operations_from_start(dir, command, true, road.environment),
                   is_exchange);
      ASSERT_GT(exchange, 0) << "no exchange of names";
      const std::string race =
          "case $VARNEL_RACE_STEP in 1) cp dump p && mv p " + command.output +
          ";; 2) cp theirs.bin q && mv q " + command.output + ";; esac";
      const long back = place_of(
          operations_from_start(dir, command, true,
                                racing_at(road.environment, {exchange}, race)),
          is_exchange, exchange);
      if (back == 0) {
        GTEST_SKIP() << "this file system cannot exchange two names";
      }
      const test::RunResult run =
          run_from_start(dir, command, true,
                         racing_at(road.environment, {exchange, back}, race));
      expect_not_written(run, command);
      if (command.program != VARNEL_BINARY) {
        EXPECT_EQ(run.err,
                  "varnel-check: error writing \"out.fls\": another process "
                  "put a file there meanwhile: it is left beside under a "
                  "temporary name (*.partial-*)\n");
      }
      EXPECT_TRUE(test::read_file(dir / command.output) == kDump);
      const std::vector<std::string> theirs = holding(dir, kTheirs);
      ASSERT_EQ(theirs.size(), 2U) << "Q was removed";  // and theirs.bin
      EXPECT_TRUE(theirs[0].starts_with(command.output + ".partial-"));
      EXPECT_EQ(test::names_in(dir.path).size(), 6U)
          << "dump, in.fls, the output, Q, rec.hy, theirs.bin";
    }
  }
}

// A file that another process puts at the temporary name, having found it
// there, is never removed, whenever it comes: just before the exchange with
// the old file, or before any step after it up to the last removal of a
// name, and the one after. Where it came before the new
// file took the name, the run fails and the name holds the old file, or
// what the temporary name held by then; else the output is whole.
TEST(Race, FileAtTheTemporaryNameIsNeverRemoved) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : {roads()[0], roads()[1]}) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      const std::vector<Operation> operations =
          operations_from_start(dir, command, true, road.environment);
      const long exchange = place_of(operations, is_exchange);
      ASSERT_GT(exchange, 0) << "no exchange of names";
      const std::string race = then_theirs_at_the_temporary_name("", command);
      ASSERT_GT(after_last_removal(operations), exchange);
      for (long at = exchange; at <= after_last_removal(operations); ++at) {
        const Operation& step = operations[static_cast<std::size_t>(at - 1)];
        SCOPED_TRACE("just before " + step.op + " " + step.path);
        const test::RunResult run =
            run_from_start(dir, command, true,
                           racing_at(road.environment, {exchange, at}, race));
        const std::vector<std::string> theirs = holding(dir, kTheirs);
        EXPECT_EQ(theirs.size(), 2U) << "their file was removed";
        const bool written = command.program == VARNEL_BINARY
                                 ? run.out == command.written
                                 : run.exit_status == 0;
        const Bytes now = test::read_file(dir / command.output);
        if (written) {
          EXPECT_TRUE(now == command.made);
        } else {
          EXPECT_TRUE(now == command.old_bytes || now == kTheirs);
        }
        // Nothing but what another process put there is left beside.
        EXPECT_EQ(test::names_in(dir.path).size(), now == kTheirs ? 6U : 7U);
      }
    }
  }
}

// The same where a run fails and throws its new file away, named from the
// start: a file that took the output's name during the run (the run fails),
// then one at the temporary name, before any step from there on up to the
// last removal of a name, and the one after.
TEST(Race, FileAtTheTemporaryNameOfAFailedRunIsNeverRemoved) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : {roads()[1], roads()[2]}) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      const long naming = naming_place(
          operations_from_start(dir, command, false, road.environment));
      ASSERT_GT(naming, 0) << "the new file was never synced";
      const std::string race = then_theirs_at_the_temporary_name(
          "cp dump " + command.output + " && ", command);
      const std::vector<Operation> failing = operations_from_start(
          dir, command, false, racing_at(road.environment, {naming}, race));
      ASSERT_GT(after_last_removal(failing), naming);
      for (long at = naming; at <= after_last_removal(failing); ++at) {
        const Operation& step = failing[static_cast<std::size_t>(at - 1)];
        SCOPED_TRACE("just before " + step.op + " " + step.path);
        const test::RunResult run =
            run_from_start(dir, command, false,
                           racing_at(road.environment, {naming, at}, race));
        expect_not_written(run, command);
        EXPECT_TRUE(test::read_file(dir / command.output) == kDump);
        EXPECT_EQ(holding(dir, kTheirs).size(), 2U) << "their file was removed";
        EXPECT_EQ(test::names_in(dir.path).size(), 7U)
            << "dump, in.fls, the output, theirs, known, rec.hy, theirs.bin";
      }
    }
  }
}

// The old file, exchanged out, that can be neither removed nor given its
// name back stays beside the new one, under a temporary name, and the
// reason says so: its removal fails (where it is first moved to a name of
// its own, or where it is unlinked there, and then cannot be moved back),
// and the exchange back fails too.
TEST(Race, OldFileThatCanNeitherGoNorComeBackStays) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Road& road : {roads()[0], roads()[1]}) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      const std::vector<Operation> operations =
          operations_from_start(dir, command, true, road.environment);
      const long exchange = place_of(operations, is_exchange);
      ASSERT_GT(exchange, 0) << "no exchange of names";
      const auto on_temporary = [](const std::string& op) {
        return [op](const Operation& each) {
          return each.op == op && is_temporary(each.path);
        };
      };
      const struct {
        std::string why;
        long at;
        int in_a_row;  // the failing step, what puts it back, the exchange
      } failures[] = {
          {"moved aside",
           place_of(operations, on_temporary("renameat2"), exchange), 2},
          {"unlinked", place_of(operations, on_temporary("unlinkat"), exchange),
           3},
      };
      for (const auto& failure : failures) {
        SCOPED_TRACE("the old file not " + failure.why);
        ASSERT_GT(failure.at, exchange);
        Environment extra = road.environment;
        extra.insert(extra.end(),
                     {{"VARNEL_FAIL_AT", std::to_string(failure.at)},
                      {"VARNEL_FAIL_COUNT", std::to_string(failure.in_a_row)}});
        const test::RunResult run = run_from_start(dir, command, true, extra);
        expect_not_written(run, command);
        if (command.program != VARNEL_BINARY) {
          EXPECT_EQ(run.err,
                    "varnel-check: error writing \"out.fls\": the old file "
                    "could not be removed: it is left beside the new one under "
                    "a temporary name (*.partial-*)\n");
        }
        EXPECT_TRUE(test::read_file(dir / command.output) == command.made);
        const std::vector<std::string> old = holding(dir, command.old_bytes);
        ASSERT_EQ(old.size(), 1U) << "the old file was removed";
        EXPECT_TRUE(old[0].starts_with(command.output + ".partial-"));
        EXPECT_EQ(test::names_in(dir.path).size(), 6U);
      }
    }
  }
}

// A temporary file with a name of its own is no more open to others while
// it is written than the file it replaces: a private dump stays private,
// even in the instant before it takes its name, and after a kill.
TEST(Race, TemporaryIsNoMoreOpenThanTheOldFile) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.program);
    const test::ScratchDir dir;
    make_inputs(dir);
    const Environment named = roads()[1].environment;
    test::write_file(dir / command.output, command.old_bytes);
    ASSERT_TRUE(test::set_mode(dir / command.output, 0600));
    const std::vector<Operation> operations =
        operations_of(command.program, command.args, dir, dir.path, named);
    // varnel writes its batches with write, varnel-check its image with
    // writev.
    const long writes = place_of(operations, [](const Operation& each) {
      return (each.op == "write" || each.op == "writev" ||
              each.op == "fwrite") &&
             is_temporary(each.path);
    });
    ASSERT_GT(writes, 0);
    test::write_file(dir / command.output, command.old_bytes);
    const test::RunResult run =
        run_racing(command.program, command.args, dir.path, named, writes,
                   "stat -c %a " + command.output + ".partial-* > mode.txt");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const Bytes mode = test::read_file(dir / "mode.txt");
    EXPECT_EQ(std::string(mode.begin(), mode.end()), "600\n");
  }
}

// A folder whose default ACL gives nobody read and write on every new file
// in it, and an old file that does not admit nobody (0664, of root's
// group): the temporary file, named from the start, grants nobody neither
// while it is written (nobody tries it just before the first write), so
// that nobody could keep no descriptor to write into the output once it is
// named. Only the file whole gets its access.
TEST(Race, TemporaryTakesNothingFromTheFoldersDefaultAcl) {
  VARNEL_SKIP_WITHOUT_LIBRARY();
  VARNEL_SKIP_IF(test::no_nobody());
  const std::string nobody = test::as_nobody_in_shell();
  for (const Road& road : {roads()[1], roads()[2]}) {
    for (const Command& command : commands()) {
      SCOPED_TRACE(road.why + ", " + command.program);
      const test::ScratchDir dir;
      make_inputs(dir);
      if (run_tool({"setfacl", "-d", "-m", "u:nobody:rw", "."}, dir.path) !=
          0) {
        GTEST_SKIP() << "setfacl cannot give a folder a default ACL here (no "
                        "acl package, or a file system without ACLs)";
      }
      const fs::path output = dir / command.output;
      test::write_file(output, command.old_bytes);
      ASSERT_TRUE(test::give_to(output, 0, 0));
      ASSERT_TRUE(test::set_mode(output, 0664));
      const long writes =
          place_of(operations_of(command.program, command.args, dir, dir.path,
                                 road.environment),
                   [](const Operation& each) {
                     return (each.op == "write" || each.op == "writev" ||
                             each.op == "fwrite") &&
                            is_temporary(each.path);
                   });
      ASSERT_GT(writes, 0);
      test::write_file(output, command.old_bytes);
      const test::RunResult run = run_racing(
          command.program, command.args, dir.path, road.environment, writes,
          nobody + "sh -c 'for f in " + command.output +
              ".partial-*; do [ -e \"$f\" ] && echo found; "
              "(: < \"$f\") 2>/dev/null && echo read; "
              "(: >> \"$f\") 2>/dev/null && echo written; done' > tried");
      EXPECT_EQ(run.exit_status, 0) << run.err;
      const Bytes tried = test::read_file(dir / "tried");
      EXPECT_EQ(std::string(tried.begin(), tried.end()), "found\n");
      EXPECT_TRUE(test::read_file(output) == command.made);
      EXPECT_EQ(test::mode_of(output), "0664");
    }
  }
}

// Moves the old record file out.hy away, to moved.hy, where nothing is:
// whether it was moved, and still held the old records, so that it was moved
// before varnel replaced it.
bool moved_away(const test::ScratchDir& dir) {
  std::error_code error;
  fs::rename(dir / "out.hy", dir / "moved.hy", error);
  return !error &&
         test::read_file(dir / "moved.hy") == test::zero_record_file();
}

// Windows: while varnel writes its new file (found out by the temporary
// file it makes beside it), a dump takes the output's name: where nothing
// was, or in place of the old record file, which is moved away first. The
// dump stays, and the run says it could not write. Each step that another
// process takes is made so that the test knows it came before varnel named
// its file (the old file moved away still holds the old records; the dump
// is made only where nothing has the name); where varnel was quicker, the
// run is tried again with a larger image.
TEST(Race, DestinationTakenOnWindows) {
  VARNEL_SKIP_OFF_WINDOWS(
      "staged above through LD_PRELOAD; this is Windows' own way");
  const Bytes dump(16384, 0x5A);
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "in place of the old file" : "where nothing was");
    const test::ScratchDir dir;
    bool staged = false;
    for (std::size_t blocks = 1024; !staged && blocks <= 16384; blocks *= 4) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks");
      for (const char* name : {"out.hy", "moved.hy"}) {
        fs::remove(dir / name);
      }
      if (existing) {
        test::write_file(dir / "out.hy", test::zero_record_file());
      }
      test::write_file(dir / "in.fls", Bytes(blocks * 8192, 0x01));
      const auto child = test::start_program(
          VARNEL_BINARY, {"0", "in.fls", "out.hy"}, dir.path);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool writing = false;
      while (!writing && std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> names = test::names_in(dir.path);
        writing = std::any_of(names.begin(), names.end(),
                              [](const std::string& name) {
                                return name.starts_with("out.hy.partial-");
                              });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      staged = writing && (!existing || moved_away(dir)) &&
               test::make_new_file(dir / "out.hy", dump);
      const test::RunResult run =
          test::wait_for(*child, std::chrono::seconds(120));
      if (staged) {
        EXPECT_EQ(run.out,
                  test::banner_then(
                      "Error writing destination file \"out.hy\".\n\n"));
        EXPECT_TRUE(test::read_file(dir / "out.hy") == dump)
            << "the file that came was written over";
        std::vector<std::string> names = {"in.fls", "out.hy"};
        if (existing) {
          names.insert(names.begin() + 1, "moved.hy");
        }
        EXPECT_EQ(test::names_in(dir.path), names);
      }
    }
    if (!staged) {
      GTEST_SKIP() << "varnel named its file before another could take the "
                      "name, every time";
    }
  }
}

}  // namespace
}  // namespace varnel
