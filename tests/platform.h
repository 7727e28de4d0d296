// What the tests stage differently on each system, behind one set of
// helpers: one body for POSIX systems (platform_posix.cpp, with what only
// Linux has in platform_linux.cpp) and one for Windows
// (platform_windows.cpp), chosen by CMake. A test body is the same on every
// system: what one cannot stage, it skips with the reason, and a helper of
// the other system, never reached then, throws.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace varnel::test {

// The null device, by the name the programs are given.
std::string null_device();

// Signals by what they do, for signals only POSIX systems have (SIGHUP,
// SIGPIPE, SIGCONT) and the one only Windows has (Ctrl-Break); on the other
// system, a number no run ends by. SIGINT and SIGTERM are everywhere.
extern const int kHangUp;
extern const int kBrokenPipe;
extern const int kContinue;
extern const int kCtrlBreak;

// An interruption this system can deliver to the programs, and its name.
struct Interruption {
  int signal;
  std::string name;
};

// Every one: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, and Ctrl-Break
// where it can be generated. A console cannot be closed on a test's behalf.
std::vector<Interruption> interruptions();

// Why Ctrl-Break cannot be sent to the programs here, or nothing where it
// can (Windows, but not Wine 8).
std::optional<std::string> no_ctrl_break();

// Whether the run ended as one interrupted by `signal` does: by the signal,
// or on Windows with the console's status for Ctrl-C.
bool ended_by_interruption(const RunResult& run, int signal);

// Whether the run ended as a filter does when the reader of its output is
// gone: by SIGPIPE, or on Windows, which has no such signal, with status 2.
bool ended_by_closed_pipe(const RunResult& run);

// Ways to prepare the child of run_program, on POSIX systems only.
// `signal` ignored, as `trap '' PIPE` or nohup leave it.
std::function<void()> ignoring(int signal);
// The address space limited to `bytes`, as `ulimit -v` limits it.
std::function<void()> address_space_of(std::uint64_t bytes);
// Standard output or standard error made `fd`, a descriptor of the test.
std::function<void()> output_to(int fd);
std::function<void()> errors_to(int fd);

// Runs `program` through the shell (POSIX only), its standard streams as
// `script` sets them up ("exec \"$@\" 3<> d"): `$@` is the program and
// `args`, as binary_words gives them.
RunResult run_in_shell(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& script,
                       const std::filesystem::path& cwd,
                       const std::function<void()>& in_child = {});

// The superuser, for whom file permissions do not apply.
bool is_superuser();

// A user, and the words that run a command as that user: setpriv's, or
// none for the one the tests run as.
struct User {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<std::string> words;
};

// Why nobody cannot be staged here (only the superuser can become another
// user, through setpriv), or nothing where it can.
std::optional<std::string> no_nobody();
// nobody, whom the superuser becomes through setpriv.
User nobody();
// A user to whom permissions apply: the one the tests run as, or nobody for
// the superuser; why there is none, or nothing.
std::optional<std::string> no_unprivileged_user();
User unprivileged_user();
// A group that nobody is not in (adm); why there is none, or nothing.
std::optional<std::string> no_other_group();
unsigned other_group();

// Runs `words`, a command and its arguments, as `user` in `cwd`.
RunResult run_as(const User& user, const std::vector<std::string>& words,
                 const std::filesystem::path& cwd);

// Runs this build's `program` with `args` in `dir` as `user`: the program
// itself for the user the tests run as, for another a copy in `dir` that
// every user may run (skip first where none can: no_programs_in).
RunResult run_program_as(const User& user, const std::string& program,
                         const std::vector<std::string>& args,
                         const ScratchDir& dir);

// What a file's status says: its identity, owner, mode (the permission
// bits, set-ID bits and all) and the times it was changed, in nanoseconds.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
};

FileStatus status_of(const std::filesystem::path& path);

// The mode of `path` in octal, as ls and chmod give it ("0644").
std::string mode_of(const std::filesystem::path& path);

// Sets the mode of `path`, set-ID bits and all; false when it cannot.
bool set_mode(const std::filesystem::path& path, unsigned mode);

// Gives `path` to `uid` and `gid`; a link itself with `the_link`. False
// when it cannot.
bool give_to(const std::filesystem::path& path, unsigned uid, unsigned gid,
             bool the_link = false);

// Makes a folder that every user may write to and only owners delete
// from, as /tmp is; false when it cannot.
bool make_shared_folder(const std::filesystem::path& path);

// Makes a FIFO at `path`, that any user may read and write with `shared`;
// false when it cannot.
bool make_fifo(const std::filesystem::path& path, bool shared = false);

// A descriptor the test holds, closed with it; -1 where the open failed.
struct Descriptor;

// Closes it before the test is done with it.
void close_now(Descriptor& file);

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close_now(*this);
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
};

// How a file is opened: `write_at_once` does not wait for a FIFO's reader;
// `path_only` holds the file found by its name, whatever that name holds
// later (Linux).
enum class Access { read, write, write_at_once, read_write, path_only };

// Opens `path` (waiting, for a FIFO, until its other end is opened). A
// descriptor that stays with the test: no program started gets it.
Descriptor open_file(const std::filesystem::path& path, Access access);

// Reads what comes into `into`, up to its size; 0 at the end or on a
// failure.
std::size_t read_some(const Descriptor& file, std::uint8_t* into,
                      std::size_t size);
