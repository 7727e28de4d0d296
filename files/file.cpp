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
  return !file.facts.waits || file.methods->wait(file, for_writing);
}

// How one read or write came out.
enum class Call { made, failed, interrupted };

// Makes `call` (one read or write, which gives its count) once `ready`
// says it may be made, and again where a signal cut it short: the check
// before it tells whether that was an interruption.
template <typename Ready, typename Move>
Call make_call(Ready ready, Move call, std::size_t& count,
               std::error_code& error) {
  for (;;) {
    if (!ready()) {
      return Call::interrupted;
    }
    if (const std::optional<std::size_t> moved = call(error)) {
      count = *moved;
      return Call::made;
    }
    if (error != std::errc::interrupted) {
      return Call::failed;
    }
    error.clear();
  }
}

// Where a read that was to fill more came to an end: it failed, was
// interrupted, or found the end of the file (nothing read); nothing where
// it read some.
std::optional<ReadEnd> read_end(Call call, std::size_t read) {
  switch (call) {
    case Call::made:
      break;
    case Call::failed:
      return ReadEnd::failed;
    case Call::interrupted:
      return ReadEnd::interrupted;
  }
  return read == 0 ? std::optional(ReadEnd::end_of_file) : std::nullopt;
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
    std::size_t read = 0;
    const Call call = make_call([&file] { return may_go_on(file, false); },
                                [&](std::error_code& failed) {
                                  return file.methods->read(file, into, failed);
                                },
                                read, error);
    if (const std::optional<ReadEnd> end = read_end(call, read)) {
      return *end;
    }
    got += read;
    use_up(into, read);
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
    std::size_t read = 0;
    const Call call =
        make_call([] { return !interrupted(); },
                  [&](std::error_code& failed) {
                    return file.methods->read_at(file, offset + got,
                                                 into.subspan(got), failed);
                  },
                  read, error);
    if (const std::optional<ReadEnd> end = read_end(call, read)) {
      return *end;
    }
    got += read;
  }
  return ReadEnd::full;
}

ReadEnd read_available(OpenFile& file, std::span<std::uint8_t> into,
                       std::size_t& got, std::error_code& error) {
  if (!file.facts.waits || into.empty()) {
    return read_full(file, into, got, error);
  }
  const std::array<std::span<std::uint8_t>, 1> pieces{into};
  got = 0;
  const Call call = make_call([&file] { return may_go_on(file, false); },
                              [&](std::error_code& failed) {
                                return file.methods->read(file, pieces, failed);
                              },
                              got, error);
  return read_end(call, got).value_or(ReadEnd::full);
}

bool write_all(OpenFile& file, std::span<std::span<const std::uint8_t>> pieces,
               std::error_code& error) {
  use_up(pieces, 0);
  while (!pieces.empty()) {
    std::size_t written = 0;
    const Call call =
        make_call([&file] { return may_go_on(file, true); },
                  [&](std::error_code& failed) {
                    return file.methods->write(file, pieces, failed);
                  },
                  written, error);
    if (call == Call::interrupted) {
      error = std::make_error_code(std::errc::interrupted);
    }
    if (call != Call::made) {
      return false;
    }
    if (written == 0) {
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
    use_up(pieces, written);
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
