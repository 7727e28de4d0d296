// Where a name given for an output leads, on Windows. The path is walked a
// folder at a time from its root, each folder held open and the next name
// opened in it, so that the folder where the output is made and named is
// the one the path led to when it was looked at, whatever it leads to later.
// Links are followed as the system follows them, but in a folder where
// others may add names (Everyone, Users) only one of this user's, of the
// folder owner's or of the system's, as Linux's protected_symlinks has it.
// A file is replaced only where the system says it is (its final path),
// never through a link.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/argument_path.h"
#include "files/destination.h"
#include "files/system.h"
#include "files/system_windows.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// A full path (\\?\C:\a\b) cut into its root (\\?\C:\, \\?\UNC\server\share\)
// and the names after it.
struct Steps {
  std::wstring root;
  std::vector<std::wstring> names;
  bool folder = false;  // it ends in a separator: it must lead to a folder
};

std::optional<Steps> steps_of(const fs::path& full) {
  const std::wstring& text = full.native();
  constexpr std::wstring_view kPrefix = LR"(\\?\)";
  if (!text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  // The root: a drive (C:) or a volume, or UNC, a server and a share.
  std::size_t at = kPrefix.size();
  const int parts =
      std::wstring_view(text).substr(at).starts_with(LR"(UNC\)") ? 3 : 1;
  for (int part = 0; part < parts; ++part) {
    const std::size_t end = text.find(L'\\', at);
    if (end == std::wstring::npos || end == at) {
      return std::nullopt;
    }
    at = end + 1;
  }
  Steps steps{text.substr(0, at), {}, text.ends_with(L'\\')};
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(L'\\', at), text.size());
    if (end > at) {
      steps.names.push_back(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return steps;
}

// A security identifier, copied out of a security descriptor.
using Sid = std::vector<std::uint8_t>;

// What the rule for links and files in shared folders needs of a file: its
// owner, and for a folder whether others may add names to it.
struct Security {
  std::optional<Sid> owner;  // nothing where it cannot be read
  bool shared = true;        // so where it cannot be read
};

bool is_sid(const void* sid, WELL_KNOWN_SID_TYPE kind) {
  std::vector<std::uint8_t> known(SECURITY_MAX_SID_SIZE);
  auto size = static_cast<DWORD>(known.size());
  return ::CreateWellKnownSid(kind, nullptr, known.data(), &size) != 0 &&
         ::EqualSid(const_cast<void*>(sid), known.data()) != 0;
}

// Everyone, or any user who has logged on, or none at all.
bool is_anyone(const void* sid) {
  return is_sid(sid, WinWorldSid) || is_sid(sid, WinAuthenticatedUserSid) ||
         is_sid(sid, WinBuiltinUsersSid) || is_sid(sid, WinAnonymousSid);
}

// Whether the DACL `dacl` of a folder lets anyone add a file or a folder to
// it (Wine: a folder whose Unix bits let others write).
bool others_may_add(ACL* dacl) {
  constexpr ACCESS_MASK kAdd =
      FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (::GetAce(dacl, index, &entry) == 0) {
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;  // refuses, or applies to what is made in the folder only
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kAdd) != 0 && is_anyone(&allowed->SidStart)) {
      return true;
    }
  }
  return false;
}

Security security_of(HANDLE handle) {
  Security security;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return security;
  }
  if (owner != nullptr && ::IsValidSid(owner) != 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(owner);
    security.owner = Sid(bytes, bytes + ::GetLengthSid(owner));
  }
  // No DACL grants everyone everything.
  security.shared = dacl == nullptr || others_may_add(dacl);
  (void)::LocalFree(descriptor);
  return security;
}

// The user this program runs as.
std::optional<Sid> user_sid() {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return std::nullopt;
  }
  const File owned_token = owned(token);
  std::vector<ULONGLONG> buffer(
      (sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(ULONGLONG) + 1);
  DWORD size = 0;
  if (::GetTokenInformation(
          token, TokenUser, buffer.data(),
          static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG)), &size) == 0) {
    return std::nullopt;
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return Sid(bytes, bytes + ::GetLengthSid(sid));
}

// Whether a link or file that `owner` owns (nothing: that cannot be told),
// in a folder of `folder`, may be used: anywhere others may not add names;
// where they may, only this user's, the folder owner's or the system's.
// Under Wine every other Unix user is one anonymous owner: never the
// folder's.
bool may_use(const Security& folder, const std::optional<Sid>& owner) {
  if (!folder.shared) {
    return true;
  }
  if (!owner || is_sid(owner->data(), WinAnonymousSid)) {
    return false;
  }
  const std::optional<Sid> user = user_sid();
  return (user && *owner == *user) ||
         (folder.owner && *owner == *folder.owner) ||
         is_sid(owner->data(), WinLocalSystemSid) ||
         is_sid(owner->data(), WinBuiltinAdministratorsSid);
}

