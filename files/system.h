// The porting layer: what the rest of files/ asks of the system, each with
// one body for POSIX systems (*_posix.cpp, Linux's own in *_linux.cpp) and
// one for Windows (*_windows.cpp). Failures come back in an error code taken
// where the call failed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "files/destination.h"
#include "files/file.h"
#include "files/file_access.h"

namespace varnel {

// What a failed call of the C library or of POSIX left in errno, as an error
// code: EIO where it says nothing.
[[nodiscard]] inline std::error_code errno_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// What was found so far of a destination, found unusable for `why`.
[[nodiscard]] DestinationFound unusable(DestinationFound found,
                                        std::error_code why);

// The system's file `number` (a descriptor or a handle), held: null, with
// the error, where `number` is none or there is no memory to hold it.
[[nodiscard]] File hold_file(std::intptr_t number, std::error_code& error);

// What `file` is, asked of the file itself, with the file behind it for a
// loop device.
[[nodiscard]] FileFacts facts_of(const OpenFile& file);

// The identity of `file`, asked of it; nothing, with the reason, where that
// fails (on Windows: no file on a disk, EBADF).
[[nodiscard]] std::optional<FileIdentity> identity_of(const OpenFile& file,
                                                      std::error_code& error);

// Opens the file at `path` for reading, without waiting at the open (a FIFO
// no writer has opened yet opens at once), and takes its facts.
[[nodiscard]] File open_to_read(const std::filesystem::path& path,
                                std::error_code& error);

// Reads all that `file` hands on: null only when that failed otherwise than
// by what this file system or this user cannot have (an I/O error).
[[nodiscard]] HeldAccess read_access(const OpenFile& file,
                                     std::error_code& error);

// Gives the new `file` all of `access` that this process may give; where
// the group or the ACL cannot be kept, access is narrowed, never widened
// (see kept_access.h).
[[nodiscard]] bool give_access(const OpenFile& file, const FileAccess& access,
                               std::error_code& error);

// Whether this user may write the file found open as `file` at `at`: what
// its mode and ACL say, or on Windows its read-only attribute.
[[nodiscard]] bool may_write(const OpenFile& file, const NameInFolder& at,
                             std::error_code& error);

// Whether `file` is written at its end whatever its position (O_APPEND).
[[nodiscard]] bool appends(const OpenFile& file);

// Cuts `file` where it stands: what it held after that is gone.
[[nodiscard]] bool cut_here(const OpenFile& file, std::error_code& error);

// Takes from `file`, about to get new contents as it stands, what gave its
// old contents a privilege: set-ID bits, and on Linux a file capability.
[[nodiscard]] bool drop_privileges(const OpenFile& file,
                                   std::error_code& error);

// Makes the names in the folder of `at` reach the disk (a rename is written
// through on Windows: nothing to do there).
[[nodiscard]] bool sync_folder(const NameInFolder& at, std::error_code& error);

// Whether names can be taken away in the folder of `at`: not in one that
// only takes new ones (Linux: chattr +a).
[[nodiscard]] bool names_can_go(const NameInFolder& at);

// A new file in the folder of `at` without a name (Linux: O_TMPFILE, where
// it can be named later): gone once closed unless named. Null elsewhere.
[[nodiscard]] File create_unnamed(const NameInFolder& at, unsigned mode,
                                  std::error_code& error);

// A new file `name` in the folder of `at`, where nothing may be yet
// (Windows: removed when it closes, unless it has taken its name). `mode`:
// its permission bits on POSIX systems, before the umask.
[[nodiscard]] File create_named(const NameInFolder& at,
                                const std::filesystem::path& name,
                                unsigned mode, std::error_code& error);

// Gives `file`, made without a name, the name `name` in the folder of `at`,
// where nothing may be yet.
[[nodiscard]] bool link_unnamed(const OpenFile& file, const NameInFolder& at,
                                const std::filesystem::path& name,
                                std::error_code& error);

// Renames `from`, the new `file` known as `made`, in the folder of `at` to
// its name, only where nothing has it: EEXIST where something does, or the
// name then holds another file than `made` (one put at `from` before).
// Windows renames the file through its handle, never by a name.
[[nodiscard]] bool rename_new(const OpenFile& file, const NameInFolder& at,
                              const std::filesystem::path& from,
                              const FileIdentity& made, std::error_code& error);

// Where the new file is once replace_old has failed.
enum class LeftAt {
  temporary_name,  // still at `from`: its owner removes it
  gone,            // gone, or `from` holds another's file, which stays
};

// Renames `from` (the new `file`, known as `made`) in the folder of `at`
// onto its name, only while that name holds the file `old`: exchanged where
// the file system can, and exchanged back if what came out is not `old` or
// what went in not `made`; elsewhere the name is checked just before. EEXIST
// when another file holds the name; LeftBeside (output_errors.h) when a file
// stays under a temporary name. On failure, `left` says where the new file is.
[[nodiscard]] bool replace_old(const OpenFile& file, const NameInFolder& at,
                               const std::filesystem::path& from,
                               const FileIdentity& old,
                               const FileIdentity& made, LeftAt& left,
                               std::error_code& error);

// Removes `name` from `folder`, but only where it still holds the file
// `made` (Windows: nothing; a temporary file goes through its own handle).
void remove_name(const OpenFile& folder, const std::filesystem::path& name,
                 const FileIdentity& made);

// A copy of `file`, as its own descriptor or handle, with its facts.
[[nodiscard]] File copy_of(const OpenFile& file, std::error_code& error);

// `path` in the form that the system calls take at any length: on Windows
// its full path behind the \\?\ prefix (past MAX_PATH); elsewhere itself.
[[nodiscard]] std::filesystem::path path_for_system(
    const std::filesystem::path& path);

// A file size limit makes a write fail (EFBIG) instead of ending the program
// with SIGXFSZ: the write is then reported, and the unfinished file removed.
void ignore_file_size_signal();

// A number no other process can foresee, from the system's random source
// where it has one to give.
[[nodiscard]] std::optional<std::uint32_t> system_random_number();

// A number of this process.
[[nodiscard]] std::uint32_t process_number();

// Asks the system to back `size` bytes from `start`, aligned to a large
// page, with large pages (Linux; elsewhere nothing): only a hint.
void advise_large_pages(void* start, std::size_t size);

}  // namespace varnel
