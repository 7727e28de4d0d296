#include "check/used_addresses.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "check/address_bits.h"

namespace varnel {
namespace {

// The stretches held from now on as bits: too many to search.
void to_bits(UsedAddresses& used) {
  for (std::size_t i = 0; i < used.count; ++i) {
    mark_bits(used.bits.get(), used.stretches[i].from, used.stretches[i].to);
  }
  used.count = 0;
  used.form = UsedForm::bits;
}

// use_addresses for stretches: the new one joins those it touches or
// overlaps, or takes its place among them.
bool use_stretch(UsedAddresses& used, std::uint32_t from, std::uint32_t to) {
  Stretch* const begin = used.stretches.get();
  Stretch* const end = begin + used.count;
  // Apart and sorted, the stretches have their ends sorted too: the first
  // that reaches `from`, and those after it that start by `to`.
  Stretch* const first = std::lower_bound(
      begin, end, from,
      [](const Stretch& stretch, std::uint32_t at) { return stretch.to < at; });
  Stretch* last = first;
  bool over = false;
  for (; last != end && last->from <= to; ++last) {
    over = over || (last->from < to && last->to > from);
  }
  if (first == last) {
    std::memmove(first + 1, first,
                 static_cast<std::size_t>(end - first) * sizeof(Stretch));
    *first = {from, to};
    ++used.count;
    return false;
  }
  first->from = std::min(first->from, from);
  first->to = std::max((last - 1)->to, to);
  std::memmove(first + 1, last,
               static_cast<std::size_t>(end - last) * sizeof(Stretch));
  used.count -= static_cast<std::size_t>(last - first - 1);
  return over;
}

}  // namespace

bool make_used_addresses(UsedAddresses& used, std::size_t addresses) {
  used.words = (addresses + kWordBits - 1) / kWordBits;
  used.stretches.reset(
      static_cast<Stretch*>(std::malloc(kMaxStretches * sizeof(Stretch))));
  // calloc's pages are zero when first read, and untouched until then.
  used.bits.reset(static_cast<std::uint64_t*>(
      std::calloc(used.words, sizeof(std::uint64_t))));
  used.count = 0;
  used.form = UsedForm::stretches;
  return used.stretches && used.bits;
}

void clear_used_addresses(UsedAddresses& used) {
  if (used.form == UsedForm::bits) {
    std::fill(used.bits.get(), used.bits.get() + used.words, std::uint64_t{0});
  }
  used.count = 0;
  used.form = UsedForm::stretches;
}

bool use_addresses(UsedAddresses& used, std::uint32_t from, std::uint32_t to) {
  if (used.form == UsedForm::stretches && used.count == kMaxStretches) {
    to_bits(used);
  }
  if (used.form == UsedForm::bits) {
    const bool over = any_bit(used.bits.get(), from, to);
    mark_bits(used.bits.get(), from, to);
    return over;
  }
  return use_stretch(used, from, to);
}

}  // namespace varnel
