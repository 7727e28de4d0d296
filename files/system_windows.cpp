// rand_s, the C runtime's door to the system's random numbers, is declared
// only on request.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier)

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "files/system.h"
#include "files/system_windows.h"

namespace varnel {

namespace fs = std::filesystem;

std::error_code last_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_TOO_MANY_OPEN_FILES:
      return std::make_error_code(std::errc::too_many_files_open);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code status_error(LONG status) {
  return last_error(::RtlNtStatusToDosError(status));
}

File open_existing(const fs::path& path, DWORD access) {
  return owned(::CreateFileW(path.c_str(), access, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr));
}

File open_in(const OpenFile& folder, const std::wstring& name, DWORD access,
             Opening opening, ULONG options, std::error_code& error,
             SECURITY_DESCRIPTOR* security) {
  // One name: "." and ".." are names like any other to ntdll, and a
  // separator would make it a path.
  constexpr std::size_t kLongestName = 32767;
  if (name.empty() || name == L"." || name == L".." ||
      name.find_first_of(LR"(\/)") != std::wstring::npos ||
      name.size() > kLongestName) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return nullptr;
  }
  const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  UNICODE_STRING text{bytes, bytes, const_cast<PWSTR>(name.c_str())};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE,
                             handle_of(folder), security);
  const bool create = opening == Opening::create_new;
  // A new file is not to be renamed or removed by others while it is held:
  // only through its own handle.
  const ULONG share =
      create ? FILE_SHARE_READ | FILE_SHARE_WRITE : ULONG{kShareAll};
  options |= FILE_SYNCHRONOUS_IO_NONALERT |
             (opening == Opening::no_follow ? FILE_OPEN_REPARSE_POINT : 0U);
  IO_STATUS_BLOCK status{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS result = ::NtCreateFile(
      &handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes,
      &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      create ? FILE_CREATE : FILE_OPEN, options, nullptr, 0);
  if (!NT_SUCCESS(result)) {
    error = status_error(result);
    return nullptr;
  }
  return hold_file(reinterpret_cast<std::intptr_t>(handle), error);
}

namespace {

// ntdll's name of a file as an object: \??\C:\folder\name.
constexpr auto kObjectNameInformation =
    static_cast<OBJECT_INFORMATION_CLASS>(1);

// What Wine's server calls the open file `handle`, whole.
std::optional<fs::path> object_path_of(HANDLE handle) {
  // Room for the longest name a UNICODE_STRING holds, behind it.
  std::vector<ULONGLONG> buffer((sizeof(UNICODE_STRING) + 65536) /
                                sizeof(ULONGLONG));
  ULONG length = 0;
  if (!NT_SUCCESS(::NtQueryObject(
          handle, kObjectNameInformation, buffer.data(),
          static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), &length))) {
    return std::nullopt;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  const std::wstring_view text(name->Buffer, name->Length / sizeof(wchar_t));
  if (!text.starts_with(LR"(\??\)")) {
    return std::nullopt;
  }
  return fs::path(LR"(\\?\)" + std::wstring(text.substr(4)));
}

}  // namespace

bool is_device_namespace(const fs::path& path) {
  return path.native().starts_with(LR"(\\.\)");
}

std::optional<fs::path> final_path_of(HANDLE handle) {
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, kFlags);
  if (needed != 0) {
    std::wstring path(needed, L'\0');
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), needed, kFlags);
    if (length != 0 && length < needed) {
      path.resize(length);
      return fs::path(path);
    }
  }
  // Wine's answer stops at MAX_PATH characters; its server's is whole.
  return answered_by_unix() ? object_path_of(handle) : std::nullopt;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()),
                                b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool answered_by_unix() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                            "wine_get_version") != nullptr;
  return wine;
}

std::optional<std::string> unix_name_of(const fs::path& path) {
  if (!answered_by_unix()) {
    return std::nullopt;
  }
  // Wine's own call, which it gives programs that need the host's names.
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  static const auto to_unix =
      reinterpret_cast<ToUnix>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = to_unix != nullptr ? to_unix(path.c_str()) : nullptr;
  if (name == nullptr) {
    return std::nullopt;
  }
  std::string unix(name);
  (void)::HeapFree(::GetProcessHeap(), 0, name);
  return unix;
}

