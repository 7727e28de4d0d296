// How an output reaches its name: whole or not at all, and only where the
// name still holds what was found there (docs/destinations.md). Every
// command that writes a file goes through here, and nothing else renames or
// removes an output; an open output takes care of an interruption itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "console/interruption.h"
#include "files/destination.h"
#include "files/file.h"
#include "files/file_access.h"

namespace varnel {

// Whether a command may replace what a file holds, or write over it.
enum class Replaceable {
  yes,
  wrong_kind,  // a kind of file the command does not make
  holds_data,  // data that the user has not let the command replace
};

// What a command makes, and may replace.
struct OutputRules {
  // How many of an existing file's first bytes tell whether the command may
  // replace it (fewer when the file is shorter, none when it is empty).
  std::size_t first_bytes = 0;
  // Whether the command may replace a file that begins with `first` (empty
  // for an empty file, never for a block device): each command replaces
  // only the kind of file it makes.
  Replaceable (*may_replace)(std::span<const std::uint8_t> first) = nullptr;
};

// Where an output stands.
enum class OutputState {
  closed,     // not open: committed, thrown away, or never opened
  new_file,   // a new file where nothing was, named at the end
  replacing,  // a new file that takes the name of the old one at the end
  // Written as it stands (a FIFO, a device, a file that only appends):
  // nothing is named or removed.
  as_it_stands,
  // A file reached through a descriptor, written from where it stands: cut
  // there at the end, and sent to the disk.
  cut_at_end,
  synced_at_end,  // a block device, written in place and sent to the disk
};

// A temporary file's name while it has one, in a copy of the output's
// folder: removed with it, unless emptied first, and only where it still
// holds the file `made` (on Windows the file goes through its own handle).
struct TemporaryName {
  File folder;
  std::filesystem::path name;
  std::optional<FileIdentity> made;
};
struct RemoveTemporary {
  void operator()(TemporaryName* temporary) const;
};

struct Output {
  OutputState state = OutputState::closed;
  // What the bytes go to (file.h's verbs): the new file, or what is written
  // as it stands.
  File file;
  NameInFolder at;  // where the new file takes its name
  std::unique_ptr<TemporaryName, RemoveTemporary> temporary;
  FileIdentity old;     // the file it replaces
  HeldAccess previous;  // all that the new file keeps of the old one
  // Interruptions are noted from the open to the commit or discard.
  InterruptionsNoted noting;
};

// Opens the output for what `found` found. Nothing at the destination
// changes. False, with the reason, when it cannot be written: a directory, a
// file this user may not write or that the rules refuse (Refused in
// output_errors.h), a folder where no file can be made, or where one could
// not be taken away again. An interruption meanwhile ends the program.
[[nodiscard]] bool open_output(DestinationFound found, const OutputRules& rules,
                               Output& output, std::error_code& error);

// Finishes the output and gives it its name: given all it keeps of the file
// it replaces, sent to the disk, named, and the folder sent to the disk; a
// file written as it stands is cut and synced as its state says. False,
// with the reason, when a step fails or the name no longer holds what was
// found (EEXIST): the new file is then gone and the destination as it was,
// unless only the last step failed. An interruption noted by the naming
// stops it the same way; one noted by the end ends the program there.
[[nodiscard]] bool commit_output(Output& output, std::error_code& error);

// Throws the unfinished output away: the new file is removed, the
// destination as it was. What happens, too, to an output that goes out of
// scope. An interruption noted by then ends the program.
void discard_output(Output& output);

// Whether the output reaches a name of its own at the end (a new file), and
// so can be written again from its start.
[[nodiscard]] bool takes_a_name(const Output& output);

// A temporary name from `base`, the destination's name, with a random
// number: "out.hy.partial-4f2a9c".
[[nodiscard]] std::filesystem::path temporary_name(
    const std::filesystem::path& base);

}  // namespace varnel
