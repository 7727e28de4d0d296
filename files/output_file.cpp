#include "files/output_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "files/output_errors.h"
#include "files/system.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

// A new file gets what fopen would give it: read and write for all, less the
// umask; one that replaces a file, no more than that file gave.
constexpr unsigned kNewFileMode = 0666;
// A file that replaces another, while it is written: its owner's alone.
constexpr unsigned kPrivateMode = 0600;
// Names tried for a temporary file before giving up: others may be taken,
// by files that other programs or users made.
constexpr std::uint32_t kTemporaryNames = 100;
// The short name stands in where the destination's name is too long to take
// a suffix.
constexpr char kShortName[] = "varnel";

std::uint32_t random_number() {
  if (const std::optional<std::uint32_t> drawn = system_random_number()) {
    return *drawn;
  }
  // Where the system has none to give: the clock, this process, and a count.
  static std::uint32_t drawn_before = 0;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<std::uint32_t>(now ^ (now >> 32U)) ^
         (process_number() * 0x9E3779B9U) ^ (++drawn_before * 0x85EBCA6BU);
}

// Tries `make` on temporary names beside `at`'s name until one is not
// taken: true, with the name in `named`. Any other failure may come of the
// length of the name: the short name is tried before giving up, which
// reports the first failure.
template <typename Make>
bool with_free_name(const NameInFolder& at, Make make, fs::path& named,
                    std::error_code& error) {
  fs::path base = at.name.filename();
  std::error_code first_error;
  for (std::uint32_t attempt = 0; attempt < kTemporaryNames;) {
    ++attempt;
    // Beside the destination, in its folder.
    const fs::path name = at.name.parent_path() / temporary_name(base);
    std::error_code failed;
    if (make(name, failed)) {
      named = name;
      return true;
    }
    if (failed == std::errc::file_exists) {
      continue;  // taken: another name
    }
    if (!first_error) {
      first_error = failed;
    }
    if (base == kShortName) {
      break;
    }
    base = kShortName;
    attempt = 0;  // as many names of the short name
  }
  error =
      first_error ? first_error : std::make_error_code(std::errc::file_exists);
  return false;
}

// A temporary name to be given, in the folder of `at`: owned before the file
// has it, so that nothing is left named once it has. Null when there is not
// the memory for it, or no copy of the folder.
std::unique_ptr<TemporaryName, RemoveTemporary> new_temporary(
    const NameInFolder& at, std::error_code& error) {
  std::unique_ptr<TemporaryName, RemoveTemporary> temporary{
      new (std::nothrow) TemporaryName{}};
  if (!temporary) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return nullptr;
  }
  if (at.folder) {
    temporary->folder = copy_of(*at.folder, error);
    if (!temporary->folder) {
      return nullptr;
    }
  }
  return temporary;
}

bool not_interrupted(std::error_code& error) {
  if (interrupted()) {
    error = std::make_error_code(std::errc::interrupted);
    return false;
  }
  return true;
}

// Whether the rules let the command replace, or write over, a file whose
// first bytes are `first`: EEXIST-like refusals come back as Refused.
bool rules_allow(const OutputRules& rules, std::span<const std::uint8_t> first,
                 std::error_code& error) {
  switch (rules.may_replace(first)) {
    case Replaceable::yes:
      return true;
    case Replaceable::wrong_kind:
      error = make_error_code(Refused::wrong_kind);
      return false;
    case Replaceable::holds_data:
      error = make_error_code(Refused::holds_data);
      return false;
  }
  return false;
}

// Reads `into` from `offset` of `file` full, or up to its end, as it stands:
// `got` is the count. False on a failure or an interruption.
bool read_first(OpenFile& file, std::uint64_t offset,
                std::span<std::uint8_t> into, std::size_t& got,
                std::error_code& error) {
  switch (read_full_at(file, offset, into, got, error)) {
    case ReadEnd::full:
    case ReadEnd::end_of_file:
      return true;
    case ReadEnd::interrupted:
      error = std::make_error_code(std::errc::interrupted);
      break;
    case ReadEnd::failed:
      break;
  }
  return false;
}

// Reads what the existing file found holds, to learn whether this user may
// write it, whether the rules let the command replace it, and what the new
// file keeps of it: all on the very file found.
bool read_old(const DestinationFound& found, const OutputRules& rules,
              Output& output, std::error_code& error) {
  if (!may_write(*found.held, found.at, error) || !not_interrupted(error)) {
    return false;
  }
  // As many as it had when it was looked at: a read that comes up short of
  // them is read on. No more than first_bytes, so the count fits a size_t on
  // 32-bit systems.
  std::vector<std::uint8_t> first(
      static_cast<std::size_t>(std::min<std::uint64_t>(
          rules.first_bytes, found.facts.size.value_or(0))));
  std::size_t got = 0;
  if (!read_first(*found.held, 0, first, got, error) ||
      !rules_allow(rules, std::span(first.data(), got), error)) {
    return false;
  }
  output.old = found.facts.identity.value_or(FileIdentity{});
  // All that the new file is to keep is read now, before anything is
  // written: a file whose attributes cannot be read cannot be replaced whole.
  output.previous = read_access(*found.held, error);
  return output.previous != nullptr;
}

