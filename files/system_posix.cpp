#include "files/system_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

namespace varnel {

std::optional<FileIdentity> identity_of(const OpenFile& file,
                                        std::error_code& error) {
  struct stat status {};
  if (!stat_of(file, status)) {
    error = errno_error();
    return std::nullopt;
  }
  return identity_from(status);
}

namespace {

// Gives `fd` the owner and group of `access`, where the process may, and
// notes in `kept` what it could not. Only the superuser may give a file away,
// and only a member may give it to a group: what the process may not set
// stays its own.
bool give_owner(int fd, const FileAccess& access, AccessKept& kept,
                std::error_code& error) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    error = errno_error();
    return false;
  }
  const auto owner = static_cast<uid_t>(access.owner);
  const auto group = static_cast<gid_t>(access.group);
  kept.owner = now.st_uid == owner;
  kept.group = now.st_gid == group;
  if (kept.owner && kept.group) {
    return true;
  }
  if (::fchown(fd, owner, group) == 0) {
    kept.owner = kept.group = true;
    return true;
  }
  if (errno != EPERM) {
    error = errno_error();
    return false;
  }
  if (!kept.group) {
    if (::fchown(fd, static_cast<uid_t>(-1), group) == 0) {
      kept.group = true;
    } else if (errno != EPERM) {
      error = errno_error();
      return false;
    }
  }
  return true;
}

}  // namespace

void ForgetAccess::operator()(FileAccess* access) const {
  delete access;  // NOLINT(cppcoreguidelines-owning-memory)
}

HeldAccess read_access(const OpenFile& file, std::error_code& error) {
  struct stat status {};
  if (!stat_of(file, status)) {
    error = errno_error();
    return nullptr;
  }
  HeldAccess access{new (std::nothrow) FileAccess{
      status.st_mode & 07777U, status.st_uid, status.st_gid, {}}};
  if (!access) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  if (!read_extended_attributes(file_number(file), *access, error)) {
    return nullptr;
  }
  return access;
}

bool give_access(const OpenFile& file, const FileAccess& access,
                 std::error_code& error) {
  const int fd = file_number(file);
  AccessKept kept;
  AclGiven acl;
  if (!give_owner(fd, access, kept, error) ||
      !give_extended_attributes(fd, access, kept, acl, error)) {
    return false;
  }
  // After the owner, whose change clears the set-user-ID bits, and after the
  // ACL, which sets the group bits of its own.
  if (::fchmod(fd, static_cast<mode_t>(kept_mode(access.mode, kept, acl.had_acl,
                                                 acl.classes))) != 0) {
    error = errno_error();
    return false;
  }
  return true;
}

bool may_write(const OpenFile& /*file*/, const NameInFolder& at,
               std::error_code& error) {
  // Asked of the name, which still holds the file: what took it since is
  // found out before it is replaced.
  if (::faccessat(file_number(*at.folder), at.name.c_str(), W_OK,
                  AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno_error();
    return false;
  }
  return true;
}

bool appends(const OpenFile& file) {
  const int flags = ::fcntl(file_number(file), F_GETFL);
  return flags != -1 && (flags & O_APPEND) != 0;
}

bool cut_here(const OpenFile& file, std::error_code& error) {
  const off_t at = ::lseek(file_number(file), 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(file_number(file), at) != 0) {
    error = errno_error();
    return false;
  }
  return true;
}

bool drop_privileges(const OpenFile& file, std::error_code& error) {
  constexpr mode_t kSetIds = S_ISUID | S_ISGID;
  struct stat status {};
  if (!stat_of(file, status) ||
      ((status.st_mode & kSetIds) != 0 &&
       ::fchmod(file_number(file), status.st_mode & 07777U & ~kSetIds) != 0)) {
    error = errno_error();
    return false;
  }
  return remove_capability(file_number(file), error);
}

bool sync_folder(const NameInFolder& at, std::error_code& error) {
  // A file system that cannot sync a folder says EINVAL: there is nothing
  // more to make durable there.
  const int held = file_number(*at.folder);
  if (::fsync(held) == 0 || errno == EINVAL) {
    return true;
  }
  // A folder held only to look at (it could not be opened to be read when
  // it was found) is opened to be read now.
  const File folder =
      errno == EBADF ? open_path(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : nullptr;
  if (!folder || (::fsync(file_number(*folder)) != 0 && errno != EINVAL)) {
    error = errno_error();
    return false;
  }
  return true;
}

File create_named(const NameInFolder& at, const std::filesystem::path& name,
                  unsigned mode, std::error_code& error) {
  File file =
      open_path(file_number(*at.folder), name.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  if (!file) {
    error = errno_error();
  }
  return file;
}

bool named_as_made(const NameInFolder& at, const FileIdentity& made,
                   std::error_code& error) {
  struct stat now {};
  if (::fstatat(file_number(*at.folder), at.name.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno_error();
    return false;
  }
  if (identity_from(now) != made) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  return true;
}

bool rename_if_holding(const NameInFolder& at,
                       const std::filesystem::path& from,
                       const std::optional<FileIdentity>& old,
                       const FileIdentity& made, std::error_code& error) {
  const int folder = file_number(*at.folder);
  struct stat now {};
  const bool there =
      ::fstatat(folder, at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) {
    error = errno_error();
    return false;
  }
  if (there != old.has_value() || (there && identity_from(now) != *old)) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  if (::renameat(folder, from.c_str(), folder, at.name.c_str()) != 0) {
    error = errno_error();
    return false;
  }
  return named_as_made(at, made, error);
}

std::filesystem::path path_for_system(const std::filesystem::path& path) {
  return path;
}

void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  (void)::sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGXFSZ, &action, nullptr);
}

std::uint32_t process_number() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace varnel
