// What the Windows bodies of the porting layer share among themselves.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/system.h"

namespace varnel {

inline constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The last error, in the words the C runtime gives it where it has some, as
// the messages gave it when files were opened through the C runtime.
[[nodiscard]] std::error_code last_error(DWORD code = ::GetLastError());

// What a call of ntdll returned, as an error of the same words.
[[nodiscard]] std::error_code status_error(LONG status);

// What a replaced file hands on, on Windows.
struct FileAccess {
  DWORD attributes = 0;                // hidden, system, read-only...
  std::vector<std::uint8_t> security;  // the DACL, self-relative
};

[[nodiscard]] HANDLE handle_of(const OpenFile& file);

// A handle, held: INVALID_HANDLE_VALUE is none, and GetLastError still tells
// why.
[[nodiscard]] File owned(HANDLE handle);

// Opens `path` with `access`, shared every way, links followed.
[[nodiscard]] File open_existing(const std::filesystem::path& path,
                                 DWORD access);

// How open_in opens a name in a folder.
enum class Opening {
  follow,      // links followed, as the system follows them
  no_follow,   // a link itself (Wine follows it all the same)
  create_new,  // a new file, where nothing has the name
};

// Opens `name`, one name with no separator, in the folder held as `folder`
// (never by a path from the root again), with `access`; `options` are
// NtCreateFile's (FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE). A new file
// gets `security` where it is not null.
[[nodiscard]] File open_in(const OpenFile& folder, const std::wstring& name,
                           DWORD access, Opening opening, ULONG options,
                           std::error_code& error,
                           SECURITY_DESCRIPTOR* security = nullptr);

// The path by which the system knows the open file `handle`, links and
// drive mappings followed: \\?\C:\folder\name.
[[nodiscard]] std::optional<std::filesystem::path> final_path_of(HANDLE handle);

// Whether two paths name the same place, as Windows compares names: without
// regard to letter case.
[[nodiscard]] bool same_path(const std::wstring& a, const std::wstring& b);

// Whether the system that answers Windows' calls is Unix (Wine). Its files
// have Unix permission bits, from which it makes the ACL a program reads,
// and into which it turns an ACL a program gives, wider ones: the owner's
// access goes to the group too, and the folder's to others. A Unix link is
// followed wherever it is opened, and one that leads nowhere is nothing to
// it, which a rename that must not replace anything replaces.
[[nodiscard]] bool answered_by_unix();

// Under Wine, the host's name of the file at the full path `path`, as it is
// written (links not followed); nothing elsewhere.
[[nodiscard]] std::optional<std::string> unix_name_of(
    const std::filesystem::path& path);

// Whether `path` names a device by the device namespace: \\.\COM1, \\.\pipe\x.
[[nodiscard]] bool is_device_namespace(const std::filesystem::path& path);

// Whether `entry`, opened as `name` in the folder held as `folder` without
// following a link (Opening::no_follow), is a link: a symbolic link or a
// junction. Nothing where that cannot be told.
[[nodiscard]] std::optional<bool> is_link(const OpenFile& folder,
                                          const std::wstring& name,
                                          HANDLE entry);

// Whether the name of `at` holds the file `old` itself, not a link to it.
[[nodiscard]] bool holds_file(const NameInFolder& at, const FileIdentity& old);

}  // namespace varnel
