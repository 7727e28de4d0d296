// The tests' staging that only Linux has: loop devices, overlay and bind
// mounts, inotify, extended attributes, files without a name, and what
// /proc tells of a running program.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/platform.h"

namespace varnel::test {

namespace fs = std::filesystem;

LoopDevice::LoopDevice(const fs::path& file) {
  if (!is_superuser()) {
    why_not = "only the superuser may attach a loop device";
    return;
  }
  const RunResult attached = run_program(
      "losetup", {"--find", "--show", utf8_name(file)}, file.parent_path());
  if (attached.exit_status != 0 || attached.out.empty()) {
    why_not = "no loop device could be set up here (losetup, status " +
              std::to_string(attached.exit_status) + ": " +
              attached.err.substr(0, attached.err.find('\n')) + ")";
    return;
  }
  path = attached.out.substr(0, attached.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (!path.empty()) {
    (void)run_program("losetup", {"--detach", path}, "/");
  }
}

OverlayMount::OverlayMount(const ScratchDir& dir) {
  if (!is_superuser()) {
    why_not = "only the superuser may mount an overlay";
    return;
  }
  for (const char* folder : {"lower", "upper", "work", "merged"}) {
    fs::create_directory(dir / folder);
  }
  // Named from the folder, so that no blank or comma of its path reaches
  // the options.
  const RunResult mounted =
      run_program("mount",
                  {"-t", "overlay", "overlay", "-o",
                   "lowerdir=lower,upperdir=upper,workdir=work", "merged"},
                  dir.path);
  if (mounted.exit_status != 0) {
    why_not = "no overlay can be mounted here (mount: " + mounted.err + ")";
    return;
  }
  merged = dir / "merged";
}

OverlayMount::~OverlayMount() {
  // Lazily: a loop device detached just before may still hold its file for
  // a moment (a detach waits for the last opener, udev's probe say), and a
  // plain unmount would then fail. Taken from the folder at once, the mount
  // goes once that file is let go.
  if (!merged.empty()) {
    (void)run_program("umount", {"--lazy", merged.string()}, "/");
  }
}

std::optional<std::string> bind_mount(const fs::path& file,
                                      const fs::path& over) {
  if (::mount(file.c_str(), over.c_str(), "none", MS_BIND, nullptr) != 0) {
    return "cannot bind-mount a file here: " +
           std::string(std::strerror(errno));
  }
  return std::nullopt;
}

bool unmount(const fs::path& over) { return ::umount(over.c_str()) == 0; }

struct WriteWatch {
  Descriptor events;
};

std::shared_ptr<WriteWatch> watch_writes(const fs::path& path) {
  auto watch = std::make_shared<WriteWatch>();
  watch->events.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->events.fd < 0 ||
      ::inotify_add_watch(watch->events.fd, path.c_str(),
                          IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY) < 0) {
    throw std::runtime_error("cannot watch " + utf8_name(path));
  }
  return watch;
}

WatchedEvents events_of(WriteWatch& watch) {
  std::uint32_t seen = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got = 0;
       (got = ::read(watch.events.fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      seen |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return {(seen & IN_CLOSE_NOWRITE) != 0,
          (seen & (IN_CLOSE_WRITE | IN_MODIFY)) != 0};
}

std::string attribute_of(const fs::path& path, const std::string& name) {
  char value[64] = "";
  const ssize_t got =
      ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
  return got > 0 ? std::string(value, static_cast<std::size_t>(got)) : "";
}

bool set_attribute(const fs::path& path, const std::string& name,
                   const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(),
                    0) == 0;
}

bool blocked_opening_fifo(const StartedProgram& program) {
  const fs::path wchan =
      "/proc/" + std::to_string(process_id(program)) + "/wchan";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(wchan);
    std::string waiting;
    if (in >> waiting && waiting == "wait_for_partner") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool holds_unnamed_file_with_data(const StartedProgram& program,
                                  const fs::path& dir) {
  // The system shows such a file as "DIR/#INODE (deleted)".
  std::error_code error;
  const std::string unnamed =
      utf8_name(fs::weakly_canonical(dir, error)) + "/#";
  const fs::path descriptors =
      "/proc/" + std::to_string(process_id(program)) + "/fd";
  for (const auto& entry : fs::directory_iterator(descriptors, error)) {
    const std::string to = fs::read_symlink(entry.path(), error).string();
    if (!error && to.rfind(unnamed, 0) == 0 &&
        to.find(" (deleted)") != std::string::npos &&
        fs::file_size(entry.path(), error) > 0 && !error) {
      return true;
    }
  }
  return false;
}

bool makes_unnamed_files_in(const fs::path& folder) {
  const Descriptor made(::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600));
  return made.fd >= 0;
}

}  // namespace varnel::test