// Reads to the end (or the failure): all that comes.
Bytes read_all(const Descriptor& file);
// Writes all of `bytes`; false when it cannot.
bool write_all(const Descriptor& file, const std::uint8_t* bytes,
               std::size_t size);

// A pipe: its reading end and its writing end, neither passed on to a
// program started, but through output_to or errors_to. With a pipe's buffer
// of `buffer` bytes where not 0 (Linux).
struct Pipe {
  Descriptor read;
  Descriptor write;
};
Pipe make_pipe(std::size_t buffer = 0);

// A pseudo-terminal: the test's side and the program's (POSIX).
struct Terminal {
  Descriptor ours;
  Descriptor theirs;
};
Terminal make_terminal();

// The name by which a program of this process is reached through one of
// its descriptors (/proc/PID/fd/N).
std::string name_of_descriptor(const Descriptor& file);

// Stops the started program (SIGSTOP) and waits until it is stopped.
void stop_and_wait(StartedProgram& program);

// A pipe that a program opens by its name and this test reads: a FIFO in
// `dir` named `name`, or on Windows a named pipe that this process serves.
// Either holds far less than a batch of the programs.
struct PipeServer;
std::shared_ptr<PipeServer> serve_pipe(const ScratchDir& dir,
                                       const std::string& name);
// The name that the program is given; empty where no pipe could be made.
std::string pipe_name(const PipeServer& pipe);
// Waits until the program has the pipe open and has written to it.
bool data_comes(PipeServer& pipe);
// Reads up to `size` bytes; 0 at the end.
std::size_t read_some(PipeServer& pipe, std::uint8_t* into, std::size_t size);

// Linux: a loop device over `file`, a block device whose bytes are the
// file's; detached at the end. Its path is empty, and `why_not` says why,
// where none could be had.
struct LoopDevice {
  std::string path;
  std::string why_not;
  explicit LoopDevice(const std::filesystem::path& file);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
};

// Linux: an overlay mount in `dir` (merged/, over lower/, with upper/ and
// work/), unmounted at the end. Its merged folder is empty, and `why_not`
// says why, where none could be had.
struct OverlayMount {
  std::filesystem::path merged;
  std::string why_not;
  explicit OverlayMount(const ScratchDir& dir);
  ~OverlayMount();
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;
};

// Linux: `file` mounted over `over` (a bind mount); why it cannot be, or
// nothing. And the mount taken away again: false when it cannot be.
std::optional<std::string> bind_mount(const std::filesystem::path& file,
                                      const std::filesystem::path& over);
bool unmount(const std::filesystem::path& over);

// Another node at `node` for the block device at `device`: the same
// device number; false when it cannot be made.
bool make_node_for(const std::string& device,
                   const std::filesystem::path& node);

// Linux: watches `path` for being opened to write, modified, or only read
// and closed, from now on (inotify).
struct WriteWatch;
std::shared_ptr<WriteWatch> watch_writes(const std::filesystem::path& path);
// What the watch has seen so far.
struct WatchedEvents {
  bool closed_unwritten = false;
  bool written = false;  // opened to write and closed, or modified
};
WatchedEvents events_of(WriteWatch& watch);

// Linux: an extended attribute of `path`; "" when it has none. Setting one
// returns false where the file system holds none.
std::string attribute_of(const std::filesystem::path& path,
                         const std::string& name);
bool set_attribute(const std::filesystem::path& path, const std::string& name,
                   const std::string& value);

// Linux: whether the program is blocked opening a FIFO whose other end
// nobody has opened yet.
bool blocked_opening_fifo(const StartedProgram& program);

// Linux: whether the program holds open, in `dir`, a file without a name
// (O_TMPFILE) that holds data.
bool holds_unnamed_file_with_data(const StartedProgram& program,
                                  const std::filesystem::path& dir);

// Whether a file without a name (O_TMPFILE) can be made in `folder`.
bool makes_unnamed_files_in(const std::filesystem::path& folder);

// Whether the file system of `dir` is mounted noexec, or nodev (POSIX).
bool mounted_noexec(const std::filesystem::path& dir);
bool mounted_nodev(const std::filesystem::path& dir);

// Windows' file attributes, and what a test sets of them.
extern const unsigned kReadOnly;
extern const unsigned kHidden;
extern const unsigned kSystem;
extern const unsigned kArchive;
extern const unsigned kNormal;
unsigned windows_attributes(const std::filesystem::path& path);
bool set_windows_attributes(const std::filesystem::path& path,
                            unsigned attributes);

// Windows: a symbolic link at `link` to `target`; why none can be made
// here, or nothing.
std::optional<std::string> make_windows_link(
    const std::filesystem::path& link, const std::filesystem::path& target);

// Windows: the DACL of `path` in the security descriptor language, or ""
// where it cannot be read; and a protected one, all to this user and
// reading to everyone, given to it.
std::string dacl_of(const std::filesystem::path& path);
bool set_private_dacl(const std::filesystem::path& path);

// Windows: `path` held open by this process without letting it be deleted,
// until the holder is gone.
struct HeldOpen;
std::shared_ptr<HeldOpen> hold_open(const std::filesystem::path& path);

// Writes `bytes` to a new file at `path`, none being there; false where a
// file already is.
bool make_new_file(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace varnel::test
