// What the file system of a scratch folder allows, for the tests that need
// more than files: programs run from it, devices opened through nodes made
// in it, room, files without a name. TMPDIR may be on any file system (a
// tmpfs, a disk mounted noexec or nodev, FUSE), and a test that needs such
// a property skips, saying why, where it is missing.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/platform.h"

namespace varnel::test {

namespace fs = std::filesystem;

namespace {

// "(TMPDIR is /x)", or "(no TMPDIR)": where the scratch folders come from.
std::string where_scratch_folders_are() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? "(TMPDIR is " + std::string(tmpdir) + ")"
                           : "(no TMPDIR)";
}

}  // namespace

std::optional<std::string> no_programs_in(const ScratchDir& dir) {
  // An emulator reads the program as a file, which noexec allows.
  if (!under_emulator() && mounted_noexec(dir.path)) {
    return "the scratch folder's file system is mounted noexec " +
           where_scratch_folders_are() +
           ": a program copied there for another user cannot run";
  }
  return std::nullopt;
}

std::optional<std::string> no_devices_in(const ScratchDir& dir) {
  if (mounted_nodev(dir.path)) {
    return "the scratch folder's file system is mounted nodev " +
           where_scratch_folders_are() +
           ": no device opens through a node made there";
  }
  return std::nullopt;
}

std::optional<std::string> no_room_in(const ScratchDir& dir,
                                      std::uintmax_t bytes,
                                      std::string_view needed_for) {
  std::error_code error;
  const fs::space_info space = fs::space(dir.path, error);
  if (error || space.available >= bytes) {
    return std::nullopt;
  }
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  return std::string(needed_for) + " takes " + std::to_string(bytes / kMiB) +
         " MiB, and the scratch folder's file system has " +
         std::to_string(space.available / kMiB) + " MiB free " +
         where_scratch_folders_are();
}

bool makes_unnamed_files(const ScratchDir& dir) {
  return makes_unnamed_files_in(dir.path);
}

std::string preload_path(const std::string& library) {
  const auto unsplit = [](const std::string& path) {
    return path.find_first_of(" \t\n:") == std::string::npos;
  };
  if (unsplit(library)) {
    return library;
  }
  // A link for the whole test program, its folder removed at its end: the
  // library itself stays where it is, on a file system that lets it run.
  static const ScratchDir folder;
  const fs::path link = folder.path / fs::path(library).filename();
  const std::string path = utf8_name(link);
  if (!unsplit(path)) {
    throw std::runtime_error(
        "LD_PRELOAD cannot name " + library + ", nor a link to it at " + path +
        ": each path holds a blank or a colon; set TMPDIR to a folder whose "
        "path holds neither");
  }
  if (!fs::is_symlink(link)) {
    fs::create_symlink(fs::absolute(library), link);
  }
  return path;
}

}  // namespace varnel::test
