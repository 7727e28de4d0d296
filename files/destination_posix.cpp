#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "files/argument_path.h"
#include "files/destination.h"
#include "files/system_posix.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// As many as the system itself follows before it gives up (ELOOP).
constexpr int kMaxLinks = 40;
// Opens nothing: only a place to look at, and to start from.
constexpr int kLook = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The steps of `path`, the first last (the next is taken from the back). A
// path that ends in a separator must lead to a folder: "." stands for it.
void add_steps(const std::string& path, std::vector<std::string>& left) {
  std::vector<std::string> steps;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) {
      steps.push_back(path.substr(at, end - at));
    }
    at = end + 1;
  }
  if (!path.empty() && path.back() == '/') {
    steps.emplace_back(".");
  }
  left.insert(left.end(), steps.rbegin(), steps.rend());
}

// A folder that every user may write to and only owners delete from, as
// /tmp is.
bool is_shared(const struct stat& folder) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return (folder.st_mode & kShared) == kShared;
}

// Linux's protected_symlinks, protected_regular and protected_fifos: in a
// shared folder, another user's link could lead anywhere this user may
// write, and another user's file or FIFO is theirs to read. Only what is
// this user's or the folder owner's is used there.
bool is_protected(const struct stat& folder, const struct stat& entry) {
  return is_shared(folder) && entry.st_uid != ::geteuid() &&
         entry.st_uid != folder.st_uid;
}

// The descriptor of this process that the system's link `name` stands for,
// which is open on `target`, named by its number: a copy of it, open for
// writing, or EBADF where it is open for reading only. Null, with no error,
// where it is none of this process's.
File own_descriptor(const std::string& name, const FileIdentity& target,
                    std::error_code& error) {
  int number = -1;
  const char* end = name.data() + name.size();
  const auto [stop, problem] = std::from_chars(name.data(), end, number);
  struct stat own {};
  if (problem != std::errc{} || stop != end || number < 0 ||
      ::fstat(number, &own) != 0 || identity_from(own) != target) {
    return nullptr;
  }
  const int flags = ::fcntl(number, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
    error = flags == -1 ? errno_error()
                        : std::make_error_code(std::errc::bad_file_descriptor);
    return nullptr;
  }
  return hold_file(::fcntl(number, F_DUPFD_CLOEXEC, 0), error);
}

// What one of the system's links, `name` in `folder`, stands for: an open
// file, reached by following it; this process's own, written through a copy
// of its descriptor, or another's, through the file it has open.
DestinationFound through_descriptor(DestinationFound found, int folder,
                                    const std::string& name) {
  File target = open_path(folder, name.c_str(), O_PATH | O_CLOEXEC);
  struct stat status {};
  if (!target || !stat_of(*target, status)) {
    return unusable(std::move(found), errno_error());
  }
  found.facts = facts_found(file_number(*target), status);
  if (S_ISDIR(status.st_mode)) {
    found.kind = Destination::directory;
    return found;
  }
  std::error_code why;
  found.held = own_descriptor(name, identity_from(status), why);
  if (why) {
    return unusable(std::move(found), why);
  }
  found.kind =
      found.held ? Destination::own_descriptor : Destination::open_elsewhere;
  if (!found.held) {
    found.held = std::move(target);
  }
  return found;
}