namespace {

// Gives the open file `handle` the file attributes `attributes`; its times
// of zero are left as they are.
bool set_attributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO information{};
  information.FileAttributes = attributes;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &information,
                                      sizeof information) != 0;
}

// Marks the open file `handle` to be removed when it closes, or takes the
// mark back.
bool remove_on_close(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Gives the file `handle` the DACL of the security descriptor `security`,
// inherited entries coming from its folder as they did to the old file, or
// not where the old file's DACL was protected from them.
bool give_security(HANDLE handle, const std::vector<std::uint8_t>& security,
                   std::error_code& error) {
  auto* descriptor = const_cast<std::uint8_t*>(security.data());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision) == 0 ||
      ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ==
          0) {
    error = last_error();
    return false;
  }
  // No DACL at all grants everyone everything, which is what a file system
  // without ACLs (FAT on a memory card) says of every file: the new file's
  // own DACL then grants no more.
  if (present == FALSE || dacl == nullptr) {
    return true;
  }
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD result = ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr,
                                         nullptr, dacl, nullptr);
  if (result == ERROR_NOT_SUPPORTED || result == ERROR_INVALID_FUNCTION) {
    return true;  // a file system without ACLs: the new file has none either
  }
  if (result != ERROR_SUCCESS) {
    error = last_error(result);
    return false;
  }
  return true;
}

}  // namespace

void ForgetAccess::operator()(FileAccess* access) const {
  delete access;  // NOLINT(cppcoreguidelines-owning-memory)
}

HeldAccess read_access(const OpenFile& file, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle_of(file), &information) == 0) {
    error = last_error();
    return nullptr;
  }
  HeldAccess access{new (std::nothrow)
                        FileAccess{information.dwFileAttributes, {}}};
  if (!access) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  PSECURITY_DESCRIPTOR security = nullptr;
  const DWORD result = ::GetSecurityInfo(handle_of(file), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, nullptr, &security);
  if (result == ERROR_NOT_SUPPORTED || result == ERROR_INVALID_FUNCTION) {
    return access;  // a file system without ACLs: none to keep
  }
  if (result != ERROR_SUCCESS) {
    error = last_error(result);
    return nullptr;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(security);
  access->security.assign(bytes,
                          bytes + ::GetSecurityDescriptorLength(security));
  (void)::LocalFree(security);
  return access;
}

bool give_access(const OpenFile& file, const FileAccess& access,
                 std::error_code& error) {
  // The old file's ACL, or nothing replaced: the new file would otherwise
  // have its folder's, which may grant more. Where the ACL is made from Unix
  // permission bits (Wine), one given would widen them: the new file keeps
  // its owner's read and write alone (create_named), no more than the old
  // file gave.
  if (!answered_by_unix() && !access.security.empty() &&
      !give_security(handle_of(file), access.security, error)) {
    return false;
  }
  const DWORD kept =
      access.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (kept == 0) {
    return true;  // a new file has the archive attribute already
  }
  if (!set_attributes(handle_of(file), kept | FILE_ATTRIBUTE_ARCHIVE)) {
    error = last_error();
    return false;
  }
  return true;
}

bool may_write(const OpenFile& file, const NameInFolder& /*at*/,
               std::error_code& error) {
  // The read-only attribute is what refuses writing on Windows; asked of the
  // file, so that it holds for an administrator under any emulation too.
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle_of(file), &information) == 0) {
    error = last_error();
    return false;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    error = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  return true;
}

bool appends(const OpenFile& /*file*/) { return false; }

bool cut_here(const OpenFile& file, std::error_code& error) {
  if (::SetEndOfFile(handle_of(file)) == 0) {
    error = last_error();
    return false;
  }
  return true;
}

bool drop_privileges(const OpenFile& /*file*/, std::error_code& /*error*/) {
  return true;
}

bool sync_folder(const NameInFolder& /*at*/, std::error_code& /*error*/) {
  return true;
}

bool names_can_go(const NameInFolder& /*at*/) { return true; }

File create_unnamed(const NameInFolder& /*at*/, unsigned /*mode*/,
                    std::error_code& error) {
  // Every temporary file has a name from the start here; the system removes
  // it when it closes, until it is kept.
  error = std::make_error_code(std::errc::operation_not_supported);
  return nullptr;
}