// Whether what the output's file holds from where it stands is what the
// command replaces: for a file, up to the end it had when it was looked at;
// a block device holds what was there before whatever its length says, so
// it is never empty, and holds the kind only with all of its first bytes.
bool holds_the_kind(const DestinationFound& found, const OutputRules& rules,
                    Output& output, std::error_code& error) {
  const std::optional<std::uint64_t> at = file_position(*output.file, error);
  if (!at) {
    return false;
  }
  const bool device = found.facts.kind == FileKind::block_device;
  const std::uint64_t size = found.facts.size.value_or(0);
  const std::uint64_t left = device       ? rules.first_bytes
                             : *at < size ? size - *at
                                          : 0;
  // No more than first_bytes, so the count fits a size_t on 32-bit systems.
  std::vector<std::uint8_t> first(static_cast<std::size_t>(
      std::min<std::uint64_t>(rules.first_bytes, left)));
  std::size_t got = 0;
  if (!read_first(*output.file, *at, first, got, error)) {
    return false;
  }
  if (device && got < first.size()) {
    error = make_error_code(Refused::wrong_kind);
    return false;
  }
  return rules_allow(rules, std::span(first.data(), got), error);
}

// A descriptor, a device, a FIFO: written as it is, where it stands. A file
// reached through a descriptor is written from where it stands (another
// process's, from its start) and cut there at the end, and only where what
// it holds from there is what the command replaces; one that appends is
// only added to. A block device is written only where it holds what the
// command replaces. Either is sent to the disk at the end; a file loses
// what gave its old contents a privilege.
bool open_in_place(DestinationFound& found, const OutputRules& rules,
                   Output& output, std::error_code& error) {
  output.file = open_for_writing(found, error);
  if (!output.file) {
    return false;
  }
  const bool file = found.facts.kind == FileKind::regular;
  const bool cut = file && !appends(*output.file);
  const bool device = found.facts.kind == FileKind::block_device;
  if ((cut || device) && !holds_the_kind(found, rules, output, error)) {
    return false;
  }
  if (file && !drop_privileges(*output.file, error)) {
    return false;
  }
  output.state = cut      ? OutputState::cut_at_end
                 : device ? OutputState::synced_at_end
                          : OutputState::as_it_stands;
  return true;
}

// Makes the new file under a free temporary name beside the destination.
bool create_temporary(Output& output, unsigned mode, std::error_code& error) {
  if (!(output.temporary = new_temporary(output.at, error))) {
    return false;
  }
  return with_free_name(
      output.at,
      [&output, mode](const fs::path& name, std::error_code& failed) {
        output.file = create_named(output.at, name, mode, failed);
        return output.file != nullptr;
      },
      output.temporary->name, error);
}

// Makes the new file in the output's folder: without a name where the system
// can, else under a free temporary one.
bool open_new(Output& output, std::error_code& error) {
  const bool replacing = output.state == OutputState::replacing;
  // Where names cannot be taken away, neither a temporary name nor the old
  // file could be: refused before anything is made.
  const bool names_go = names_can_go(output.at);
  if ((replacing && !names_go)) {
    error = std::make_error_code(std::errc::operation_not_permitted);
    return false;
  }
  // The data is no more open to others while it is written than after. A
  // file that replaces another is its owner's alone until it is whole and
  // given all that the old one gave (commit_output): made 0600, it takes
  // nothing from a default ACL of the folder, whose entries the mode masks,
  // as it would from a wider mode. A new file has what any new file there
  // gets (the umask, or the folder's default ACL), which it keeps.
  const unsigned mode = replacing ? kPrivateMode : kNewFileMode;
  output.file = create_unnamed(output.at, mode, error);
  if (!output.file) {
    if (!names_go) {
      error = std::make_error_code(std::errc::operation_not_permitted);
      return false;
    }
    if (!create_temporary(output, mode, error)) {
      return false;
    }
  }
  // What tells it from any file another process may put at its names later.
  const std::optional<FileIdentity> made = identity_of(*output.file, error);
  if (!made) {
    return false;  // a name it has stays: it cannot be told to be this one
  }
  if (output.temporary) {
    output.temporary->made = made;
  }
  output.file->facts = {FileKind::regular, made, std::nullopt, {}, false};
  return true;
}

// Gives the new file, made without a name, a temporary name of its own.
bool name_for_now(Output& output, std::error_code& error) {
  if (!(output.temporary = new_temporary(output.at, error))) {
    return false;
  }
  output.temporary->made = output.file->facts.identity;
  return with_free_name(
      output.at,
      [&output](const fs::path& name, std::error_code& failed) {
        return link_unnamed(*output.file, output.at, name, failed);
      },
      output.temporary->name, error);
}

