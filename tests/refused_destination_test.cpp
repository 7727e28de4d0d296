// Destinations refused before anything is done to them, and left as they
// were: a file or a folder this user may not write, another user's file or
// FIFO in a shared folder, a file that no rename can replace, a descriptor
// open for reading only; and a file refused was never opened to write. (The
// kinds of file each command replaces are in replace_kind_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/numbered_image.h"
#include "tests/platform.h"
#include "tests/table_cases.h"
#include "tests/test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::kCheck;
using test::kVarnel;
using test::varnel_refused;
using test::varnel_says;
using test::varnel_wrote;

// A block of 0x01 at address 0, and its record.
const Bytes kImage = test::block_filled(0x01);
const Bytes kRecords = test::ones_record_file();

// Gives `path` to `user` and sets its mode.
void hand_over(const fs::path& path, const test::User& user, unsigned mode) {
  ASSERT_TRUE(test::give_to(path, user.uid, user.gid));
  ASSERT_TRUE(test::set_mode(path, mode));
}

// A destination that this user may not write is refused before anything
// else happens to it, and so is one whose folder they may not write to: no
// temporary file can be made there, and a file written over in place could
// be left neither old nor new.
TEST(RefusedDestination, PermissionsOfTheDestination) {
  VARNEL_SKIP_ON_WINDOWS(
      "Windows' read-only attribute is tested apart; folder rights are ACLs");
  VARNEL_SKIP_IF(test::no_unprivileged_user());
  const test::User user = test::unprivileged_user();
  const Bytes old_records = test::zero_record_file();
  const std::string refused =
      "Cannot create destination file \"sub/out.hy\".\n\n";
  const struct {
    std::string why;
    unsigned file_mode;
    unsigned folder_mode;
    std::size_t image_size;
    std::string message;
    bool replaced;  // else the old records
  } cases[] = {
      {"a file and folder the user may write", 0644, 0755, 8192,
       "Output written to \"sub/out.hy\".\n\n", true},
      {"a read-only destination", 0444, 0755, 8192, refused, false},
      {"a folder that may not be written", 0644, 0555, 8192, refused, false},
      {"a wrong size in a folder that may not be written", 0644, 0555, 8193,
       refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The files sit one folder down, in a folder of the user's own.
    const test::ScratchDir dir;
    if (!user.words.empty()) {
      VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
    }
    fs::create_directory(dir / "sub");
    test::write_file(dir / "sub/in.fls", Bytes(c.image_size, 0x01));
    test::write_file(dir / "sub/out.hy", old_records);
    ASSERT_NO_FATAL_FAILURE(hand_over(dir / "sub/out.hy", user, c.file_mode));
    ASSERT_NO_FATAL_FAILURE(hand_over(dir / "sub", user, c.folder_mode));

    const test::RunResult run = test::run_program_as(
        user, VARNEL_BINARY, {"0", "sub/in.fls", "sub/out.hy"}, dir);
    ASSERT_TRUE(test::set_mode(dir / "sub", 0755));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, test::banner_then(c.message));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::read_file(dir / "sub/out.hy"),
              c.replaced ? kRecords : old_records);
    const test::FileStatus status = test::status_of(dir / "sub/out.hy");
    EXPECT_EQ(status.mode, c.file_mode);
    EXPECT_EQ(status.uid, user.uid);
    EXPECT_EQ(test::names_in(dir / "sub"),
              (std::vector<std::string>{"in.fls", "out.hy"}));
  }
}

// varnel-check the same: an image in a folder this user may not write to is
// refused with the reason, and the old file stays as it was.
TEST(RefusedDestination, RestoreWhereNoTemporaryCanBeMade) {
  VARNEL_SKIP_ON_WINDOWS("folder rights are ACLs on Windows");
  VARNEL_SKIP_IF(test::no_unprivileged_user());
  const test::User user = test::unprivileged_user();
  const test::ScratchDir dir;
  if (!user.words.empty()) {
    VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
  }
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 2, "rec.hy", dir));
  fs::create_directory(dir / "locked");
  const Bytes old_image(20000, 'x');
  test::write_file(dir / "locked/old.fls", old_image);
  ASSERT_NO_FATAL_FAILURE(hand_over(dir / "locked/old.fls", user, 0644));
  ASSERT_TRUE(test::set_mode(dir / "locked", 0755));

  const test::RunResult run =
      test::run_program_as(user, VARNEL_CHECK_BINARY,
                           {"--force", "-o", "locked/old.fls", "rec.hy"}, dir);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "varnel-check: cannot create \"locked/old.fls\": Permission "
            "denied\n");
  EXPECT_EQ(test::read_file(dir / "locked/old.fls"), old_image);
  EXPECT_EQ(test::names_in(dir / "locked"),
            std::vector<std::string>{"old.fls"});
}

