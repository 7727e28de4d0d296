#include "files/file.h"

#include <algorithm>
#include <array>

#include "console/interruption.h"

namespace varnel {
namespace {

// Drops the pieces that are done: empty, or the first `count` bytes of them.
template <typename Byte>
void use_up(std::span<std::span<Byte>>& pieces, std::size_t count) {
  while (!pieces.empty() && count >= pieces.front().size()) {
    count -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  if (count > 0) {
    pieces.front() = pieces.front().subspan(count);
  }
}

// Whether the next read or write of `file` may be made: no interruption has
// come, and one that can wait has waited for the file to be ready, in a wait
// that no interruption slips past.
bool may_go_on(const OpenFile& file, bool for_writing) {
  if (interrupted()) {
    return false;
  }
  return !file.facts.waits ||
         wait_until_ready(static_cast<int>(file.number), for_writing);
}

// A call that a signal cut short is made again: the check before it tells
// whether that was an interruption.
bool cut_short_by_a_signal(std::error_code& error) {
  if (error != std::errc::interrupted) {
    return false;
  }
  error.clear();
  return true;
}

}  // namespace

void ReleaseFile::operator()(OpenFile* file) const {
  if (file->methods != nullptr) {
    file->methods->release(*file);
  }
  delete file;  // NOLINT(cppcoreguidelines-owning-memory)
}

ReadEnd read_full(OpenFile& file, std::span<std::span<std::uint8_t>> into,
                  std::size_t& got, std::error_code& error) {
  got = 0;
  use_up(into, 0);
  while (!into.empty()) {
    if (!may_go_on(file, false)) {
      return ReadEnd::interrupted;
    }
    const std::optional<std::size_t> read =
        file.methods->read(file, into, error);
    if (!read) {
      if (cut_short_by_a_signal(error)) {
        continue;
      }
      return ReadEnd::failed;
    }
    if (*read == 0) {
      return ReadEnd::end_of_file;
    }
    got += *read;
    use_up(into, *read);
  }
  return ReadEnd::full;
}

ReadEnd read_full(OpenFile& file, std::span<std::uint8_t> into,
                  std::size_t& got, std::error_code& error) {
  std::array<std::span<std::uint8_t>, 1> pieces{into};
  return read_full(file, pieces, got, error);
}

ReadEnd read_full_at(OpenFile& file, std::uint64_t offset,
                     std::span<std::uint8_t> into, std::size_t& got,
                     std::error_code& error) {
  got = 0;
  while (got < into.size()) {
    if (interrupted()) {
      return ReadEnd::interrupted;
    }
    const std::optional<std::size_t> read =
        file.methods->read_at(file, offset + got, into.subspan(got), error);
    if (!read) {
      if (cut_short_by_a_signal(error)) {
        continue;
      }
      return ReadEnd::failed;
    }
    if (*read == 0) {
      return ReadEnd::end_of_file;
    }
    got += *read;
  }
  return ReadEnd::full;
}

ReadEnd read_available(OpenFile& file, std::span<std::uint8_t> into,
                       std::size_t& got, std::error_code& error) {
  if (!file.facts.waits || into.empty()) {
    return read_full(file, into, got, error);
  }
  got = 0;
  const std::array<std::span<std::uint8_t>, 1> pieces{into};
  for (;;) {
    if (!may_go_on(file, false)) {
      return ReadEnd::interrupted;
    }
    const std::optional<std::size_t> read =
        file.methods->read(file, pieces, error);
    if (!read) {
      if (cut_short_by_a_signal(error)) {
        continue;
      }
      return ReadEnd::failed;
    }
    got = *read;
    return got == 0 ? ReadEnd::end_of_file : ReadEnd::full;
  }
}

bool write_all(OpenFile& file, std::span<std::span<const std::uint8_t>> pieces,
               std::error_code& error) {
  use_up(pieces, 0);
  while (!pieces.empty()) {
    if (!may_go_on(file, true)) {
      error = std::make_error_code(std::errc::interrupted);
      return false;
    }
    const std::optional<std::size_t> written =
        file.methods->write(file, pieces, error);
    if (!written) {
      if (cut_short_by_a_signal(error)) {
        continue;
      }
      return false;
    }
    if (*written == 0) {
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
    use_up(pieces, *written);
  }
  return true;
}

bool write_all(OpenFile& file, std::span<const std::uint8_t> bytes,
               std::error_code& error) {
  std::array<std::span<const std::uint8_t>, 1> pieces{bytes};
  return write_all(file, pieces, error);
}

bool seek_file(OpenFile& file, std::uint64_t offset, std::error_code& error) {
  return file.methods->seek(file, offset, error);
}

std::optional<std::uint64_t> file_position(OpenFile& file,
                                           std::error_code& error) {
  return file.methods->position(file, error);
}

bool sync_file(OpenFile& file, std::error_code& error) {
  return file.methods->sync(file, error);
}

bool write_back(OpenFile& file, std::uint64_t offset, std::uint64_t length,
                std::error_code& error) {
  return file.methods->write_back(file, offset, length, error);
}

bool close_file(File file, std::error_code& error) {
  const bool closed = file->methods->close(*file, error);
  file->methods = nullptr;  // closed: nothing is left to let go of
  return closed;
}

}  // namespace varnel
