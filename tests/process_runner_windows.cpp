// The process runner on Windows: CreateProcessW, pipes read while the
// program runs, and the console that Ctrl-C and Ctrl-Break go through.
#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/process_runner.h"

namespace varnel::test {

namespace fs = std::filesystem;

bool under_wine() {
  // Wine's ntdll says its version; Microsoft's has no such function.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct StartedProgram {
  HANDLE process = nullptr;
  std::thread drain_out;
  std::thread drain_err;
  std::string out;
  std::string err;
  bool waited = false;

  StartedProgram() = default;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  // A test that stops early leaves no program running behind it.
  ~StartedProgram() {
    if (!waited && process != nullptr) {
      (void)wait_for(*this, std::chrono::milliseconds(0));
    }
  }
};

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const auto length = static_cast<int>(utf8.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                         utf8.data(), length, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size <= 0 || ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length,
                                         text.data(), size) != size) {
    throw std::runtime_error("not UTF-8: " + utf8);
  }
  return text;
}

// One argument as the C runtime of the child splits the command line again:
// in double quotes, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return word;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// Reads `pipe` to its end into `text`, then closes it.
void drain(HANDLE pipe, std::string& text) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  ::CloseHandle(pipe);
}

// An inheritable pipe whose reading end stays with this process.
void make_pipe(HANDLE& read_end, HANDLE& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0) ||
      !::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
}

BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// Starts the program with its standard streams as `streams` says: a pipe
// read as it writes, the null device as input, a file, or no handle at all.
// When `output` is given, standard output goes into a pipe whose reading end
// is handed over there instead of being drained into the result.
std::shared_ptr<StartedProgram> start_with_streams(
    const std::string& program, const std::vector<std::string>& args,
    const fs::path& cwd, const StandardStreams& streams,
    HANDLE* output = nullptr) {
  std::wstring command_line;
  for (const std::string& word : command_words(program, args)) {
    command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(word));
  }

  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!streams.output.empty()) {
    out_write =
        ::CreateFileW((cwd / utf8_path(streams.output)).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inherit, CREATE_ALWAYS, 0, nullptr);
    if (out_write == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot make " + streams.output);
    }
  } else if (!streams.output_closed) {
    make_pipe(out_read, out_write);
  }
  if (streams.error_into_output) {
    // The one handle as both, as cmd's 2>&1 gives them.
    if (::DuplicateHandle(::GetCurrentProcess(), out_write,
                          ::GetCurrentProcess(), &err_write, 0, TRUE,
                          DUPLICATE_SAME_ACCESS) == 0) {
      throw std::runtime_error("DuplicateHandle failed");
    }
  } else if (!streams.error_closed) {
    make_pipe(err_read, err_write);
  }
  const fs::path input =
      streams.input.empty() ? fs::path(L"NUL") : cwd / utf8_path(streams.input);
  HANDLE nothing = streams.input_closed
                       ? nullptr
                       : ::CreateFileW(input.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE |
                                           FILE_SHARE_DELETE,
                                       &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring directory = cwd.wstring();
  // Wine, busy with other tests' processes, now and then fails to start
  // one before it has run at all: tried again there, a few times.
  const int tries = under_wine() ? 5 : 1;
  bool started = false;
  DWORD why = 0;
  for (int i = 0; i < tries && !started; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                               TRUE, 0, nullptr, directory.c_str(), &startup,
                               &process) != 0;
    why = started ? 0 : ::GetLastError();
  }
  // The child holds its own copies: the pipes end when it does.
  for (HANDLE handle : {out_write, err_write, nothing}) {
    if (handle != nullptr) {
      ::CloseHandle(handle);
    }
  }
  if (!started) {
    for (HANDLE handle : {out_read, err_read}) {
      if (handle != nullptr) {
        ::CloseHandle(handle);
      }
    }
    throw std::runtime_error("CreateProcessW failed for " + program +
                             " (error " + std::to_string(why) + ")");
  }
  ::CloseHandle(process.hThread);

  auto child = std::make_shared<StartedProgram>();
  child->process = process.hProcess;
  // Both pipes are drained at once, so that neither can fill and stall the
  // child while the other is read.
  if (output != nullptr) {
    *output = out_read;
  } else if (out_read != nullptr) {
    child->drain_out =
        running_thread([out_read, &out = child->out] { drain(out_read, out); });
  }
  if (err_read != nullptr) {
    child->drain_err =
        running_thread([err_read, &err = child->err] { drain(err_read, err); });
  }
  return child;
}

}  // namespace