// Windows: the read-only attribute refuses a destination, as file modes do
// on POSIX systems.
TEST(RefusedDestination, ReadOnlyAttributeIsRefused) {
  VARNEL_SKIP_OFF_WINDOWS(
      "the read-only attribute is Windows'; modes are tested above");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(1));
  test::write_file(dir / "out.hy", test::zero_record_file());
  fs::permissions(
      dir / "out.hy",
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
      fs::perm_options::remove);
  const test::RunResult run =
      test::run_binary({"0", "in.fls", "out.hy"}, dir.path);
  fs::permissions(dir / "out.hy", fs::perms::owner_write,
                  fs::perm_options::add);
  EXPECT_EQ(run.out, varnel_refused("out.hy"));
  EXPECT_EQ(test::read_file(dir / "out.hy"), test::zero_record_file());
  EXPECT_EQ(test::names_in(dir.path),
            (std::vector<std::string>{"in.fls", "out.hy"}));
}

// In a shared folder such as /tmp, another user's file or FIFO is theirs, as
// Linux has it with fs.protected_regular and fs.protected_fifos set (and here
// whatever they are set to): root's output there would be nobody's to read
// and change. nobody makes an empty file, open to all, and a FIFO there;
// root's runs refuse both, and write nothing into either. root's own file
// there is replaced.
TEST(RefusedDestination, AnotherUsersFileInASharedFolder) {
  VARNEL_SKIP_ON_WINDOWS("shared folders and FIFOs are POSIX");
  VARNEL_SKIP_IF(test::no_nobody());
  const test::User nobody = test::nobody();
  test::run_table(
      {.setup =
           [&nobody](const test::ScratchDir& dir) {
             ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
             test::make_records("0", 1, "rec.hy", dir);
             test::write_file(dir / "in.fls", kImage);
             for (const std::string name :
                  {"shared/out.hy", "shared/image.fls"}) {
               ASSERT_EQ(
                   test::run_as(nobody, {"sh", "-c", "umask 0 && : > " + name},
                                dir.path)
                       .exit_status,
                   0);
             }
             ASSERT_EQ(
                 test::run_as(nobody, {"mkfifo", "-m", "666", "shared/fifo.hy"},
                              dir.path)
                     .exit_status,
                 0);
           },
       // A run that wrote the FIFO would wait for a reader: it is not
       // waited for long.
       .run =
           [](const test::Case& c, const test::ScratchDir& dir) {
             const auto child = test::start_program(test::binary_of(c.program),
                                                    c.args, dir.path);
             const test::RunResult run =
                 test::wait_for(*child, std::chrono::seconds(30));
             EXPECT_FALSE(run.timed_out) << "it opened the FIFO to write";
             return run;
           },
       .also =
           [](const test::Case&, const test::ScratchDir& dir) {
             EXPECT_EQ(
                 test::names_in(dir / "shared"),
                 (std::vector<std::string>{"fifo.hy", "image.fls", "out.hy"}));
           },
       .one_folder = true},
      {
          test::varnel_refuses("varnel to nobody's empty file",
                               {"0", "in.fls", "shared/out.hy"}),
          test::varnel_refuses("varnel to nobody's FIFO",
                               {"0", "in.fls", "shared/fifo.hy"}),
          test::check_refuses("varnel-check to nobody's empty file",
                              "shared/image.fls", "Permission denied"),
          test::check_refuses("varnel-check to nobody's FIFO", "shared/fifo.hy",
                              "Permission denied"),
      });

  const test::ScratchDir dir;
  ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
  test::write_file(dir / "in.fls", kImage);
  test::write_file(dir / "shared/mine.hy", {});
  EXPECT_EQ(test::run_binary({"0", "in.fls", "shared/mine.hy"}, dir.path).out,
            varnel_wrote("shared/mine.hy"));
  EXPECT_EQ(test::read_file(dir / "shared/mine.hy"), kRecords);
}

