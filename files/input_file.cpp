/*
 * Opens a named input for reading, refusing an empty name or a directory, and compares two opened
 * files' facts to tell whether they share bytes, either directly or through loop devices.
 */
#include "files/input_file.h"

#include <filesystem>
#include <optional>

#include "files/argument_path.h"
#include "files/system.h"

namespace varnel {
namespace {

std::optional<FileIdentity> behind(const FileFacts& facts) {
  return facts.behind.what == Behind::file
             ? std::optional<FileIdentity>(facts.behind.file)
             : std::nullopt;
}

bool same(const std::optional<FileIdentity>& a,
          const std::optional<FileIdentity>& b) {
  // An absent identity matches nothing, not even another absent one, so a file that could not be
  // told never counts as shared.
  return a && a == b;
}

// A loop device whose file cannot be told may be over any file there is.
bool may_be_behind(const FileFacts& loop, const FileFacts& file) {
  return loop.behind.what == Behind::untold && file.identity.has_value();
}

}  // namespace

File open_input(const char* name, std::error_code& error) {
  const std::filesystem::path path = path_from_argument(name);
  // An empty path fails as ENOENT before any open is tried.
  if (path.empty()) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return nullptr;
  }
  File file = open_to_read(path, error);
  // A directory opens, and its reads fail.
  if (file && file->facts.kind == FileKind::directory) {
    // Returning nullptr drops `file`, so the open directory is let go here.
    error = std::make_error_code(std::errc::is_a_directory);
    return nullptr;
  }
  return file;
}

bool share_bytes(const FileFacts& a, const FileFacts& b) {
  // Each test is run both ways round, so the order of `a` and `b` does not matter.
  return same(a.identity, b.identity) || same(a.identity, behind(b)) ||
         same(behind(a), b.identity) || same(behind(a), behind(b)) ||
         may_be_behind(a, b) || may_be_behind(b, a);
}

}  // namespace varnel
