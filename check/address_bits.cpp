/*
 * Treats an array of 64-bit words as one bit per address, bit i at position i%64 of word i/64.
 * bits_of_word masks the part of a range inside one word, and the other two functions walk ranges
 * with it.
 */
#include "check/address_bits.h"

#include <algorithm>

namespace varnel {

std::uint64_t bits_of_word(std::size_t from, std::size_t to,
                           std::size_t& count) {
  const std::size_t first = from % kWordBits;
  // For example, from 70 and to 200 give first 6 and count 58, which is the rest of word 1.
  count = std::min(kWordBits - first, to - from);
  // Shifting by 64 is undefined in C++, so a whole word is built as all ones.
  const std::uint64_t ones =
      count == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  return ones << first;
}

void mark_bits(std::uint64_t* words, std::size_t from, std::size_t to) {
  std::size_t count = 0;
  if (from % kWordBits != 0) {
    words[from / kWordBits] |= bits_of_word(from, to, count);
    from += count;
  }
  // Rounds `to` down to a word boundary, so only whole words are filled.
  const std::size_t whole_to = to - to % kWordBits;
  if (from < whole_to) {
    std::fill(words + from / kWordBits, words + whole_to / kWordBits,
              ~std::uint64_t{0});
    from = whole_to;
  }
  if (from < to) {
    words[from / kWordBits] |= bits_of_word(from, to, count);
  }
}

bool any_bit(const std::uint64_t* words, std::size_t from, std::size_t to) {
  for (std::size_t count = 0; from < to; from += count) {
    if ((words[from / kWordBits] & bits_of_word(from, to, count)) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace varnel
