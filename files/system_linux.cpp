#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "files/output_errors.h"
#include "files/system_posix.h"

namespace varnel {

namespace {

#if defined(STATX_ATTR_MOUNT_ROOT)
constexpr auto kMountRoot = STATX_ATTR_MOUNT_ROOT;
#else
constexpr std::uint64_t kMountRoot = 0x2000;  // Linux 5.8
#endif

// Attempts at a list or a value that changes size between the call that
// measures it and the one that reads it.
constexpr int kAttributeAttempts = 8;

// A file capability (setcap): a privilege given to the old contents, which
// new ones never inherit, as cp and a write by any user drop it.
constexpr char kCapabilityAttribute[] = "security.capability";

// The system's own link to what `fd` has open.
std::string link_to(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::uint32_t file_system_of(int fd) {
  struct statfs system {};
  return ::fstatfs(fd, &system) == 0 ? static_cast<std::uint32_t>(system.f_type)
                                     : 0;
}

// Errors of the attribute calls that say that an attribute cannot be had or
// set here (a file system without attributes or ACLs, a namespace this user
// may not use, a value this file system does not take), not that the disk
// failed: such an attribute is left out.
bool attribute_impossible(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM ||
         error == EACCES || error == EINVAL || error == E2BIG;
}

// Reads what `get` gives (a list of names, or one value) into `into`, which
// grows to what it measures; `readable` is false where there is none to have.
template <typename Get>
bool read_sized(Get get, std::vector<std::uint8_t>& into, bool& readable,
                std::error_code& error) {
  readable = false;
  for (int attempt = 0; attempt < kAttributeAttempts; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    ssize_t got = 0;
    if (size > 0) {
      into.resize(static_cast<std::size_t>(size));
      got = get(into.data(), into.size());
    }
    if (size >= 0 && got >= 0) {
      into.resize(static_cast<std::size_t>(got));
      readable = true;
      return true;
    }
    if (errno == ERANGE) {
      continue;  // longer since it was measured
    }
    if (errno == ENODATA || attribute_impossible(errno)) {
      return true;
    }
    error = errno_error();
    return false;
  }
  error = std::make_error_code(std::errc::result_out_of_range);
  return false;
}

// Sets one extended attribute on `fd`; one that cannot be set here is left
// out (true with `set` false).
bool set_attribute(int fd, const std::string& name,
                   std::span<const std::uint8_t> value, bool& set,
                   std::error_code& error) {
  set = ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
  if (set || attribute_impossible(errno)) {
    return true;
  }
  error = errno_error();
  return false;
}

bool is_loop_device(const struct stat& status) {
  return S_ISBLK(status.st_mode) && major(status.st_rdev) == LOOP_MAJOR;
}

// The file systems whose files show the bytes of other files, under
// identities of their own: a loop device over one of their files holds the
// bytes of a file that its identity does not tell.
bool shows_other_files(std::uint32_t type) {
  constexpr std::array<std::uint32_t, 3> kStacked = {
      OVERLAYFS_SUPER_MAGIC, FUSE_SUPER_MAGIC, ECRYPTFS_SUPER_MAGIC};
  return std::find(kStacked.begin(), kStacked.end(), type) != kStacked.end();
}

// What /sys says of the loop device `device`: the path of the file it holds,
// as the kernel last knew it; nothing where it cannot be read.
std::optional<std::string> backing_path(dev_t device) {
  const std::string where = "/sys/dev/block/" + std::to_string(major(device)) +
                            ":" + std::to_string(minor(device)) +
                            "/loop/backing_file";
  const File file = open_path(AT_FDCWD, where.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text(PATH_MAX + 1, '\0');
  const ssize_t got =
      file ? ::read(file_number(*file), text.data(), text.size()) : -1;
  if (got <= 0 || static_cast<std::size_t>(got) == text.size()) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(got));
  if (text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The file at `path`, where it is the file `reported` on a file system that
// shows its own files, looked at through one descriptor: a file, or a block
// device, whose node `reported` is.
std::optional<FileIdentity> told_file(const std::string& path,
                                      const FileIdentity& reported) {
  const File file =
      open_path(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (!file || !stat_of(*file, status) ||
      (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) ||
      FileIdentity{0, static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino)} != reported ||
      shows_other_files(file_system_of(file_number(*file)))) {
    return std::nullopt;
  }
  return identity_from(status);
}

// The file behind the loop device `device`, open as `fd`. The kernel tells
// its device and inode, which on overlayfs are the overlay's, not those of
// the file in its upper layer whose bytes it holds: so the name /sys gives
// must lead to that very file, not on such a file system. A name that is
// gone ("(deleted)"), stale, or out of this process's reach, leaves the file
// untold.
FileBehind behind_loop(int fd, dev_t device) {
  struct loop_info64 info {};
  if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
    return {errno == ENXIO ? Behind::nothing : Behind::untold, {}};
  }
  // Its device number in the kernel's own encoding: the minor's low byte,
  // the major, then the rest of the minor.
  const std::uint64_t number = info.lo_device;
  const auto major_number = static_cast<unsigned>((number & 0xFFF00U) >> 8U);
  const auto minor_number =
      static_cast<unsigned>((number & 0xFFU) | ((number >> 12U) & 0xFFF00U));
  const FileIdentity reported{
      0, static_cast<std::uint64_t>(makedev(major_number, minor_number)),
      info.lo_inode};
  const std::optional<std::string> path = backing_path(device);
  const std::optional<FileIdentity> told =
      path && !path->empty() && !path->ends_with(" (deleted)")
          ? told_file(*path, reported)
          : std::nullopt;
  if (!told) {
    return {Behind::untold, {}};
  }
  return {Behind::file, *told};
}

// What became of a name that was to be removed only where it holds a given
// file.
enum class Removal {
  removed,  // it held that file, and is gone; or it held nothing
  another,  // it holds another file, which stays
  failed,   // what it holds could not be told, or not removed: it stays
};

// Names drawn before giving up: others may be taken.
constexpr int kAsideAttempts = 100;
// The characters of a temporary name drawn at random: the last ones.
constexpr std::size_t kDrawnCharacters = 6;

std::uint32_t drawn_number() {
  if (const std::optional<std::uint32_t> drawn = system_random_number()) {
    return *drawn;
  }
  // Where the system has none to give: the clock, this process, and a count.
  static std::uint32_t count = 0;
  struct timespec now {};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_nsec) ^
         (process_number() * 0x9E3779B9U) ^ (++count * 0x85EBCA6BU);
}

// A name as long as `name`, its last six characters drawn anew: it fits
// wherever `name` fits (a temporary name ends in six random digits), and no
// other process has been told it.
std::string drawn_like(const std::string& name) {
  std::array<char, kDrawnCharacters + 1> digits{};
  (void)std::snprintf(digits.data(), digits.size(), "%06x",
                      static_cast<unsigned>(drawn_number() & 0xFFFFFFU));
  const std::size_t kept =
      name.size() - std::min(name.size(), kDrawnCharacters);
  return name.substr(0, kept) + digits.data();
}

// Moves what `name` holds in `folder` to a name drawn for it where nothing
// is (RENAME_NOREPLACE): true, with that name in `aside`; else the errno.
bool move_aside(int folder, const std::string& name, std::string& aside,
                int& failure) {
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    aside = drawn_like(name);
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EEXIST) {
      failure = errno;
      return false;
    }
  }
  failure = EEXIST;
  return false;
}

// Gives what was moved aside its name `at` back, where nothing took it
// meanwhile; else it stays where it is, and `at` says so.
void put_back(int folder, const std::string& aside, std::string& at) {
  if (aside != at && ::renameat2(folder, aside.c_str(), folder, at.c_str(),
                                 RENAME_NOREPLACE) != 0) {
    at = aside;
  }
}

// Removes the name `at` from `folder` only where it holds the file
// `expected`. No call removes a name only if it holds a given file: the
// unlink takes whatever has the name at that instant. So what `at` holds is
// first moved to a name drawn just then, that no other process has been
// told, and looked at there; it is removed only if it is `expected`, and
// anything else goes back to `at` (or, where something took `at`
// meanwhile, stays under the drawn name, which `at` then says). What is
// left is the instant between that look and the unlink, a few microseconds,
// in which a file put at the drawn name would be removed: whoever put it
// there would have had to learn the name first. A file system that cannot
// refuse to replace a name (no RENAME_NOREPLACE) has the file looked at
// under `at` itself.
Removal remove_if_holding(int folder, std::string& at,
                          const FileIdentity& expected,
                          std::error_code& error) {
  std::string aside;
  int failure = 0;
  if (!move_aside(folder, at, aside, failure)) {
    if (failure == ENOENT) {
      return Removal::removed;  // nothing there
    }
    if (failure != EINVAL && failure != ENOSYS) {
      error = {failure, std::generic_category()};
      return Removal::failed;
    }
    aside = at;
  }
  struct stat status {};
  if (::fstatat(folder, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return Removal::removed;  // taken away meanwhile
    }
    error = errno_error();
    put_back(folder, aside, at);
    return Removal::failed;
  }
  const bool same = identity_from(status) == expected;
  if (same && ::unlinkat(folder, aside.c_str(), 0) == 0) {
    return Removal::removed;
  }
  error = same ? errno_error() : std::make_error_code(std::errc::file_exists);
  put_back(folder, aside, at);
  return same ? Removal::failed : Removal::another;
}

// After the exchange: removes what came out, under `out`, where the name
// took the new file `made` (not a file that another process put at the
// temporary name before) and what came out is the old file `old`.
Removal settle_exchange(const NameInFolder& at, std::string& out,
                        const FileIdentity& old, const FileIdentity& made,
                        std::error_code& error) {
  if (!named_as_made(at, made, error)) {
    return error == std::errc::file_exists ? Removal::another : Removal::failed;
  }
  return remove_if_holding(file_number(*at.folder), out, old, error);
}

}  // namespace

