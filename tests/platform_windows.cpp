// The tests' staging on Windows: Ctrl-C and Ctrl-Break, named pipes, file
// attributes, DACLs, links and files held open; and the helpers of POSIX
// systems, which no test reaches here.
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

#include "tests/platform.h"

namespace varnel::test {

namespace fs = std::filesystem;

namespace {

// Throws for any POSIX helper this system lacks; being noreturn, it lets those functions end in it
// without returning a value.
[[noreturn]] void only_on_posix(const std::string& what) {
  throw std::runtime_error(what + ": only POSIX systems have it");
}

}  // namespace

bool on_windows() { return true; }

std::string null_device() { return "NUL"; }

// "a\nb\n" becomes "a\r\nb\r\n". A CR already before an LF is kept, so "\r\n" turns into "\r\r\n".
std::string console_text(std::string_view text) {
  // Standard output and standard error are text streams: every line ends in
  // CR LF.
  std::string lines;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back('\r');
    }
    lines.push_back(c);
  }
  return lines;
}

// -1 marks the signals Windows lacks; SIGBREAK is the C runtime's signal for Ctrl-Break.
const int kHangUp = -1;
const int kBrokenPipe = -1;
const int kContinue = -1;
const int kCtrlBreak = SIGBREAK;

std::optional<std::string> no_ctrl_break() {
  // Wine 8 refuses to generate it (ERROR_INVALID_HANDLE). The event also
  // reaches this process, which use_own_console has made deaf to it.
  use_own_console();
  // Process group 0 sends the event to every process attached to this console, so success shows
  // only that the event can be generated.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0) {
    return std::nullopt;
  }
  return "Ctrl-Break cannot be generated here: GenerateConsoleCtrlEvent("
         "CTRL_BREAK_EVENT) fails with error " +
         std::to_string(::GetLastError()) + " (Wine 8 generates Ctrl-C only)";
}

// Each call probes again by generating a real Ctrl-Break through no_ctrl_break, and lists
// Ctrl-Break only when that worked.
std::vector<Interruption> interruptions() {
  if (!no_ctrl_break()) {
    return {{SIGINT, "Ctrl-C"}, {SIGBREAK, "Ctrl-Break"}};
  }
  return {{SIGINT, "Ctrl-C"}};
}

// The signal argument is ignored: Ctrl-C and Ctrl-Break both count whenever this one exit status
// appears.
bool ended_by_interruption(const RunResult& run, int) {
  return static_cast<unsigned>(run.exit_status) == 0xC000013AU;
}

// Judged by exit status 2 alone; no signal is recorded in the result.
bool ended_by_closed_pipe(const RunResult& run) { return run.exit_status == 2; }

// The child-preparing helpers exist only in the POSIX body; each of them throws here.
std::function<void()> ignoring(int) { only_on_posix("signals"); }

std::function<void()> address_space_of(std::uint64_t) {
  only_on_posix("an address-space limit");
}

std::function<void()> output_to(int) {
  only_on_posix("a child prepared before it runs");
}

std::function<void()> errors_to(int) {
  only_on_posix("a child prepared before it runs");
}

RunResult run_in_shell(const std::string&, const std::vector<std::string>&,
                       const std::string&, const fs::path&,
                       const std::function<void()>&) {
  only_on_posix("sh");
}

// Always false, whatever rights the process holds.
bool is_superuser() { return false; }

// These return reasons rather than throwing, so a caller can skip a test; nobody,
// unprivileged_user and other_group throw instead.
std::optional<std::string> no_nobody() {
  return "Windows has no user nobody to become";
}

User nobody() { only_on_posix("setpriv"); }

std::optional<std::string> no_unprivileged_user() {
  return "Windows has no user nobody to become";
}

User unprivileged_user() { only_on_posix("setpriv"); }

std::optional<std::string> no_other_group() {
  return "Windows has no group adm";
}

unsigned other_group() { only_on_posix("groups"); }

RunResult run_as(const User&, const std::vector<std::string>&,
                 const fs::path&) {
  only_on_posix("setpriv");
}

RunResult run_program_as(const User&, const std::string&,
                         const std::vector<std::string>&, const ScratchDir&) {
  only_on_posix("setpriv");
}

FileStatus status_of(const fs::path&) { only_on_posix("stat"); }

std::string mode_of(const fs::path&) { only_on_posix("file modes"); }

bool set_mode(const fs::path&, unsigned) { only_on_posix("file modes"); }

bool give_to(const fs::path&, unsigned, unsigned, bool) {
  only_on_posix("file owners");
}

bool make_shared_folder(const fs::path&) { only_on_posix("sticky folders"); }

