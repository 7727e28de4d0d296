// The tests' staging on POSIX systems: signals, users through setpriv,
// file modes and owners, FIFOs, pipes and pseudo-terminals; and the
// helpers of Windows, which no test reaches here.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "tests/platform.h"

namespace varnel::test {

namespace fs = std::filesystem;

namespace {

// Throws for any helper this system lacks; being noreturn, it lets the Windows-only functions
// below end in this call without returning a value.
[[noreturn]] void only_on_windows(const std::string& what) {
  throw std::runtime_error(what + ": only Windows has it");
}

bool has_setpriv() {
  return fs::exists("/usr/bin/setpriv") || fs::exists("/bin/setpriv");
}

}  // namespace

bool on_windows() { return false; }

std::string null_device() { return "/dev/null"; }

std::string console_text(std::string_view text) { return std::string(text); }

// These are signal numbers for the tests; -1 marks a signal this system lacks, as the Windows body
// uses it for SIGHUP, SIGPIPE and SIGCONT.
const int kHangUp = SIGHUP;
const int kBrokenPipe = SIGPIPE;
const int kContinue = SIGCONT;
const int kCtrlBreak = -1;

// Each entry pairs a signal with the name tests report. The Windows body lists Ctrl-Break only
// where it can be generated.
std::vector<Interruption> interruptions() {
  return {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
}

// Always gives a reason, so Ctrl-Break is never staged on a POSIX system.
std::optional<std::string> no_ctrl_break() {
  return "Ctrl-Break is an event of Windows consoles";
}

bool ended_by_interruption(const RunResult& run, int signal) {
  return run.signal == signal;
}

bool ended_by_closed_pipe(const RunResult& run) {
  return run.signal == SIGPIPE;
}

// Each of these returns a step that runs in the child before the program starts, so it changes
// nothing in the test process.
std::function<void()> ignoring(int signal) {
  return [signal] { (void)std::signal(signal, SIG_IGN); };
}

// Soft and hard limits are both set to bytes, so the program cannot raise them again. On failure
// the child leaves through _exit with status 125, which skips the atexit handlers and stream
// flushing copied from the test process.
std::function<void()> address_space_of(std::uint64_t bytes) {
  return [bytes] {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
  };
}

// dup2 points standard output at fd; on failure the child exits with 125, as in address_space_of.
std::function<void()> output_to(int fd) {
  return [fd] {
    if (::dup2(fd, STDOUT_FILENO) < 0) ::_exit(125);
  };
}

std::function<void()> errors_to(int fd) {
  return [fd] {
    if (::dup2(fd, STDERR_FILENO) < 0) ::_exit(125);
  };
}

// /bin/sh -c runs script with "sh" as $0, then the words of program (wrapper and emulator first)
// and args as $1 onward, so the script can run "$@". Program /b/varnel with no wrapper or emulator
// and args {"-x"} gives /bin/sh -c SCRIPT sh /b/varnel -x.
RunResult run_in_shell(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& script, const fs::path& cwd,
                       const std::function<void()>& in_child) {
  // The word after the script becomes $0; without "sh" here, the program's first word would be
  // taken as the shell's name and dropped from "$@".
  std::vector<std::string> words = {"-c", script, "sh"};
  for (const std::string& word : binary_words(program)) {
    words.push_back(word);
  }
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/bin/sh", words, cwd, in_child);
}

bool is_superuser() { return ::geteuid() == 0; }

// Returns the first of three reasons, in order, that a run as nobody cannot be staged, or nothing
// when root, nobody and setpriv are all there.
std::optional<std::string> no_nobody() {
  if (!is_superuser()) {
    return "only the superuser can stage what another user does";
  }
  if (::getpwnam("nobody") == nullptr) {
    return "no user nobody";
  }
  if (!has_setpriv()) {
    return "no setpriv to run a command as nobody";
  }
  return std::nullopt;
}

// setpriv sets nobody's real and effective user and group ids and drops supplementary groups;
// run_as puts these words before the command.
User nobody() {
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) {
    throw std::runtime_error("no user nobody");
  }
  return {user->pw_uid,
          user->pw_gid,
          {"setpriv", "--reuid=" + std::to_string(user->pw_uid),
           "--regid=" + std::to_string(user->pw_gid), "--clear-groups"}};
}

// A user who is not root is already unprivileged and needs nothing, so only root has to find
// nobody and setpriv.
std::optional<std::string> no_unprivileged_user() {
  if (!is_superuser()) {
    return std::nullopt;
  }
  if (::getpwnam("nobody") == nullptr) {
    return "running as root, with no user nobody to drop to";
  }
  if (!has_setpriv()) {
    return "running as root, without setpriv to drop privileges";
  }
  return std::nullopt;
}

// Root drops to nobody. Anyone else runs as themself with empty words, which run_program_as takes
// to mean no setpriv at all.
User unprivileged_user() {
  if (is_superuser()) {
    return nobody();
  }
  return {::geteuid(), ::getegid(), {}};
}

// Checks only nobody's primary group, not its supplementary ones.
std::optional<std::string> no_other_group() {
  const group* adm = ::getgrnam("adm");
  const passwd* user = ::getpwnam("nobody");
  if (adm == nullptr || user == nullptr) {
    return "no user nobody, or no group adm";
  }
  if (user->pw_gid == adm->gr_gid) {
    return "nobody's own group is adm";
  }
  return std::nullopt;
}

unsigned other_group() {
  const group* adm = ::getgrnam("adm");
  if (adm == nullptr) {
    throw std::runtime_error("no group adm");
  }
  return adm->gr_gid;
}

// The user's words come first, and the first of them becomes the program. For nobody plus {"ls"},
// setpriv runs with --reuid, --regid, --clear-groups and then ls.
RunResult run_as(const User& user, const std::vector<std::string>& words,
                 const fs::path& cwd) {
  std::vector<std::string> all = user.words;
  all.insert(all.end(), words.begin(), words.end());
  const std::string program = all.front();
  all.erase(all.begin());
  return run_program(program, all, cwd);
}

// With empty words the program runs directly; otherwise anyones_copy's words follow the user's
// prefix. Either way it runs in the scratch folder.
RunResult run_program_as(const User& user, const std::string& program,
                         const std::vector<std::string>& args,
                         const ScratchDir& dir) {
  if (user.words.empty()) {
    return run_program(program, args, dir.path);
  }
  return run_as(user, anyones_copy(program, args, dir), dir.path);
}

// Throws when stat fails; stat follows symbolic links, so a link reports its target.
FileStatus status_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("cannot stat " + utf8_name(path));
  }
  // The 07777 mask keeps the permissions and the setuid, setgid and sticky bits but drops the file
  // type. Times become nanoseconds: 3 s and 250 ns give 3000000250.
  return {
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      status.st_uid,
      status.st_gid,
      status.st_mode & 07777U,
      status.st_mtim.tv_sec * std::int64_t{1000000000} + status.st_mtim.tv_nsec,
      status.st_ctim.tv_sec * std::int64_t{1000000000} +
          status.st_ctim.tv_nsec};
}