bool is_null_device(const struct stat& status) {
  return S_ISCHR(status.st_mode) && major(status.st_rdev) == MEM_MAJOR &&
         minor(status.st_rdev) == 3;
}

FileBehind file_behind(int fd, const struct stat& status) {
  if (!is_loop_device(status)) {
    return {};
  }
  // A loop device held only to look at (O_PATH) answers nothing: it is
  // opened anew through the system's own link to it, neither to read nor to
  // write, only to ask.
  const int asked = ::fcntl(fd, F_GETFL);
  File opened;
  if (asked != -1 && (asked & O_PATH) != 0) {
    std::error_code ignored;
    opened = hold_file(reopen(fd, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                       ignored);
    if (!opened) {
      opened = hold_file(
          reopen(fd, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), ignored);
    }
    struct stat again {};
    if (!opened || !stat_of(*opened, again) || !is_loop_device(again) ||
        again.st_rdev != status.st_rdev) {
      return {Behind::untold, {}};  // a loop device that cannot be asked
    }
    fd = file_number(*opened);
  }
  return behind_loop(fd, status.st_rdev);
}

bool remove_capability(int fd, std::error_code& error) {
  if (::fremovexattr(fd, kCapabilityAttribute) != 0 && errno != ENODATA &&
      !attribute_impossible(errno)) {
    error = errno_error();
    return false;
  }
  return true;
}

bool is_process_folder(int folder) {
  return file_system_of(folder) == PROC_SUPER_MAGIC;
}

bool is_mount_point(int fd, std::error_code& error) {
  struct statx extended {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &extended) == 0 &&
      (extended.stx_attributes_mask & kMountRoot) != 0 &&
      (extended.stx_attributes & kMountRoot) != 0) {
    error = std::make_error_code(std::errc::device_or_resource_busy);
    return true;
  }
  return false;
}