bool is_folder(const OpenFile& file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return ::GetFileInformationByHandle(handle_of(file), &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens `name` in `folder`, to read its owner and ACL where this user may,
// else only to look at it.
File look_in(const OpenFile& folder, const std::wstring& name, Opening opening,
             ULONG options, std::error_code& error) {
  File entry = open_in(folder, name, READ_CONTROL, opening, options, error);
  if (!entry && error == std::errc::permission_denied) {
    entry = open_in(folder, name, 0, opening, options, error);
  }
  return entry;
}

// A walk along a path, a name at a time.
struct PathWalk {
  File folder;                // where it stands, held
  bool through_link = false;  // a link was followed on the way
};

// Opens `name` in the walk's folder, through a link only where the rule
// lets it follow one. `link` says whether it was one: one that leads
// nowhere fails with ENOENT, as nothing there does.
File enter(PathWalk& walk, const std::wstring& name, ULONG options, bool& link,
           std::error_code& error) {
  const File probe = look_in(*walk.folder, name, Opening::no_follow, 0, error);
  if (!probe) {
    return nullptr;
  }
  link = is_link(*walk.folder, name, handle_of(*probe)).value_or(true);
  if (link) {
    walk.through_link = true;
    // Wine opens what a link leads to, however it is asked: the link's own
    // owner cannot be had there.
    const std::optional<Sid> owner = answered_by_unix()
                                         ? std::nullopt
                                         : security_of(handle_of(*probe)).owner;
    if (!may_use(security_of(handle_of(*walk.folder)), owner)) {
      error = std::make_error_code(std::errc::permission_denied);
      return nullptr;
    }
  }
  File entry = look_in(*walk.folder, name, Opening::follow, options, error);
  // What was looked at is what is opened: no link put there meanwhile.
  std::error_code untold;  // a file without an identity is none found
  if (entry && !link &&
      identity_of(*entry, untold) != identity_of(*probe, untold)) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return nullptr;
  }
  return entry;
}

// Walks from the root of `steps` through its first `count` names, each a
// folder, and holds the last.
bool walk_folders(const Steps& steps, std::size_t count, PathWalk& walk,
                  std::error_code& error) {
  walk.folder = open_existing(steps.root, READ_CONTROL);
  if (!walk.folder) {
    walk.folder = open_existing(steps.root, 0);
  }
  if (!walk.folder) {
    error = last_error();
    return false;
  }
  for (std::size_t step = 0; step < count; ++step) {
    bool link = false;
    File next =
        enter(walk, steps.names[step], FILE_DIRECTORY_FILE, link, error);
    if (!next) {
      return false;
    }
    walk.folder = std::move(next);
  }
  return true;
}

// Under Wine its server opens every file, and /dev/stdout, /dev/fd/N or
// /proc/self/... name what the server has open, not this program: a name
// under /dev or /proc reached through a link is one of those.
bool names_wines_own(const fs::path& full, bool through_link) {
  if (!through_link) {
    return false;
  }
  const std::optional<std::string> name = unix_name_of(full);
  return name && (name->starts_with("/dev/") || name->starts_with("/proc/"));
}

// The folder of the final path `final`, held, and the file's name in it.
bool folder_of(const fs::path& final, NameInFolder& at,
               std::error_code& error) {
  const std::optional<Steps> steps = steps_of(final);
  if (!steps || steps->names.empty()) {
    error = std::make_error_code(std::errc::no_such_device_or_address);
    return false;
  }
  PathWalk walk;
  if (!walk_folders(*steps, steps->names.size() - 1, walk, error)) {
    return false;
  }
  at = NameInFolder{std::move(walk.folder), steps->names.back()};
  return true;
}

// Where the file open as `entry`, reached by the name `name` in the walk's
// folder, is named: as the system says it is (OUT.HY for out.hy), in its
// folder held open, where that name holds this very file and no link to it.
bool where_named(PathWalk& walk, const std::wstring& name,
                 const OpenFile& entry, const FileIdentity& identity,
                 NameInFolder& at, std::error_code& error) {
  const std::optional<fs::path> final = final_path_of(handle_of(entry));
  const std::optional<fs::path> here = final_path_of(handle_of(*walk.folder));
  if (!final || !here) {
    error = std::make_error_code(std::errc::no_such_device_or_address);
    return false;
  }
  at = NameInFolder{std::move(walk.folder), final->filename()};
  if (!same_path(final->native(), (*here / name).native()) &&
      !folder_of(*final, at, error)) {
    return false;
  }
  if (!holds_file(at, identity)) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
  }
  return true;
}

