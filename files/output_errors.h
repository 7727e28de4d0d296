// Reasons an output gives that the system has no error number for: a file
// that stays beside the destination under a temporary name when neither the
// naming nor the undoing of it could be finished.
#pragma once

#include <system_error>

namespace varnel {

enum class LeftBeside {
  // The new file has the name; the old one it replaced could not be
  // removed, nor given its name back.
  old_file = 1,
  // A file that another process put at the name, or under the temporary
  // name, during the naming could not be given its name back.
  other_file,
};

[[nodiscard]] const std::error_category& left_beside_category();

[[nodiscard]] inline std::error_code make_error_code(LeftBeside left) {
  return {static_cast<int>(left), left_beside_category()};
}

}  // namespace varnel