// A file no rename can replace is refused before anything is written: in a
// shared folder, another user's file that this user may write but not
// delete; a file mounted over another one (a bind mount). Before, each was
// converted whole and then failed at the rename.
TEST(RefusedDestination, FilesNoRenameCanReplace) {
  VARNEL_SKIP_ON_WINDOWS("sticky folders and bind mounts are POSIX");
  VARNEL_SKIP_IF(test::no_nobody());
  const test::User nobody = test::nobody();
  const test::ScratchDir dir;
  VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
  ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "rec.hy", dir));
  test::write_file(dir / "in.fls", kImage);
  // root's files in the shared folder, that anyone may write.
  for (const std::string name : {"shared/out.hy", "shared/image.fls"}) {
    test::write_file(dir / name, test::zero_record_file());
    ASSERT_TRUE(test::set_mode(dir / name, 0666));
  }
  test::write_file(dir / "shared/image.fls", {'o', 'l', 'd'});

  const test::RunResult by_varnel = test::run_program_as(
      nobody, VARNEL_BINARY, {"0", "in.fls", "shared/out.hy"}, dir);
  EXPECT_EQ(by_varnel.out, varnel_refused("shared/out.hy"));
  const test::RunResult by_check = test::run_program_as(
      nobody, VARNEL_CHECK_BINARY, {"-o", "shared/image.fls", "rec.hy"}, dir);
  EXPECT_EQ(by_check.exit_status, 2);
  EXPECT_EQ(by_check.out, "");
  EXPECT_EQ(by_check.err,
            "varnel-check: cannot create \"shared/image.fls\": Operation not "
            "permitted\n");
  EXPECT_EQ(test::read_file(dir / "shared/out.hy"), test::zero_record_file());
  EXPECT_EQ(test::read_file(dir / "shared/image.fls"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(test::names_in(dir / "shared"),
            (std::vector<std::string>{"image.fls", "out.hy"}));

  // A record file and an image mounted over the names given.
  test::write_file(dir / "mounted.hy", test::zero_record_file());
  test::write_file(dir / "mounted.fls", {'o', 'l', 'd'});
  test::write_file(dir / "out.hy", {});
  test::write_file(dir / "image.fls", {});
  VARNEL_SKIP_IF(test::bind_mount(dir / "mounted.hy", dir / "out.hy"));
  const bool image_mounted =
      !test::bind_mount(dir / "mounted.fls", dir / "image.fls");
  const test::RunResult to_mount =
      test::run_binary({"0", "in.fls", "out.hy"}, dir.path);
  const test::RunResult check_to_mount = test::run_program(
      VARNEL_CHECK_BINARY, {"-o", "image.fls", "rec.hy"}, dir.path);
  const std::vector<std::string> names = test::names_in(dir.path);
  const Bytes through_mount = test::read_file(dir / "out.hy");
  const Bytes image_through_mount = test::read_file(dir / "image.fls");
  ASSERT_TRUE(test::unmount(dir / "out.hy"));
  ASSERT_TRUE(image_mounted);
  ASSERT_TRUE(test::unmount(dir / "image.fls"));
  EXPECT_EQ(to_mount.out, varnel_refused("out.hy"));
  EXPECT_EQ(check_to_mount.exit_status, 2);
  EXPECT_EQ(check_to_mount.err,
            "varnel-check: cannot create \"image.fls\": Device or resource "
            "busy\n");
  EXPECT_EQ(through_mount, test::zero_record_file());
  EXPECT_EQ(image_through_mount, (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(test::read_file(dir / "mounted.hy"), test::zero_record_file());
  EXPECT_EQ(names,
            (std::vector<std::string>{"image.fls", "in.fls", "mounted.fls",
                                      "mounted.hy", "out.hy", "rec.hy",
                                      "shared", "varnel", "varnel-check"}));
}

// A descriptor open for reading only cannot take an output, and is refused
// before anything is done to the file it reads: not its bytes, not its
// set-user-ID bit (which new contents would take away), not its times. By
// name (/dev/stdin, /dev/fd/3) or as standard output (-o -), whether the
// file is of the kind the command would write over or not, and with
// --force too.
TEST(RefusedDestination, ReadOnlyDescriptorRefusedUntouched) {
  VARNEL_SKIP_ON_WINDOWS("/dev/fd and set-user-ID bits are POSIX");
  const Bytes dump(20000, 0x5A);
  const Bytes records = test::zero_record_file();
  const std::string bad = "Bad file descriptor\n";
  const auto refused = [](const std::string& script, test::Program program,
                          const std::vector<std::string>& args,
                          const Bytes& victim, const std::string& out,
                          const std::string& err) {
    return test::Case{script + " " + args[args.size() - 2],
                      program,
                      args,
                      program == kVarnel ? 0 : 2,
                      out,
                      err,
                      {},
                      {{"v", victim}},
                      script};
  };
  test::FileStatus before;
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::make_records("0", 1, "rec.hy", dir);
             test::write_file(dir / "in.fls", kImage);
           },
       .run =
           [&before](const test::Case& c, const test::ScratchDir& dir) {
             EXPECT_TRUE(test::set_mode(dir / "v", 04755));
             before = test::status_of(dir / "v");
             EXPECT_EQ(before.mode, 04755U);
             return test::run_in_shell(test::binary_of(c.program), c.args,
                                       c.shell, dir.path);
           },
       .also =
           [&before](const test::Case&, const test::ScratchDir& dir) {
             const test::FileStatus after = test::status_of(dir / "v");
             EXPECT_EQ(after.mode, 04755U) << "its mode was changed";
             EXPECT_EQ(after.modified, before.modified);
             EXPECT_EQ(after.changed, before.changed)
                 << "something of it was changed";
           },
       .one_folder = true},
      {
          refused(
              "exec \"$@\" < v", kVarnel, {"0", "in.fls", "/dev/stdin"},
              records,
              varnel_says("Cannot create destination file \"/dev/stdin\".\n\n"),
              ""),
          refused(
              "exec \"$@\" 3< v", kVarnel, {"0", "in.fls", "/dev/fd/3"},
              records,
              varnel_says("Cannot create destination file \"/dev/fd/3\".\n\n"),
              ""),
          refused("exec \"$@\" < v", kCheck, {"-o", "/dev/stdin", "rec.hy"},
                  dump, "",
                  "varnel-check: cannot create \"/dev/stdin\": " + bad),
          refused("exec \"$@\" < v", kCheck,
                  {"--force", "-o", "/dev/stdin", "rec.hy"}, dump, "",
                  "varnel-check: cannot create \"/dev/stdin\": " + bad),
          refused("exec \"$@\" 3< v", kCheck,
                  {"--force", "-o", "/dev/fd/3", "rec.hy"}, dump, "",
                  "varnel-check: cannot create \"/dev/fd/3\": " + bad),
          refused("exec \"$@\" 1< v", kCheck, {"--force", "-o", "-", "rec.hy"},
                  dump, "", "varnel-check: cannot create \"-\": " + bad),
          refused("exec \"$@\" 1< v", kCheck,
                  {"--force", "--flash-image", "-", "rec.hy"}, dump, "",
                  "varnel-check: cannot create \"-\": " + bad),
      });
}