bool made_up_as_read(int fd) {
  constexpr std::array<std::uint32_t, 7> kMadeUp = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,      TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC};
  struct statfs file_system {};
  if (::fstatfs(fd, &file_system) != 0) {
    return true;  // what cannot be told is not trusted
  }
  const auto type = static_cast<std::uint32_t>(file_system.f_type);
  return std::find(kMadeUp.begin(), kMadeUp.end(), type) != kMadeUp.end();
}

std::optional<std::uint64_t> block_device_size(int fd) {
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
    return std::nullopt;
  }
  return size;
}

int reopen(int fd, int flags) { return ::open(link_to(fd).c_str(), flags); }

bool read_extended_attributes(int fd, FileAccess& access,
                              std::error_code& error) {
  std::vector<std::uint8_t> names;
  bool listed = false;
  if (!read_sized(
          [fd](void* into, std::size_t size) {
            return ::flistxattr(fd, static_cast<char*>(into), size);
          },
          names, listed, error)) {
    return false;
  }
  for (std::size_t at = 0; listed && at < names.size();) {
    ExtendedAttribute attribute;
    attribute.name = reinterpret_cast<const char*>(names.data() + at);
    at += attribute.name.size() + 1;
    if (attribute.name == kCapabilityAttribute) {
      continue;
    }
    bool readable = false;
    const char* name = attribute.name.c_str();
    if (!read_sized(
            [fd, name](void* into, std::size_t size) {
              return ::fgetxattr(fd, name, into, size);
            },
            attribute.value, readable, error)) {
      return false;
    }
    if (readable) {
      access.attributes.push_back(std::move(attribute));
    }
  }
  return true;
}

bool give_extended_attributes(int fd, const FileAccess& access,
                              AccessKept& kept, AclGiven& acl,
                              std::error_code& error) {
  for (const ExtendedAttribute& attribute : access.attributes) {
    if (attribute.name != kAccessAclAttribute) {
      bool set = false;
      if (!set_attribute(fd, attribute.name, attribute.value, set, error)) {
        return false;
      }
      continue;
    }
    // Where the group is another, the ACL's own entry for the owning group
    // gives it no more than others had; where it cannot be narrowed so, it is
    // not set.
    acl.had_acl = true;
    acl.classes = acl_classes(attribute.value);
    std::vector<std::uint8_t> value = attribute.value;
    if ((kept.group || narrow_acl_group_to_other(value)) &&
        !set_attribute(fd, attribute.name, value, kept.acl, error)) {
      return false;
    }
  }
  // The new file may have taken an ACL from its folder's default: one that
  // the old file did not have would grant more.
  if (!acl.had_acl && ::fremovexattr(fd, kAccessAclAttribute) != 0 &&
      errno != ENODATA && !attribute_impossible(errno)) {
    error = errno_error();
    return false;
  }
  return true;
}

