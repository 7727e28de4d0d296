// One bit for each address of a stretch of flash, set once a record has
// written it: what the flash image fills (the bits not set), and what
// --within finds two records over (a bit set before).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

inline constexpr std::size_t kWordBits = 64;

// The bits of the word that holds bit `from`, from it up to `to` (exclusive,
// within that word or at its end); how many through `count`.
[[nodiscard]] std::uint64_t bits_of_word(std::size_t from, std::size_t to,
                                         std::size_t& count);

// Sets the bits from `from` up to `to` (exclusive) in `words`: the words
// between the first and the last whole, as a record of a block covers 128
// of them.
void mark_bits(std::uint64_t* words, std::size_t from, std::size_t to);

// Whether any bit from `from` up to `to` (exclusive) is set in `words`.
[[nodiscard]] bool any_bit(const std::uint64_t* words, std::size_t from,
                           std::size_t to);

}  // namespace varnel