bool make_fifo(const fs::path&, bool) { only_on_posix("FIFOs"); }

// The descriptors here come from the C runtime, so they are closed with _close. fd is left at -1
// so that the destructor does not close it a second time.
Descriptor::~Descriptor() { close_now(*this); }

void close_now(Descriptor& file) {
  if (file.fd >= 0) {
    (void)::_close(file.fd);
    file.fd = -1;
  }
}

Descriptor open_file(const fs::path&, Access) {
  only_on_posix("descriptors of FIFOs");
}

std::size_t read_some(const Descriptor&, std::uint8_t*, std::size_t) {
  only_on_posix("descriptors of FIFOs");
}

Bytes read_all(const Descriptor&) { only_on_posix("descriptors of FIFOs"); }

bool write_all(const Descriptor&, const std::uint8_t*, std::size_t) {
  only_on_posix("descriptors of FIFOs");
}

Pipe make_pipe(std::size_t) { only_on_posix("a pipe given to a child"); }

Terminal make_terminal() { only_on_posix("pseudo-terminals"); }

std::string name_of_descriptor(const Descriptor&) { only_on_posix("/proc"); }

void stop_and_wait(StartedProgram&) { only_on_posix("SIGSTOP"); }

// Owns the server end of a named pipe. Copying is deleted so that the handle is closed once, by
// the destructor.
struct PipeServer {
  std::string name;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  PipeServer() = default;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() {
    if (pipe != INVALID_HANDLE_VALUE) {
      (void)::CloseHandle(pipe);
    }
  }
};

// The folder is not used, because named pipes live in their own namespace. The atomic counter
// keeps names unique across calls and threads: process 400's second pipe, called "out", is
// \\.\pipe\varnel-400-2-out.
std::shared_ptr<PipeServer> serve_pipe(const ScratchDir&,
                                       const std::string& name) {
  static std::atomic<int> served{0};
  auto pipe = std::make_shared<PipeServer>();
  pipe->name = "\\\\.\\pipe\\varnel-" +
               std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(++served) + "-" + name;
  // The pipe is inbound only, in byte mode and blocking, with one instance, 4096-byte buffers each
  // way and the default timeout.
  pipe->pipe =
      ::CreateNamedPipeA(pipe->name.c_str(), PIPE_ACCESS_INBOUND,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  // An empty name marks a pipe that could not be made.
  if (pipe->pipe == INVALID_HANDLE_VALUE) {
    pipe->name.clear();
  }
  return pipe;
}

std::string pipe_name(const PipeServer& pipe) { return pipe.name; }

// Blocks until a client connects, with no time limit, unlike the POSIX body. ERROR_PIPE_CONNECTED
// means the client came between creation and this call. A connection, not data, makes the result
// true.
bool data_comes(PipeServer& pipe) {
  return ::ConnectNamedPipe(pipe.pipe, nullptr) != 0 ||
         ::GetLastError() == ERROR_PIPE_CONNECTED;
}

// A failed read returns 0, as does a read after the client has closed, so the end of the data and
// an error look alike, as in the POSIX read_some.
std::size_t read_some(PipeServer& pipe, std::uint8_t* into, std::size_t size) {
  DWORD got = 0;
  return ::ReadFile(pipe.pipe, into, static_cast<DWORD>(size), &got, nullptr) !=
                 0
             ? got
             : 0;
}

// These are constructed only to give a reason, and their defaulted destructors undo nothing.
LoopDevice::LoopDevice(const fs::path&) : why_not("loop devices are Linux's") {}

LoopDevice::~LoopDevice() = default;

OverlayMount::OverlayMount(const ScratchDir&)
    : why_not("overlay mounts are Linux's") {}

OverlayMount::~OverlayMount() = default;

std::optional<std::string> bind_mount(const fs::path&, const fs::path&) {
  return "bind mounts are Linux's";
}

// Unlike bind_mount, which returns a reason, these throw.
bool unmount(const fs::path&) { only_on_posix("mounts"); }

bool make_node_for(const std::string&, const fs::path&) {
  only_on_posix("device nodes");
}

struct WriteWatch {};

std::shared_ptr<WriteWatch> watch_writes(const fs::path&) {
  only_on_posix("inotify");
}

WatchedEvents events_of(WriteWatch&) { only_on_posix("inotify"); }

// Extended attributes read as absent and cannot be set here, instead of throwing.
std::string attribute_of(const fs::path&, const std::string&) { return ""; }

bool set_attribute(const fs::path&, const std::string&, const std::string&) {
  return false;
}

bool blocked_opening_fifo(const StartedProgram&) { only_on_posix("FIFOs"); }

bool holds_unnamed_file_with_data(const StartedProgram&, const fs::path&) {
  return false;  // Windows makes no file without a name
}

bool makes_unnamed_files_in(const fs::path&) { return false; }

bool mounted_noexec(const fs::path&) { return false; }

bool mounted_nodev(const fs::path&) { return false; }

// Real attribute bits here, unlike the zeros of the POSIX body.
const unsigned kReadOnly = FILE_ATTRIBUTE_READONLY;
const unsigned kHidden = FILE_ATTRIBUTE_HIDDEN;
const unsigned kSystem = FILE_ATTRIBUTE_SYSTEM;
const unsigned kArchive = FILE_ATTRIBUTE_ARCHIVE;
const unsigned kNormal = FILE_ATTRIBUTE_NORMAL;

// Returns INVALID_FILE_ATTRIBUTES when the path's attributes cannot be read.
unsigned windows_attributes(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str());
}