// Four octal digits with leading zeros: 0644 gives "0644" and 01777 gives "1777". The masked mode
// never needs more than four digits, which eight bytes hold along with the terminator.
std::string mode_of(const fs::path& path) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", status_of(path).mode);
  return text;
}

bool set_mode(const fs::path& path, unsigned mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

// the_link picks lchown, which changes a symbolic link itself rather than the file it points to.
bool give_to(const fs::path& path, unsigned uid, unsigned gid, bool the_link) {
  return (the_link ? ::lchown(path.c_str(), uid, gid)
                   : ::chown(path.c_str(), uid, gid)) == 0;
}

// create_directory returns false for a folder that already exists, and then no mode is set. The
// chmod after creation sets 01777, which the umask would otherwise trim.
bool make_shared_folder(const fs::path& path) {
  return fs::create_directory(path) && ::chmod(path.c_str(), 01777) == 0;
}

// A private FIFO keeps 0600 less the umask; only a shared one is widened afterwards.
bool make_fifo(const fs::path& path, bool shared) {
  if (::mkfifo(path.c_str(), shared ? 0666 : 0600) != 0) {
    return false;
  }
  // Whatever the umask.
  return !shared || ::chmod(path.c_str(), 0666) == 0;
}

// close_now leaves fd at -1, so a descriptor already closed early is not closed again here.
Descriptor::~Descriptor() { close_now(*this); }

void close_now(Descriptor& file) {
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
}

// Every mode adds O_CLOEXEC, so programs the tests start do not inherit the descriptor. Nothing is
// created, and a failed open yields a Descriptor holding -1.
Descriptor open_file(const fs::path& path, Access access) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::read:
      flags |= O_RDONLY;
      break;
    case Access::write:
      flags |= O_WRONLY;
      break;
    // With O_NONBLOCK, opening a FIFO for writing fails at once with ENXIO when no reader has it
    // open, instead of waiting for one.
    case Access::write_at_once:
      flags |= O_WRONLY | O_NONBLOCK;
      break;
    case Access::read_write:
      flags |= O_RDWR;
      break;
    case Access::path_only:
      flags |= O_PATH;
      break;
  }
  return Descriptor(::open(path.c_str(), flags));
}

// Retries only reads interrupted by a signal. End of file and every other error both return 0.
std::size_t read_some(const Descriptor& file, std::uint8_t* into,
                      std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(file.fd, into, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return 0;  // EIO too, once a terminal's other side is gone
    }
  }
}

// Stops at the first 0 from read_some, so an error ends the data quietly, just as end of file
// does.
Bytes read_all(const Descriptor& file) {
  Bytes all;
  std::uint8_t buffer[65536];
  for (std::size_t got = 0;
       (got = read_some(file, buffer, sizeof buffer)) > 0;) {
    all.insert(all.end(), buffer, buffer + got);
  }
  return all;
}

