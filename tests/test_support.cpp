/*
 * Shared helpers for the tests: scratch directories, file reading and writing with fixed modes,
 * builders of 8192-byte blocks and record files, thin wrappers that run varnel or varnel-check
 * through run_program, and the banner-led messages the tests expect. running_thread returns only
 * once its new thread has begun, so a caller may start a program right after it.
 */
#include "tests/test_support.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <stdexcept>

namespace varnel::test {

namespace fs = std::filesystem;

fs::path utf8_path(std::string_view name) {
  // The bytes are read as char8_t, so the path takes them as UTF-8 whatever the platform's native
  // path encoding.
  return {std::u8string_view(reinterpret_cast<const char8_t*>(name.data()),
                             name.size())};
}

std::string utf8_name(const fs::path& path) {
  const std::u8string name = path.u8string();
  return {reinterpret_cast<const char*>(name.data()), name.size()};
}

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Up to 100 random names are tried; if every one is taken, the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("varnel-test-" + std::to_string(random()));
    // False, without an error, when the name is taken.
    if (fs::create_directory(candidate)) {
      path = candidate;
      // Open to every user, whatever the umask, for the cases that run a
      // program as another one; the folders above it decide who reaches it.
      fs::permissions(path,
                      fs::perms::owner_all | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      fs::perm_options::replace);
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, ignored);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::error_code error;
  // Checked before the ofstream creates the file. If exists itself fails, made is false and the
  // mode is left alone.
  const bool made = !fs::exists(path, error) && !error;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream failed, so this one check reports all three.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + utf8_name(path));
  }
  if (made) {
    // Mode 0644, only for files this call created.
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write |
                        fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(utf8_name(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + utf8_name(path));
  }
  // istreambuf_iterator reads every byte up to end of file, whitespace included.
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

RunResult run_check(const std::vector<std::string>& args,
                    const ScratchDir& dir) {
  return run_program(VARNEL_CHECK_BINARY, args, dir.path);
}

std::map<std::string, Bytes> contents_of(const ScratchDir& dir) {
  std::map<std::string, Bytes> contents;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    // Directories, FIFOs and other non-regular entries are skipped.
    if (entry.is_regular_file()) {
      contents[utf8_name(entry.path().filename())] = read_file(entry.path());
    }
  }
  return contents;
}

Bytes block_with(
    std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  Bytes block(8192, 0);
  for (const auto& [index, value] : set) {
    // at() throws std::out_of_range for an index of 8192 or more; a later pair with the same index
    // overwrites an earlier one.
    block.at(index) = value;
  }
  return block;
}

Bytes block_filled(std::uint8_t value) { return Bytes(8192, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes zero_record_file() {
  // The nine-byte header followed by one block: 8201 bytes in all.
  return concat({{0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xDF},
                 block_filled(0x00)});
}

Bytes ones_record_file() {
  return concat({{0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0xDF},
                 block_filled(0x01)});
}

RunResult run_binary(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::function<void()>& in_child) {
  return run_program(VARNEL_BINARY, args, cwd, in_child);
}

std::string copy_for_anyone(const std::string& program, const ScratchDir& dir) {
  const fs::path copy = dir.path / fs::path(program).filename();
  // overwrite_existing lets a second call in the same directory replace the copy.
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy,
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  // The "./" prefix makes a shell or exec run the file in the current directory instead of
  // searching PATH.
  return "./" + utf8_name(copy.filename());
}

std::vector<std::string> anyones_copy(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const ScratchDir& dir) {
  // Any wrapper or emulator words come first, then the copy's name, then the caller's args.
  std::vector<std::string> words = binary_words(copy_for_anyone(program, dir));
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

bool sanitized_build() {
#ifdef VARNEL_SANITIZED
  return true;
#else
  return false;
#endif
}

std::string banner_then(const std::string& message) {
  // console_text turns the line feeds into CR LF on Windows.
  return console_text("Quenlo to Halvory Converter 0.9a by Orvek\n\n" +
                      message);
}

std::thread running_thread(std::function<void()> body) {
  // Shared with the thread, so that it outlives whichever side is last.
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  std::thread thread([started, body = std::move(body)] {
    // Set before body runs, so the caller's wait ends even if body blocks or never returns.
    started->set_value();
    body();
  });
  running.wait();
  return thread;
}

std::string varnel_wrote(const std::string& name) {
  // The blank line after the message matches what varnel prints.
  return banner_then("Output written to \"" + name + "\".\n\n");
}

std::string varnel_refused(const std::string& name) {
  return banner_then("Cannot create destination file \"" + name + "\".\n\n");
}

}  // namespace varnel::test
