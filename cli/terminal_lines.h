// The lines varnel adds on standard error where that is a terminal, and
// only there: a person reads them. Scripts read standard output, which
// stays as it is, and nothing is added where standard error is no terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/conversion.h"

namespace varnel {

// A name in double quotes, its control bytes escaped, as the lines for
// people print it.
[[nodiscard]] std::string in_quotes(std::string_view name);

// Says `line`, after "varnel: ", on `terminal` when it is one.
void say_at_terminal(std::FILE* terminal, const std::string& line);

// The system's reason for a failure with the file `name`, where there is one.
void say_reason(std::FILE* terminal, const char* name,
                const std::error_code& why);

// The start address in the form varnel takes, when it was given in another.
void say_address_slip(std::FILE* terminal, const char* text);

// What a size that is no whole number of blocks holds:
// "3145733 bytes: 384 blocks and 5 bytes over".
[[nodiscard]] std::string size_over(std::uint64_t size);

// Where the records of an image of `size` bytes at `start_address` go on at
// 000000, past FFFFFF; nothing where they do not.
[[nodiscard]] std::optional<std::string> wrap_past_end(
    std::uint32_t start_address, std::uint64_t size);

// Why an image was not converted: its size, or that it has none, and that
// it looks like a record file.
void say_size_problem(std::FILE* terminal, const char* src_name,
                      const Conversion& conversion);

// What a conversion that succeeded did that the person may not have meant.
struct WrittenRun {
  const char* address = "";  // the start address as given
  std::uint32_t start_address = 0;
  const char* src_name = "";
  const char* dst_name = "";
};
void say_what_was_written(std::FILE* terminal, const WrittenRun& run,
                          const Conversion& conversion);

}  // namespace varnel