// Gives the new file, whole and on the disk, the destination's name, where
// the name still holds what was found there.
bool take_the_name(Output& output, std::error_code& error) {
  OpenFile& file = *output.file;
  const FileIdentity made = file.facts.identity.value_or(FileIdentity{});
  if (output.state == OutputState::new_file) {
    if (!output.temporary) {
      return link_unnamed(file, output.at, output.at.name, error);
    }
    // Still open: Windows renames it through its handle.
    if (!rename_new(file, output.at, output.temporary->name, made, error)) {
      return false;
    }
    output.temporary->name.clear();  // it is the destination's now
    return true;
  }
  // A file without a name takes a name of its own first, exchanged with the
  // old file's at once: hardly an instant passes with both names there.
  if (!output.temporary && !name_for_now(output, error)) {
    return false;
  }
  LeftAt left = LeftAt::temporary_name;
  const bool replaced = replace_old(file, output.at, output.temporary->name,
                                    output.old, made, left, error);
  if (replaced || left == LeftAt::gone) {
    output.temporary->name.clear();  // gone, or another's to keep
  }
  return replaced;
}

// Finishes a file written as it stands: cut and synced as its state says.
bool finish_in_place(const Output& output, std::error_code& error) {
  const bool cut = output.state == OutputState::cut_at_end;
  const bool sync = cut || output.state == OutputState::synced_at_end;
  return (!cut || cut_here(*output.file, error)) &&
         (!sync || sync_file(*output.file, error));
}

// Gives the new file what it keeps of the old one, sends it to the disk and
// names it. Once interrupted, the run names nothing: it is not even sent to
// the disk, which can take long. Everything of the old file is given to the
// new one before the sync, so that the sync covers it too.
bool name_new_file(Output& output, std::error_code& error) {
  return not_interrupted(error) &&
         (output.state != OutputState::replacing ||
          give_access(*output.file, *output.previous, error)) &&
         not_interrupted(error) && sync_file(*output.file, error) &&
         not_interrupted(error) && take_the_name(output, error);
}

}  // namespace

void RemoveTemporary::operator()(TemporaryName* temporary) const {
  if (!temporary->name.empty() && temporary->made) {
    remove_name(*temporary->folder, temporary->name, *temporary->made);
  }
  delete temporary;  // NOLINT(cppcoreguidelines-owning-memory)
}

fs::path temporary_name(const fs::path& base) {
  std::array<char, 16> suffix{};
  (void)std::snprintf(suffix.data(), suffix.size(), ".partial-%06x",
                      static_cast<unsigned>(random_number() & 0xFFFFFFU));
  fs::path name = base;
  name += suffix.data();
  return name;
}

bool open_output(DestinationFound found, const OutputRules& rules,
                 Output& output, std::error_code& error) {
  discard_output(output);
  output.noting = note_interruptions();
  ignore_file_size_signal();
  bool opened = false;
  switch (found.kind) {
    case Destination::unusable:
      error = found.error;
      break;
    case Destination::directory:
      error = std::make_error_code(std::errc::is_a_directory);
      break;
    case Destination::own_descriptor:
    case Destination::open_elsewhere:
    case Destination::other:
      opened = open_in_place(found, rules, output, error);
      break;
    case Destination::regular_file:
      output.state = OutputState::replacing;
      opened = read_old(found, rules, output, error);
      break;
    case Destination::nothing:
    case Destination::dangling_link:
      output.state = OutputState::new_file;
      opened = true;
      break;
  }
  if (opened && takes_a_name(output)) {
    found.held.reset();  // all that was needed of it is read
    output.at = std::move(found.at);
    opened = open_new(output, error);
  }
  if (!opened) {
    discard_output(output);
  }
  return opened;
}

bool commit_output(Output& output, std::error_code& error) {
  bool whole = false;
  switch (output.state) {
    case OutputState::closed:
      error = std::make_error_code(std::errc::bad_file_descriptor);
      return false;  // committed or thrown away already
    case OutputState::as_it_stands:
    case OutputState::cut_at_end:
    case OutputState::synced_at_end:
      whole = finish_in_place(output, error);
      break;
    case OutputState::new_file:
    case OutputState::replacing:
      whole = name_new_file(output, error);
      // Nothing is left to remove once it has its name.
      output.temporary.reset();
      output.file.reset();
      whole = whole && sync_folder(output.at, error);
      break;
  }
  discard_output(output);
  return whole;
}

void discard_output(Output& output) {
  output.state = OutputState::closed;
  output.temporary.reset();
  output.file.reset();
  output.previous.reset();
  output.noting.reset();  // an interruption noted ends the program here
}

bool takes_a_name(const Output& output) {
  return output.state == OutputState::new_file ||
         output.state == OutputState::replacing;
}

}  // namespace varnel