// A file that is refused was only read, never opened for writing: a folder
// watcher sees no "closed after writing" (inotify's IN_CLOSE_WRITE), and the
// kernel's own rules for files opened to write cannot come into it.
TEST(RefusedDestination, RefusedFileIsNeverOpenedToWrite) {
  VARNEL_SKIP_ON_WINDOWS("inotify is Linux's");
  const test::ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "rec.hy", dir));
  test::write_file(dir / "in.fls", kImage);
  const Bytes dump(16384, 0x5A);
  test::write_file(dir / "dump.fls", dump);
  test::write_file(dir / "records.hy", kRecords);
  for (const auto& [program, args] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {VARNEL_BINARY, {"0", "in.fls", "dump.fls"}},
           {VARNEL_CHECK_BINARY, {"-o", "records.hy", "rec.hy"}}}) {
    SCOPED_TRACE(program);
    const std::string refused_name = args[program == VARNEL_BINARY ? 2 : 1];
    const auto watch = test::watch_writes(dir / refused_name);
    const test::RunResult run = test::run_program(program, args, dir.path);
    EXPECT_TRUE(run.out.find("Cannot create") != std::string::npos ||
                run.err.find("not replaced") != std::string::npos)
        << run.out << run.err;
    const test::WatchedEvents seen = test::events_of(*watch);
    EXPECT_TRUE(seen.closed_unwritten) << "it was not even read";
    EXPECT_FALSE(seen.written) << "it was opened to write";
  }
  EXPECT_EQ(test::read_file(dir / "dump.fls"), dump);
}

}  // namespace
}  // namespace varnel