// Loops over partial writes and retries after EINTR. A write that takes nothing or fails returns
// false, and a size of 0 returns true without writing.
bool write_all(const Descriptor& file, const std::uint8_t* bytes,
               std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t put = ::write(file.fd, bytes + at, size - at);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(put);
  }
  return true;
}

// A buffer of 0 keeps the default pipe size. Any other value is requested through F_SETPIPE_SZ,
// and a refusal is ignored.
Pipe make_pipe(std::size_t buffer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (buffer != 0) {
    (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(buffer));
  }
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// openpty sets no close-on-exec flag, so it is set on both sides afterwards; near is the master
// side, and far is the terminal side.
Terminal make_terminal() {
  int near = -1;
  int far = -1;
  if (::openpty(&near, &far, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  (void)::fcntl(near, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(far, F_SETFD, FD_CLOEXEC);
  return {Descriptor(near), Descriptor(far)};
}

// Fd 7 in process 1234 gives "/proc/1234/fd/7"; opening that path opens the same file anew.
std::string name_of_descriptor(const Descriptor& file) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" +
         std::to_string(file.fd);
}

// WSTOPPED waits until the stop has taken effect, and WNOWAIT leaves the stop reported, so a later
// wait on the program still sees it.
void stop_and_wait(StartedProgram& program) {
  interrupt(program, SIGSTOP);
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process_id(program)), &stopped,
                     WSTOPPED | WNOWAIT),
            0);
}

struct PipeServer {
  std::string name;
  Descriptor reader;
};

std::shared_ptr<PipeServer> serve_pipe(const ScratchDir& dir,
                                       const std::string& name) {
  auto pipe = std::make_shared<PipeServer>();
  // mkfifo fails when the name is already taken in the folder, and then no reader is opened.
  pipe->name = name;
  // Opened without waiting for a writer; reads then wait as usual.
  if (::mkfifo((dir / name).c_str(), 0600) == 0) {
    pipe->reader.fd =
        ::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    (void)::fcntl(pipe->reader.fd, F_SETFL,
                  ::fcntl(pipe->reader.fd, F_GETFL) & ~O_NONBLOCK);
  }
  // With no open reader the name is cleared, so pipe_name returns an empty string for a server
  // that cannot be used.
  if (pipe->reader.fd < 0) {
    pipe->name.clear();
  }
  return pipe;
}

std::string pipe_name(const PipeServer& pipe) { return pipe.name; }

bool data_comes(PipeServer& pipe) {
  // A FIFO that never had a writer has no data, and is not at its end
  // either.
  pollfd ready{pipe.reader.fd, POLLIN, 0};
  // Waits at most one minute. Only POLLIN counts, so a timeout, a poll error or a hang-up with no
  // data all give false.
  return ::poll(&ready, 1, 60000) == 1 && (ready.revents & POLLIN) != 0;
}

std::size_t read_some(PipeServer& pipe, std::uint8_t* into, std::size_t size) {
  return read_some(pipe.reader, into, size);
}

// A failed statvfs counts as not mounted noexec; mounted_nodev treats it the same way.
bool mounted_noexec(const fs::path& dir) {
  struct statvfs status {};
  return ::statvfs(dir.c_str(), &status) == 0 &&
         (status.f_flag & ST_NOEXEC) != 0;
}

bool mounted_nodev(const fs::path& dir) {
  struct statvfs status {};
  return ::statvfs(dir.c_str(), &status) == 0 &&
         (status.f_flag & ST_NODEV) != 0;
}

// Makes a block node with the device number of device, so node reaches the same device; a failed
// stat or a refused mknod gives false.
bool make_node_for(const std::string& device, const fs::path& node) {
  struct stat status {};
  return ::stat(device.c_str(), &status) == 0 &&
         ::mknod(node.c_str(), S_IFBLK | 0600, status.st_rdev) == 0;
}

// All are zero here, and the functions that read or set Windows attributes throw.
const unsigned kReadOnly = 0;
const unsigned kHidden = 0;
const unsigned kSystem = 0;
const unsigned kArchive = 0;
const unsigned kNormal = 0;

unsigned windows_attributes(const fs::path&) {
  only_on_windows("file attributes");
}

bool set_windows_attributes(const fs::path&, unsigned) {
  only_on_windows("file attributes");
}

std::optional<std::string> make_windows_link(const fs::path&, const fs::path&) {
  only_on_windows("CreateSymbolicLinkW");
}

std::string dacl_of(const fs::path&) { only_on_windows("DACLs"); }

bool set_private_dacl(const fs::path&) { only_on_windows("DACLs"); }

struct HeldOpen {};

std::shared_ptr<HeldOpen> hold_open(const fs::path&) {
  only_on_windows("a file held open against its deletion");
}

// O_EXCL fails when anything, a symbolic link included, already has the name. The file gets 0644
// less the umask, and a failed write leaves it behind with part of the data.
bool make_new_file(const fs::path& path, const Bytes& bytes) {
  const Descriptor made(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return made.fd >= 0 && write_all(made, bytes.data(), bytes.size());
}

}  // namespace varnel::test