// The file open as `entry`, reached by the name `name` in the walk's folder:
// replaced where the system says it is, in that folder held open, and only
// when the name there is this very file and no link to it. Under Wine, in a
// folder others may add names to, another user's file is not replaced.
DestinationFound judge_disk_file(DestinationFound found, PathWalk walk,
                                 const std::wstring& name,
                                 const OpenFile& entry) {
  std::error_code error;
  const std::optional<FileIdentity> identity = identity_of(entry, error);
  if (!identity) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::no_such_device_or_address));
  }
  if (!where_named(walk, name, entry, *identity, found.at, error)) {
    return unusable(std::move(found), error);
  }
  // Read to be judged, and only if it is still the file found: never opened
  // for writing just to look.
  found.held = open_in(*found.at.folder, found.at.name.native(),
                       GENERIC_READ | READ_CONTROL, Opening::follow,
                       FILE_NON_DIRECTORY_FILE, error);
  if (!found.held) {
    return unusable(std::move(found), error);
  }
  found.facts = facts_of(*found.held);
  if (found.facts.kind != FileKind::regular ||
      found.facts.identity != identity) {
    return unusable(
        std::move(found),
        std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (answered_by_unix() &&
      !may_use(security_of(handle_of(*found.at.folder)),
               security_of(handle_of(*found.held)).owner)) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::permission_denied));
  }
  found.kind = Destination::regular_file;
  return found;
}

// What the walk finds at the last name of `steps`, the full path `full`.
DestinationFound walked_to(DestinationFound found, const fs::path& full,
                           const Steps& steps) {
  PathWalk walk;
  std::error_code error;
  if (!walk_folders(steps, steps.names.size() - 1, walk, error)) {
    return unusable(std::move(found), error);
  }
  const std::wstring& last = steps.names.back();
  bool link = false;
  const File entry = enter(walk, last, 0, link, error);
  if (names_wines_own(full, walk.through_link)) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (!entry) {
    // A link that leads nowhere: where it would lead is not asked, and no
    // file is put in its place.
    if (error != std::errc::no_such_file_or_directory || link || steps.folder) {
      return unusable(std::move(found), error);
    }
    found.kind = Destination::nothing;
    found.at = NameInFolder{std::move(walk.folder), last};
    return found;
  }
  if (::GetFileType(handle_of(*entry)) != FILE_TYPE_DISK) {
    found.kind = Destination::other;  // written by its name, as given
    return found;
  }
  if (is_folder(*entry)) {
    found.kind = Destination::directory;
    return found;
  }
  if (steps.folder) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::not_a_directory));
  }
  return judge_disk_file(std::move(found), std::move(walk), last, *entry);
}

}  // namespace

DestinationFound find_destination(const char* name) {
  DestinationFound found;
  const fs::path path = path_from_argument(name);
  if (path.empty()) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::no_such_file_or_directory));
  }
  found.at.name = path;
  // Names in the device namespace (\\.\pipe\..., \\.\COM1) are devices, and
  // opening one to ask could take it: a pipe's only instance, say.
  if (is_device_namespace(path)) {
    found.kind = Destination::other;
    return found;
  }
  const fs::path full = path_for_system(path);
  // Windows' reserved names (NUL, CON) are no name in any folder, and open
  // as devices: only opening tells. Opened for no access, which no file
  // refuses.
  const File look = open_existing(path, 0);
  if (look && ::GetFileType(handle_of(*look)) != FILE_TYPE_DISK) {
    const std::optional<fs::path> final = final_path_of(handle_of(*look));
    if (names_wines_own(full,
                        !final || !same_path(final->native(), full.native()))) {
      return unusable(std::move(found),
                      std::make_error_code(std::errc::bad_file_descriptor));
    }
    found.kind = Destination::other;
    return found;
  }
  // What the name leads to, as the system follows it: what the walk finds
  // takes its place; where the walk refuses the way (a link, or a folder
  // that another drive letter names), it still tells the file to be kept.
  if (look) {
    found.facts = facts_of(*look);
  }
  const std::optional<Steps> steps = steps_of(full);
  if (!steps) {
    return unusable(std::move(found),
                    std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (steps->names.empty()) {
    found.kind = Destination::directory;  // a drive's or a share's root
    return found;
  }
  return walked_to(std::move(found), full, *steps);
}

File open_for_writing(DestinationFound& found, std::error_code& error) {
  if (found.kind == Destination::own_descriptor) {
    return std::move(found.held);  // a copy of a stream's own handle
  }
  // A device or a pipe, by its name: Windows has no other way to it. Only
  // what is still no file on a disk is written.
  File file = owned(::CreateFileW(found.at.name.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!file) {
    error = last_error();
    return nullptr;
  }
  if (::GetFileType(handle_of(*file)) == FILE_TYPE_DISK) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return nullptr;
  }
  file->facts = facts_of(*file);
  return file;
}

}  // namespace varnel
