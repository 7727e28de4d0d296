// A run of varnel-check as the work on each file sees it: what the options
// ask, how the files are walked, where the report goes, and how that has
// gone so far.
#pragma once

#include <cstdio>

#include "check/options.h"
#include "check/verify.h"

namespace varnel {

struct CheckRun {
  const Options* options = nullptr;
  const Walk* walk = nullptr;  // as the options ask for it
  std::FILE* out = nullptr;    // standard output
  std::FILE* err = nullptr;    // standard error: every problem
  // Some of the report or listing could not be written: that ends the run.
  bool report_lost = false;
  bool printed = false;  // something was printed on `out`, by an earlier file
};

}  // namespace varnel
