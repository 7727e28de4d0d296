// The addresses of a window of the flash that the records of a file have
// used, to find a record over another's (--within): as stretches while they
// are few, as they are for records that form runs; past kMaxStretches, a bit
// for each address, in memory set aside before any file is opened and only
// touched then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/owned_memory.h"

namespace varnel {

// Addresses from `from` up to `to` (exclusive), from the window's start.
struct Stretch {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

inline constexpr std::size_t kMaxStretches = 4096;

enum class UsedForm {
  stretches,  // stretches[0, count): sorted, none touching another
  bits,       // a bit for each address, in `bits`
};

struct UsedAddresses {
  OwnedMemory<Stretch[]> stretches;  // kMaxStretches of them
  std::size_t count = 0;
  OwnedMemory<std::uint64_t[]> bits;
  std::size_t words = 0;
  UsedForm form = UsedForm::stretches;
};

// Sets aside the memory of `used` for a window of `addresses` addresses, and
// makes it hold none; false when there is not enough.
[[nodiscard]] bool make_used_addresses(UsedAddresses& used,
                                       std::size_t addresses);

// Makes `used` hold none again.
void clear_used_addresses(UsedAddresses& used);

// Notes the addresses from `from` up to `to` (exclusive) as used; whether
// any of them was used before.
[[nodiscard]] bool use_addresses(UsedAddresses& used, std::uint32_t from,
                                 std::uint32_t to);

}  // namespace varnel