bool set_windows_attributes(const fs::path& path, unsigned attributes) {
  return ::SetFileAttributesW(path.c_str(), attributes) != 0;
}

// The flag lets a user without the symbolic-link privilege create links where the system allows
// it. After the call, a failure gives the error number.
std::optional<std::string> make_windows_link(const fs::path& link,
                                             const fs::path& target) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ==
      0) {
    return "no symbolic link can be made here: error " +
           std::to_string(::GetLastError());
  }
  // Wine 8 says it made the link, and makes nothing.
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "CreateSymbolicLinkW reported a link it did not make (as Wine 8 "
           "does)";
  }
  return std::nullopt;
}

// Returns the DACL as SDDL text, or "" when reading or converting it fails. Both buffers are freed
// with LocalFree.
std::string dacl_of(const fs::path& path) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &security) != ERROR_SUCCESS) {
    return "";
  }
  LPSTR text = nullptr;
  std::string dacl;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr) != 0) {
    dacl = text;
    (void)::LocalFree(text);
  }
  (void)::LocalFree(security);
  return dacl;
}

namespace {

// This process's user in the security descriptor language; "" where it
// cannot be told.
std::string own_sid() {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return "";
  }
  // 256 bytes hold a TOKEN_USER with its SID; if more is needed, GetTokenInformation fails and ""
  // is returned.
  std::vector<std::uint8_t> user(256);
  DWORD size = 0;
  const bool known =
      ::GetTokenInformation(token, TokenUser, user.data(),
                            static_cast<DWORD>(user.size()), &size) != 0;
  (void)::CloseHandle(token);
  LPSTR sid = nullptr;
  if (!known ||
      ::ConvertSidToStringSidA(
          reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid) == 0) {
    return "";
  }
  std::string text = sid;
  (void)::LocalFree(sid);
  return text;
}

}  // namespace

// The DACL is protected, so nothing is inherited from the folder. The own user gets full access
// (FA) and everyone (WD) gets read access (FR). Returns false when there is no SID, the SDDL does
// not parse or the set is refused.
bool set_private_dacl(const fs::path& path) {
  const std::string sid = own_sid();
  if (sid.empty()) {
    return false;
  }
  const std::string sddl = "D:P(A;;FA;;;" + sid + ")(A;;FR;;;WD)";
  PSECURITY_DESCRIPTOR security = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &security, nullptr) == 0) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // The DACL pointer points into security, so security is freed only after SetNamedSecurityInfoW
  // has used the DACL.
  const bool set =
      ::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted) != 0 &&
      ::SetNamedSecurityInfoW(
          const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
          nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  (void)::LocalFree(security);
  return set;
}

// Owns a handle that keeps a file open. Copying is deleted so that the handle is closed once.
struct HeldOpen {
  HANDLE file = INVALID_HANDLE_VALUE;
  HeldOpen() = default;
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() {
    if (file != INVALID_HANDLE_VALUE) {
      (void)::CloseHandle(file);
    }
  }
};

std::shared_ptr<HeldOpen> hold_open(const fs::path& path) {
  auto held = std::make_shared<HeldOpen>();
  // Read and write are shared but delete is not, so while the file is held no one can delete or
  // rename it. A missing file gives nullptr.
  held->file = ::CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held->file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  return held;
}

// CREATE_NEW fails if the name exists, and share mode 0 keeps other openers out while writing. The
// result is true only if every byte was written; a failed write leaves the partial file behind.
bool make_new_file(const fs::path& path, const Bytes& bytes) {
  const HANDLE made = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD put = 0;
  const bool written =
      ::WriteFile(made, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                  nullptr) != 0 &&
      put == bytes.size();
  ::CloseHandle(made);
  return written;
}

}  // namespace varnel::test