File create_named(const NameInFolder& at, const fs::path& name, unsigned mode,
                  std::error_code& error) {
  // Where files have Unix permission bits (Wine), a file that is to be its
  // owner's alone (a `mode` that gives group and others nothing, as one that
  // replaces another has) is made with an ACL that grants nothing, which is
  // no bits at all, and then given the attributes of a file that is not
  // read-only, which give its owner read and write alone (less the umask):
  // no more than the old file gave, which this user may write.
  SECURITY_DESCRIPTOR none{};
  ACL empty{};
  const bool no_bits =
      (mode & 077U) == 0 && answered_by_unix() &&
      ::InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION) !=
          0 &&
      ::InitializeAcl(&empty, sizeof empty, ACL_REVISION) != 0 &&
      ::SetSecurityDescriptorDacl(&none, TRUE, &empty, FALSE) != 0;
  // In the folder held since the destination was found, whatever its path
  // leads to now.
  File file = open_in(*at.folder, name.native(),
                      GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                      Opening::create_new, FILE_NON_DIRECTORY_FILE, error,
                      no_bits ? &none : nullptr);
  if (!file) {
    return nullptr;
  }
  // Before it is marked: a file with no bits may not be removed there. And
  // marked at once, so that however the program ends, the system removes it
  // through its handle: it is never removed by its name.
  if ((no_bits && !set_attributes(handle_of(*file), FILE_ATTRIBUTE_ARCHIVE)) ||
      !remove_on_close(handle_of(*file), true)) {
    error = last_error();
    return nullptr;
  }
  return file;
}

bool link_unnamed(const OpenFile& /*file*/, const NameInFolder& /*at*/,
                  const fs::path& /*name*/, std::error_code& error) {
  error = std::make_error_code(std::errc::operation_not_supported);
  return false;
}

std::optional<bool> is_link(const OpenFile& folder, const std::wstring& name,
                            HANDLE entry) {
  if (!answered_by_unix()) {
    // A symbolic link or a junction; not a reparse point that stands for
    // the file itself (deduplicated, compressed, a placeholder of a cloud).
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag,
                                       sizeof tag) == 0) {
      return std::nullopt;
    }
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           IsReparseTagNameSurrogate(tag.ReparseTag);
  }
  // Wine follows every link it opens: a link shows as a file whose path is
  // not the one it was opened by.
  const std::optional<fs::path> folder_path = final_path_of(handle_of(folder));
  const std::optional<fs::path> entry_path = final_path_of(entry);
  if (!folder_path || !entry_path) {
    return std::nullopt;
  }
  return !same_path(entry_path->native(), (*folder_path / name).native());
}

bool holds_file(const NameInFolder& at, const FileIdentity& old) {
  std::error_code error;
  const File entry =
      open_in(*at.folder, at.name.native(), 0, Opening::no_follow,
              FILE_NON_DIRECTORY_FILE, error);
  return entry && identity_of(*entry, error) == old &&
         is_link(*at.folder, at.name.native(), handle_of(*entry)) == false;
}

namespace {

// Gives the open `file` the name of `at`, in the folder held there, through
// the file's own handle: FileRenameInformation moves it there,
// FileLinkInformation gives it a second name; either only where nothing has
// that name, unless `replace`.
bool name_through_handle(const OpenFile& file, const NameInFolder& at,
                         FILE_INFORMATION_CLASS how, bool replace,
                         std::error_code& error) {
  const std::wstring& name = at.name.native();
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<ULONGLONG> buffer(
      (sizeof(FILE_RENAME_INFORMATION) + bytes) / sizeof(ULONGLONG) + 1);
  // The same layout for a link as for a rename.
  auto* information = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  information->ReplaceIfExists = replace ? TRUE : FALSE;
  information->RootDirectory = handle_of(*at.folder);
  information->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(static_cast<void*>(information->FileName), name.data(), bytes);
  IO_STATUS_BLOCK status{};
  const NTSTATUS result = ::NtSetInformationFile(
      handle_of(file), &status, information,
      static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)), how);
  if (!NT_SUCCESS(result)) {
    error = status_error(result);
    return false;
  }
  return true;
}