std::shared_ptr<StartedProgram> start_program(
    const std::string& program, const std::vector<std::string>& args,
    const fs::path& cwd, const std::function<void()>& in_child) {
  if (in_child) {
    throw std::runtime_error("Windows cannot prepare a child before it runs");
  }
  return start_with_streams(program, args, cwd, {});
}

RunResult run_with_streams(const std::string& program,
                           const std::vector<std::string>& args,
                           const fs::path& cwd,
                           const StandardStreams& streams) {
  return wait_for(*start_with_streams(program, args, cwd, streams),
                  std::chrono::minutes(10));
}

RunResult run_into_head(const std::string& program,
                        const std::vector<std::string>& args,
                        const fs::path& cwd, std::size_t lines,
                        std::chrono::milliseconds limit,
                        const std::function<void()>& in_child) {
  if (in_child) {
    throw std::runtime_error("Windows cannot prepare a child before it runs");
  }
  HANDLE output = nullptr;
  const auto child = start_with_streams(program, args, cwd, {}, &output);
  std::string text;
  char c = 0;
  DWORD got = 0;
  for (std::size_t seen = 0;
       seen < lines && ::ReadFile(output, &c, 1, &got, nullptr) && got == 1;) {
    text.push_back(c);
    seen += c == '\n' ? 1 : 0;
  }
  ::CloseHandle(output);  // the reader quits
  RunResult result = wait_for(*child, limit);
  result.out = text;
  return result;
}

RunResult wait_for(StartedProgram& program, std::chrono::milliseconds limit) {
  RunResult result;
  if (::WaitForSingleObject(program.process,
                            static_cast<DWORD>(limit.count())) !=
      WAIT_OBJECT_0) {
    ::TerminateProcess(program.process, 1);
    ::WaitForSingleObject(program.process, INFINITE);
    result.timed_out = true;
  }
  if (program.drain_out.joinable()) {
    program.drain_out.join();
  }
  if (program.drain_err.joinable()) {
    program.drain_err.join();
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(program.process, &code)) {
    result.exit_status = static_cast<int>(code);
  }
  ::CloseHandle(program.process);
  program.waited = true;
  result.out = program.out;
  result.err = program.err;
  return result;
}

void interrupt(StartedProgram&, int signal) {
  // Ctrl-C (or Ctrl-Break, for SIGBREAK) reaches every process on the
  // console, this one included, which use_own_console has made deaf to it.
  const DWORD event = signal == SIGBREAK ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  if (!::GenerateConsoleCtrlEvent(event, 0)) {
    throw std::runtime_error("GenerateConsoleCtrlEvent failed");
  }
}

void use_own_console() {
  static const bool done = [] {
    (void)::FreeConsole();
    return ::AllocConsole() != 0 &&
           ::SetConsoleCtrlHandler(ignore_console_event, TRUE) != 0;
  }();
  if (!done) {
    throw std::runtime_error("cannot make a console of its own");
  }
}

std::function<void()> stdin_from_pipe(const Bytes&) {
  throw std::runtime_error("only POSIX systems stage a pipe this way");
}

std::shared_ptr<StartedProgram> start_on_terminal(
    const std::string&, const std::vector<std::string>&, const fs::path&,
    unsigned short, const std::function<void()>&) {
  throw std::runtime_error("only POSIX systems open a pseudo-terminal");
}

void close_terminal(StartedProgram&) {
  throw std::runtime_error("only POSIX systems open a pseudo-terminal");
}

std::string shown_on_terminal(StartedProgram&) {
  throw std::runtime_error("only POSIX systems open a pseudo-terminal");
}

void type_on_terminal(StartedProgram&, std::string_view) {
  throw std::runtime_error("only POSIX systems open a pseudo-terminal");
}

int process_id(const StartedProgram& program) {
  return static_cast<int>(::GetProcessId(program.process));
}

void kill_now(StartedProgram& program) {
  if (!::TerminateProcess(program.process, 1)) {
    throw std::runtime_error("TerminateProcess failed");
  }
}

std::function<void()> with_environment(
    std::vector<std::pair<std::string, std::string>>) {
  throw std::runtime_error("only POSIX systems prepare a child this way");
}

std::function<void()> stdin_a_byte_at_a_time(const Bytes&) {
  throw std::runtime_error("only POSIX systems stage a pipe this way");
}

std::function<void()> stdin_without_end(const Bytes&) {
  throw std::runtime_error("only POSIX systems stage a pipe this way");
}

std::function<void()> stdout_to(const fs::path&) {
  throw std::runtime_error("only POSIX systems prepare a child this way");
}

}  // namespace varnel::test
