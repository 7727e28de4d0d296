#include "tests/fake_stream.h"

#include <algorithm>
#include <cstring>

namespace varnel::test {
namespace {

// The most a read or write moves at a time.
constexpr std::size_t kBlock = 8192;

FakeFile& fake_of(const OpenFile& file) {
  return *static_cast<FakeFile*>(file.own);
}

// Counts the call against the file's plan and says whether it fails. A read
// at the end of the data (`can_come_short` false) has nothing to cut short.
bool must_fail(FakeFile& file, Op op, bool can_come_short = true) {
  FaultPlan* const plan = file.plan;
  if (plan == nullptr || (plan->only && *plan->only != op)) {
    return false;
  }
  const int call = ++plan->calls;
  const bool hit =
      plan->fail_at > 0 &&
      (plan->persists ? call >= plan->fail_at : call == plan->fail_at);
  const bool moves_bytes = op == Op::read || op == Op::write;
  if (!hit || (plan->short_count && (!moves_bytes || !can_come_short))) {
    return false;
  }
  if (!plan->failed_op) {
    plan->failed_op = op;
    plan->failed_file = file.name;
  }
  return true;
}

bool failed(std::error_code& error) {
  error = std::make_error_code(std::errc::io_error);
  return false;
}

std::optional<std::size_t> fake_read(
    const OpenFile& open, std::span<const std::span<std::uint8_t>> into,
    std::error_code& error) {
  FakeFile& file = fake_of(open);
  const std::span<std::uint8_t> piece =
      into.empty() ? std::span<std::uint8_t>() : into.front();
  std::size_t count =
      std::min({piece.size(), kBlock, file.data.size() - file.position});
  if (must_fail(file, Op::read, count > 0)) {
    if (!file.plan->short_count) {
      failed(error);
      return std::nullopt;
    }
    // The file shrinks under the reader: half of this read, then its end.
    count /= 2;
    file.data.resize(file.position + count);
  }
  if (count > 0) {  // an empty file's data may be no memory at all
    std::memcpy(piece.data(), file.data.data() + file.position, count);
  }
  file.position += count;
  return count;
}

std::optional<std::size_t> fake_read_at(const OpenFile& open,
                                        std::uint64_t offset,
                                        std::span<std::uint8_t> into,
                                        std::error_code& error) {
  FakeFile& file = fake_of(open);
  const auto at = static_cast<std::size_t>(
      std::min<std::uint64_t>(offset, file.data.size()));
  const std::size_t count = std::min(into.size(), file.data.size() - at);
  if (must_fail(file, Op::read, count > 0)) {
    failed(error);
    return std::nullopt;
  }
  if (count > 0) {
    std::memcpy(into.data(), file.data.data() + at, count);
  }
  return count;
}

std::optional<std::size_t> fake_write(
    const OpenFile& open, std::span<const std::span<const std::uint8_t>> from,
    std::error_code& error) {
  FakeFile& file = fake_of(open);
  const std::span<const std::uint8_t> piece =
      from.empty() ? std::span<const std::uint8_t>() : from.front();
  std::size_t count = std::min(piece.size(), kBlock);
  if (file.full || must_fail(file, Op::write)) {
    if (file.full || !file.plan->short_count) {
      error = std::make_error_code(file.full ? std::errc::no_space_on_device
                                             : std::errc::io_error);
      return std::nullopt;
    }
    count /= 2;
    file.full = true;
  }
  file.data.resize(std::max(file.data.size(), file.position + count));
  if (count > 0) {
    std::memcpy(file.data.data() + file.position, piece.data(), count);
  }
  file.position += count;
  return count;
}

bool fake_seek(const OpenFile& open, std::uint64_t offset,
               std::error_code& error) {
  FakeFile& file = fake_of(open);
  if (must_fail(file, Op::seek)) {
    return failed(error);
  }
  file.position = static_cast<std::size_t>(offset);
  return true;
}

std::optional<std::uint64_t> fake_position(const OpenFile& open,
                                           std::error_code& error) {
  FakeFile& file = fake_of(open);
  if (must_fail(file, Op::seek)) {
    failed(error);
    return std::nullopt;
  }
  return file.position;
}

bool fake_sync(const OpenFile& open, std::error_code& error) {
  return !must_fail(fake_of(open), Op::sync) || failed(error);
}

bool no_write_back(const OpenFile& /*open*/, std::uint64_t /*offset*/,
                   std::uint64_t /*length*/, std::error_code& /*error*/) {
  return true;
}

bool fake_close(OpenFile& open, std::error_code& error) {
  FakeFile& file = fake_of(open);
  file.closed = true;
  return !must_fail(file, Op::close) || failed(error);
}

void fake_release(OpenFile& open) {
  FakeFile& file = fake_of(open);
  file.closed = true;
  if (file.real != nullptr) {
    file.real->release(open);
  }
}

// Never waited for: its reads and writes never wait.
bool no_wait(const OpenFile& /*open*/, bool /*for_writing*/) { return true; }

constexpr FileMethods kFakeMethods{
    fake_read,     fake_read_at, fake_write,    no_wait,    fake_seek,
    fake_position, fake_sync,    no_write_back, fake_close, fake_release};

// The size of `file`, as a stream takes it: seeking to its end, asking
// where that is, and back to its start; nothing where a step fails.
std::optional<std::uint64_t> measured(OpenFile& open) {
  std::error_code error;
  if (!fake_seek(open, fake_of(open).data.size(), error)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> end = fake_position(open, error);
  if (!end || !fake_seek(open, 0, error)) {
    return std::nullopt;
  }
  return end;
}

}  // namespace

File open_fake(FakeFile& file, const char* mode) {
  File open{new OpenFile{&kFakeMethods, -1, &file, {}}};
  open->facts.kind = FileKind::regular;
  open->facts.waits = false;
  if (std::string(mode) == "rb") {
    open->facts.size = measured(*open);
  }
  return open;
}

void write_through_fake(OpenFile& file, FakeFile& fake) {
  fake.real = file.methods;
  file.methods = &kFakeMethods;
  file.own = &fake;
}

}  // namespace varnel::test
