// Writing what the records of one record file hold: their data in file
// order as the raw image (-o), or what the flash holds once every record is
// written at its address (--flash-image). Whole or not at all where it takes
// a name, and never over a record file.
#pragma once

#include <cstdio>

#include "check/check_run.h"
#include "check/flash_image.h"
#include "check/options.h"

namespace varnel {

// Where the report and the listing go: standard output, or standard error
// when the image goes to standard output (-o -, --flash-image -).
[[nodiscard]] std::FILE* report_stream(const Options& options, std::FILE* out,
                                       std::FILE* err);

// Checks the record file `name` and writes its image where the options say,
// under a temporary name that takes the image's name only once the records
// are found right, the report is written and the image is on the disk. An
// interruption meanwhile leaves neither the image nor the temporary file.
// With `flash`, the image is what the flash holds once the records are
// written at their addresses, gathered in `flash`; otherwise the data of the
// one run, in file order. "-" is standard output, which takes the image as
// it stands and cannot take it back: the report then goes to standard
// error. The status to end with.
int restore(const char* name, FlashImage* flash, CheckRun& run);

}  // namespace varnel