// Why the file at `name` in `folder` (`status` its own, `holder` its
// folder's) cannot be replaced: nothing where it can.
std::error_code why_not_replaced(const struct stat& holder,
                                 const struct stat& status, int at) {
  if (status.st_nlink == 0) {
    // Open somewhere, but removed: nothing has its name.
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (is_protected(holder, status)) {
    return std::make_error_code(std::errc::permission_denied);
  }
  // In a folder that only owners delete from, another user's file that this
  // user may write cannot be renamed over.
  const uid_t user = ::geteuid();
  if ((holder.st_mode & S_ISVTX) != 0 && user != 0 && status.st_uid != user &&
      holder.st_uid != user) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  std::error_code mounted;
  (void)is_mount_point(at, mounted);
  return mounted;
}

// The regular file at `at`'s name (`status` its own, open as `entry` to
// look at), held read-only, never waiting, and never through a link:
// whatever has taken the name since is not the file looked at, and is left.
DestinationFound hold_regular_file(DestinationFound found,
                                   const struct stat& status) {
  found.held =
      open_path(file_number(*found.at.folder), found.at.name.c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!found.held) {
    return unusable(std::move(found), errno_error());
  }
  std::error_code why;
  const std::optional<FileIdentity> opened = identity_of(*found.held, why);
  if (opened != identity_from(status)) {
    return unusable(
        std::move(found),
        opened ? std::make_error_code(std::errc::resource_unavailable_try_again)
               : why);
  }
  found.kind = Destination::regular_file;
  return found;
}

// The folder where a file is to take its name, opened anew to be read
// where this user may, once: it is asked about its names, and sent to the
// disk, through that. Else it stays as it is held.
File readable(File folder) {
  File opened =
      open_path(file_number(*folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return opened ? std::move(opened) : std::move(folder);
}

// What is at `name` in `folder` (`status` its own, open as `entry`), not a
// link or a folder: a file to replace, or something written as it stands.
DestinationFound judge_entry(DestinationFound found, File folder,
                             const std::string& name, File entry,
                             const struct stat& status) {
  if (S_ISREG(status.st_mode)) {
    folder = readable(std::move(folder));
  }
  struct stat holder {};
  if (!stat_of(*folder, holder)) {
    return unusable(std::move(found), errno_error());
  }
  found.facts = facts_found(file_number(*entry), status);
  found.at = NameInFolder{std::move(folder), name};
  if (!S_ISREG(status.st_mode)) {
    if (S_ISFIFO(status.st_mode) && is_protected(holder, status)) {
      return unusable(std::move(found),
                      std::make_error_code(std::errc::permission_denied));
    }
    found.kind = Destination::other;
    found.held = std::move(entry);
    return found;
  }
  if (const std::error_code why =
          why_not_replaced(holder, status, file_number(*entry))) {
    return unusable(std::move(found), why);
  }
  return hold_regular_file(std::move(found), status);
}

// A walk along a path, step by step.
struct PathWalk {
  File folder;                    // where it stands
  std::vector<std::string> left;  // the steps still to take, the next last
  int links = 0;                  // links followed so far
  // A link read at the last step leads to where the file is, or would be.
  bool last_was_link = false;
};

// Whether a walk goes on after a step, or has found its answer.
enum class WalkOn { next_step, answered };

// The steps that the link `link` leads to, from the walk's folder: they
// come next. False, with the reason, where it cannot be read.
bool read_link(PathWalk& walk, const OpenFile& link, bool last,
               std::error_code& why) {
  std::array<char, 4096> text{};
  const ssize_t length =
      ::readlinkat(file_number(link), "", text.data(), text.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) {
    why = length < 0 ? errno_error()
                     : std::make_error_code(std::errc::filename_too_long);
    return false;
  }
  const std::string to(text.data(), static_cast<std::size_t>(length));
  walk.last_was_link = last;
  add_steps(to, walk.left);
  if (to.front() == '/') {
    walk.folder = open_path(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return true;
}

// Follows the link `link` (`status` its own), `step` in the walk's folder
// and its last step when `last`: the steps it leads to come next. The walk
// is answered in `found` where the link is refused or cannot be read, or
// is one of the system's that names an open file.
WalkOn follow_link(PathWalk& walk, DestinationFound& found,
                   const std::string& step, const OpenFile& link,
                   const struct stat& status, bool last) {
  struct stat holder {};
  std::error_code why;
  if (!stat_of(*walk.folder, holder)) {
    why = errno_error();
  } else if (++walk.links > kMaxLinks) {
    why = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if (is_protected(holder, status)) {
    why = std::make_error_code(std::errc::permission_denied);
  } else if (is_process_folder(file_number(*walk.folder))) {
    if (last) {
      found =
          through_descriptor(std::move(found), file_number(*walk.folder), step);
      return WalkOn::answered;
    }
    walk.folder = open_path(file_number(*walk.folder), step.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
    return WalkOn::next_step;
  } else if (read_link(walk, link, last, why)) {
    return WalkOn::next_step;
  }
  found = unusable(std::move(found), why);
  return WalkOn::answered;
}

// Takes the walk's next step: into a folder, through a link, or to the
// entry it ends at.
WalkOn take_step(PathWalk& walk, DestinationFound& found) {
  const std::string step = walk.left.back();
  walk.left.pop_back();
  const bool last = walk.left.empty();
  if (step == ".") {
    return WalkOn::next_step;
  }
  File entry = open_path(file_number(*walk.folder), step.c_str(), kLook);
  struct stat status {};
  if (!entry && errno == ENOENT && last) {
    found.kind =
        walk.last_was_link ? Destination::dangling_link : Destination::nothing;
    found.at = NameInFolder{readable(std::move(walk.folder)), step};
    return WalkOn::answered;
  }
  if (!entry || !stat_of(*entry, status)) {
    found = unusable(std::move(found), errno_error());
    return WalkOn::answered;
  }
  if (S_ISDIR(status.st_mode)) {
    walk.folder = std::move(entry);
    return WalkOn::next_step;
  }
  if (S_ISLNK(status.st_mode)) {
    return follow_link(walk, found, step, *entry, status, last);
  }
  found = last ? judge_entry(std::move(found), std::move(walk.folder), step,
                             std::move(entry), status)
               : unusable(std::move(found),
                          std::make_error_code(std::errc::not_a_directory));
  return WalkOn::answered;
}

}  // namespace

FileFacts facts_found(int fd, const struct stat& status) {
  FileFacts facts = facts_from(fd, status);
  if (S_ISREG(status.st_mode)) {
    facts.size = static_cast<std::uint64_t>(status.st_size);
  }
  return facts;
}

DestinationFound find_destination(const char* name) {
  DestinationFound found;
  const std::string path = path_from_argument(name).native();
  if (path.empty()) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::no_such_file_or_directory));
  }
  PathWalk walk;
  add_steps(path, walk.left);
  walk.folder = open_path(AT_FDCWD, path.front() == '/' ? "/" : ".",
                          O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (walk.folder) {
    if (walk.left.empty()) {
      found.kind = Destination::directory;
      return found;
    }
    if (take_step(walk, found) == WalkOn::answered) {
      return found;
    }
  }
  return unusable(std::move(found), errno_error());
}

namespace {

// Opens anew what `found` holds, to be written: through the system's own
// link to it, or where there is none (no /proc) by its name, and then only
// if it is still the file found.
File reopen_for_writing(const DestinationFound& found, std::error_code& error) {
  constexpr int kWrite = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  File file = hold_file(reopen(file_number(*found.held), kWrite), error);
  if (file || error != std::errc::no_such_file_or_directory ||
      !found.at.folder) {
    return file;
  }
  // No /proc: opened by its name, and used only if it is still the file
  // found.
  error.clear();
  file = open_path(file_number(*found.at.folder), found.at.name.c_str(),
                   kWrite | O_NOFOLLOW);
  if (!file) {
    error = errno_error();
    return nullptr;
  }
  const std::optional<FileIdentity> opened = identity_of(*file, error);
  if (opened != found.facts.identity) {
    if (opened) {
      error = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    return nullptr;
  }
  return file;
}

}  // namespace

File open_for_writing(DestinationFound& found, std::error_code& error) {
  // One of this process's own is held as a copy, open for writing.
  File file = found.kind == Destination::own_descriptor
                  ? std::move(found.held)
                  : reopen_for_writing(found, error);
  if (file) {
    file->facts = found.facts;
  }
  return file;
}

}  // namespace varnel