bool start_write_back(const OpenFile& file, std::uint64_t offset,
                      std::uint64_t length, std::error_code& error) {
  if (::sync_file_range(file_number(file), static_cast<off64_t>(offset),
                        static_cast<off64_t>(length),
                        SYNC_FILE_RANGE_WRITE) != 0 &&
      (errno == EIO || errno == ENOSPC)) {
    // The disk failed to take the data: a write error, found early. Other
    // errors only mean that this file cannot be written back this way.
    error = errno_error();
    return false;
  }
  return true;
}

bool names_can_go(const NameInFolder& at) {
  int flags = 0;
  return ::ioctl(file_number(*at.folder), FS_IOC_GETFLAGS, &flags) != 0 ||
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

File create_unnamed(const NameInFolder& at, unsigned mode,
                    std::error_code& error) {
  File file =
      open_path(file_number(*at.folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  // Named later through /proc: without it, it could never be.
  if (!file || ::faccessat(AT_FDCWD, link_to(file_number(*file)).c_str(), F_OK,
                           0) != 0) {
    error = errno_error();
    return nullptr;
  }
  return file;
}

bool link_unnamed(const OpenFile& file, const NameInFolder& at,
                  const std::filesystem::path& name, std::error_code& error) {
  if (::linkat(AT_FDCWD, link_to(file_number(file)).c_str(),
               file_number(*at.folder), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    error = errno_error();
    return false;
  }
  return true;
}

bool rename_new(const OpenFile& /*file*/, const NameInFolder& at,
                const std::filesystem::path& from, const FileIdentity& made,
                std::error_code& error) {
  const int folder = file_number(*at.folder);
  if (::renameat2(folder, from.c_str(), folder, at.name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    // What another process put at `from` before stays where it went: the
    // run fails, and says no more than that the name holds another file.
    return named_as_made(at, made, error);
  }
  if (errno != EINVAL && errno != ENOSYS) {
    error = errno_error();
    return false;
  }
  return rename_if_holding(at, from, std::nullopt, made, error);
}

bool replace_old(const OpenFile& /*file*/, const NameInFolder& at,
                 const std::filesystem::path& from, const FileIdentity& old,
                 const FileIdentity& made, LeftAt& left,
                 std::error_code& error) {
  const int folder = file_number(*at.folder);
  const char* name = at.name.c_str();
  left = LeftAt::temporary_name;
  if (::renameat2(folder, from.c_str(), folder, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      error = errno_error();
      return false;
    }
    return rename_if_holding(at, from, old, made, error);
  }
  // The name holds what `from` held; `from` what the name held.
  left = LeftAt::gone;
  std::string out = from.native();  // where that is from here on
  const Removal old_file = settle_exchange(at, out, old, made, error);
  if (old_file == Removal::removed) {
    return true;
  }
  // Either is not the file it should be, or the old one is not to be
  // removed: the names go back. Where they cannot, both stay, and the
  // reason says so.
  if (::renameat2(folder, out.c_str(), folder, name, RENAME_EXCHANGE) != 0) {
    error =
        make_error_code(old_file == Removal::another ? LeftBeside::other_file
                                                     : LeftBeside::old_file);
    return false;
  }
  // `out` holds the new file again, unless another process put a file at
  // `from` before the exchange or at the name in between: that one stays.
  std::error_code ignored;
  const Removal new_file = remove_if_holding(folder, out, made, ignored);
  if (new_file == Removal::another) {
    error = make_error_code(LeftBeside::other_file);
  }
  // Still there, where it could not be removed: tried again by its owner.
  if (new_file == Removal::failed && out == from.native()) {
    left = LeftAt::temporary_name;
  }
  return false;
}

void remove_name(const OpenFile& folder, const std::filesystem::path& name,
                 const FileIdentity& made) {
  std::string at = name.native();
  std::error_code ignored;  // what cannot be removed stays: nothing is lost
  (void)remove_if_holding(file_number(folder), at, made, ignored);
}

std::optional<std::uint32_t> system_random_number() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof value)) {
    return std::nullopt;
  }
  return value;
}

void advise_large_pages(void* start, std::size_t size) {
  (void)::madvise(start, size, MADV_HUGEPAGE);
}

}  // namespace varnel
