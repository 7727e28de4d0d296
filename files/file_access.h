// What a replaced file hands on to the file that replaces it, each system's
// own (system_posix.h, system_windows.h): never a privilege.
#pragma once

#include <memory>

namespace varnel {

struct FileAccess;
struct ForgetAccess {
  void operator()(FileAccess* access) const;
};
using HeldAccess = std::unique_ptr<FileAccess, ForgetAccess>;

}  // namespace varnel