// Whether the name of `at` holds `file` now that it has been given. Wine's
// server renames and links a file by the paths that it and the folder had
// when they were opened, not through their handles: where a folder on the
// way has been moved since, it named another file, elsewhere. (Windows
// names the file itself.)
bool named_as_asked(const OpenFile& file, const NameInFolder& at,
                    std::error_code& error) {
  if (!answered_by_unix()) {
    return true;
  }
  const std::optional<FileIdentity> identity = identity_of(file, error);
  if (identity && holds_file(at, *identity)) {
    return true;
  }
  error = std::make_error_code(std::errc::resource_unavailable_try_again);
  return false;
}

// Renames the temporary `file` to the name of `at`. Its mark to be removed
// is taken back for the rename alone, and set again if it fails, so that the
// file goes when it closes; once renamed, it is never marked again.
bool rename_temporary(const OpenFile& file, const NameInFolder& at,
                      bool replace, std::error_code& error) {
  if (!remove_on_close(handle_of(file), false)) {
    error = last_error();
    return false;
  }
  if (!name_through_handle(file, at, FileRenameInformation, replace, error)) {
    (void)remove_on_close(handle_of(file), true);
    return false;
  }
  return named_as_asked(file, at, error);
}

}  // namespace

bool rename_new(const OpenFile& file, const NameInFolder& at,
                const fs::path& /*from*/, const FileIdentity& /*made*/,
                std::error_code& error) {
  // Where Unix answers (Wine), a rename that must replace nothing replaces a
  // link that leads nowhere, which it takes for nothing: the new file takes
  // the name as a second link instead, which nothing already there lets
  // through, and its temporary name goes when it closes, marked as it is.
  if (answered_by_unix()) {
    if (name_through_handle(file, at, FileLinkInformation, false, error)) {
      return named_as_asked(file, at, error);
    }
    if (error == std::errc::file_exists) {
      return false;
    }
    // A file system without hard links (FAT) has no links of Unix either.
  }
  return rename_temporary(file, at, false, error);
}

bool replace_old(const OpenFile& file, const NameInFolder& at,
                 const fs::path& /*from*/, const FileIdentity& old,
                 const FileIdentity& /*made*/, LeftAt& left,
                 std::error_code& error) {
  left = LeftAt::temporary_name;  // it goes through its own handle
  // Windows cannot exchange two names: the name must still hold the file
  // checked, itself and not a link to it, just before it is renamed over,
  // which leaves the instant between the two. One rename, so that no moment
  // passes without the old file or the new one at the name (ReplaceFileW
  // first moves the old file aside).
  if (!holds_file(at, old)) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  return rename_temporary(file, at, true, error);
}

void remove_name(const OpenFile& /*folder*/, const fs::path& /*name*/,
                 const FileIdentity& /*made*/) {
  // A temporary file is removed through its own handle, marked from when it
  // is made: at its name there may be another file by now.
}

fs::path path_for_system(const fs::path& path) {
  const std::wstring& name = path.native();
  if (name.empty() || name.starts_with(LR"(\\?\)") ||
      is_device_namespace(path)) {
    return path;
  }
  // The full path, with "." and ".." resolved and the trailing dots and
  // blanks of a name dropped, as Windows does to a name it is given: the
  // prefix turns all of that off.
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return path;
  }
  std::wstring full(size, L'\0');
  const DWORD length =
      ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return path;
  }
  full.resize(length);
  if (is_device_namespace(full)) {
    return full;  // a device's name (NUL, CON): no file to reach by a path
  }
  if (full.starts_with(LR"(\\)")) {
    return LR"(\\?\UNC\)" + full.substr(2);  // \\server\share\...
  }
  return LR"(\\?\)" + full;
}

void ignore_file_size_signal() {}

std::optional<std::uint32_t> system_random_number() {
  unsigned int drawn = 0;
  if (::rand_s(&drawn) != 0) {
    return std::nullopt;
  }
  return drawn;
}

std::uint32_t process_number() { return ::GetCurrentProcessId(); }

// Large pages here need a privilege that users do not have.
void advise_large_pages(void* /*start*/, std::size_t /*size*/) {}

}  // namespace varnel
