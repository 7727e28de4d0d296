// What the bodies of the process runner share, for them alone.
#pragma once

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace varnel::test {

// The words of the command: a program of this build gets the words of
// binary_words; any other (a shell, setpriv) runs as it is.
std::vector<std::string> command_words(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace varnel::test
