// What the POSIX bodies of the porting layer share among themselves, and
// what each POSIX system does its own way (Linux: system_linux.cpp).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/kept_access.h"
#include "files/system.h"

namespace varnel {

// One extended attribute of a file.
struct ExtendedAttribute {
  std::string name;
  std::vector<std::uint8_t> value;
};

// What a replaced file hands on, on POSIX systems: its permission bits,
// owner and group, and the extended attributes this user may read, its
// access ACL among them, but a file capability.
struct FileAccess {
  unsigned mode = 0;
  unsigned owner = 0;
  unsigned group = 0;
  std::vector<ExtendedAttribute> attributes;
};

[[nodiscard]] int file_number(const OpenFile& file);

// openat, held: null with errno set where it fails.
[[nodiscard]] File open_path(int folder, const char* name, int flags,
                             mode_t mode = 0);

[[nodiscard]] bool stat_of(const OpenFile& file, struct stat& status);

[[nodiscard]] FileIdentity identity_from(const struct stat& status);

// What the file open as `fd`, whose status is `status`, is.
[[nodiscard]] FileFacts facts_from(int fd, const struct stat& status);

// The same of a destination found, as it was looked at: a regular file's
// length whatever its file system.
[[nodiscard]] FileFacts facts_found(int fd, const struct stat& status);

// Renames `from` in the folder of `at` onto its name, when the name holds
// the file `old`, or with no `old`, nothing: compared just before the
// rename, for file systems that cannot exchange names or refuse to replace.
// EEXIST where the name holds another file, before or after (then not the
// new file `made`, but one that another process put at `from`).
[[nodiscard]] bool rename_if_holding(const NameInFolder& at,
                                     const std::filesystem::path& from,
                                     const std::optional<FileIdentity>& old,
                                     const FileIdentity& made,
                                     std::error_code& error);

// Whether the name of `at` holds the file `made`, as it should once it is
// named: false with EEXIST where it holds another.
[[nodiscard]] bool named_as_made(const NameInFolder& at,
                                 const FileIdentity& made,
                                 std::error_code& error);

// Whether `folder` is of the system's own file system of processes (/proc),
// whose links name open files rather than places.
[[nodiscard]] bool is_process_folder(int folder);

// Whether the file open as `fd` is mounted over another (a bind mount),
// which only an unmount can take away, not a rename: EBUSY then.
[[nodiscard]] bool is_mount_point(int fd, std::error_code& error);

// Whether the file open as `fd` is of one of the kernel's own file systems,
// whose contents are made up as they are read (/proc, /sys).
[[nodiscard]] bool made_up_as_read(int fd);

// The size of the block device open as `fd`.
[[nodiscard]] std::optional<std::uint64_t> block_device_size(int fd);

// Whether the device `status` stands for is the null device.
[[nodiscard]] bool is_null_device(const struct stat& status);

// For a loop device open as `fd` (opened only to look at it, or to read),
// the file whose bytes it holds; nothing for any other device.
[[nodiscard]] FileBehind file_behind(int fd, const struct stat& status);

// Opens the file that `fd` has open anew with `flags`, through the system's
// own link to it and not by any name; -1, with errno set, where it cannot
// (no /proc).
[[nodiscard]] int reopen(int fd, int flags);

// Starts the disk on `length` bytes of `file` from `offset`, without waiting
// (Linux: sync_file_range): FileMethods::write_back.
[[nodiscard]] bool start_write_back(const OpenFile& file, std::uint64_t offset,
                                    std::uint64_t length,
                                    std::error_code& error);

// Removes the file capability of `fd`, where it has one.
[[nodiscard]] bool remove_capability(int fd, std::error_code& error);

// Adds the extended attributes of `fd` that this user may read to `access`:
// false only when reading them failed otherwise than by what this file
// system or user cannot have.
[[nodiscard]] bool read_extended_attributes(int fd, FileAccess& access,
                                            std::error_code& error);

// What giving the extended attributes of an old file found of its ACL.
struct AclGiven {
  bool had_acl = false;               // the old file had an access ACL
  std::optional<AclClasses> classes;  // its classes, where they could be read
};

// Gives `fd` the extended attributes of `access` but those that cannot be
// set here, its ACL narrowed where the group is not kept (`kept`); notes in
// `kept` and `acl` what the mode must then say.
[[nodiscard]] bool give_extended_attributes(int fd, const FileAccess& access,
                                            AccessKept& kept, AclGiven& acl,
                                            std::error_code& error);

}  // namespace varnel
