// Where a destination leads, as the system finds it: symbolic links and
// chains of them, links in folders shared by several users that the system
// would not follow, names that stand for an open descriptor, the current
// folder, and whatever is no file on disk, which is written as it is. The
// real programs, real links, and for what another user does, a real other
// user. (What is refused is in refused_destination_test.cpp; the file read
// never being the file written, in file_identity_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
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

// The record file of a numbered image of `blocks` blocks at address 0,
// checked by the rules of the format.
void expect_records_of(const fs::path& path, std::size_t blocks) {
  test::expect_numbered_records(test::read_file(path), blocks);
}

// A symbolic link is followed: the link stays, and the file it leads to gets
// the records, even one in another folder, or one not there yet.
TEST(Destination, SymbolicLinksAreFollowed) {
  VARNEL_SKIP_ON_WINDOWS("symbolic links need a privilege on Windows");
  const struct {
    std::string why;
    std::string link_to;  // from link.hy
    std::string target;   // where the records land
    bool target_exists;
  } cases[] = {
      {"to a file", "target.hy", "target.hy", true},
      {"to a file in another folder", "sub/target.hy", "sub/target.hy", true},
      {"to a link to a file", "link2.hy", "target.hy", true},
      {"to where nothing is yet", "sub/new.hy", "sub/new.hy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    fs::create_directory(dir / "sub");
    test::write_file(dir / "in.fls", test::numbered_image(3));
    if (c.target_exists) {
      test::write_file(dir / c.target, test::zero_record_file());
    }
    fs::create_symlink("target.hy", dir / "link2.hy");
    fs::create_symlink(c.link_to, dir / "link.hy");
    const std::vector<std::string> before = test::names_in(dir.path);

    EXPECT_EQ(test::run_binary({"0", "in.fls", "link.hy"}, dir.path).out,
              varnel_wrote("link.hy"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.hy"));
    EXPECT_EQ(fs::read_symlink(dir / "link.hy"), c.link_to);
    expect_records_of(dir / c.target, 3);
    // Nothing new beside the link or the file, but the file itself.
    EXPECT_EQ(test::names_in(dir.path), before);
    const std::vector<std::string> in_sub = test::names_in(dir / "sub");
    EXPECT_LE(in_sub.size(), 1U);
  }
}

// Windows: the file a symbolic link leads to is where the system finds it
// (GetFinalPathNameByHandleW): it gets the records, the temporary file goes
// beside it, and the link is not replaced by a file of its own.
TEST(Destination, WindowsLinkLeadsToItsFile) {
  VARNEL_SKIP_OFF_WINDOWS("the POSIX links are tested above");
  const test::ScratchDir dir;
  fs::create_directory(dir / "sub");
  test::write_file(dir / "in.fls", test::numbered_image(3));
  test::write_file(dir / "sub/target.hy", test::zero_record_file());
  VARNEL_SKIP_IF(test::make_windows_link(dir / "link.hy", "sub\\target.hy"));
  EXPECT_EQ(test::run_binary({"0", "in.fls", "link.hy"}, dir.path).out,
            varnel_wrote("link.hy"));
  expect_records_of(dir / "sub/target.hy", 3);
  expect_records_of(dir / "link.hy", 3);
  EXPECT_EQ(test::names_in(dir / "sub"), std::vector<std::string>{"target.hy"});
  EXPECT_EQ(test::names_in(dir.path),
            (std::vector<std::string>{"in.fls", "link.hy", "sub"}));
}

// A chain of links is followed as far as the system follows one, 40 links,
// and no further; a relative link leads from its own folder, wherever the
// program runs.
TEST(Destination, ChainsOfLinks) {
  VARNEL_SKIP_ON_WINDOWS("symbolic links need a privilege on Windows");
  const struct {
    std::string why;
    int links;  // link0.hy -> link1.hy -> ... -> target.hy
    bool target_exists;
    bool followed;
  } cases[] = {
      {"40 links to a file", 40, true, true},
      {"40 links to where nothing is", 40, false, true},
      {"41 links to a file", 41, true, false},
      {"41 links to where nothing is", 41, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const test::ScratchDir dir;
    test::write_file(dir / "in.fls", kImage);
    if (c.target_exists) {
      test::write_file(dir / "target.hy", test::zero_record_file());
    }
    for (int link = 0; link < c.links; ++link) {
      const std::string to = link + 1 == c.links
                                 ? "target.hy"
                                 : "link" + std::to_string(link + 1) + ".hy";
      fs::create_symlink(to, dir / ("link" + std::to_string(link) + ".hy"));
    }
    const std::vector<std::string> before = test::names_in(dir.path);
    const test::RunResult run =
        test::run_binary({"0", "in.fls", "link0.hy"}, dir.path);
    EXPECT_EQ(run.out, c.followed ? varnel_wrote("link0.hy")
                                  : varnel_refused("link0.hy"));
    EXPECT_TRUE(fs::is_symlink(dir / "link0.hy"));
    std::vector<std::string> after = before;
    if (c.followed && !c.target_exists) {
      after.push_back("target.hy");
      std::sort(after.begin(), after.end());
    }
    EXPECT_EQ(test::names_in(dir.path), after);
    if (c.followed) {
      EXPECT_EQ(test::read_file(dir / "target.hy"), kRecords);
    } else if (c.target_exists) {
      EXPECT_EQ(test::read_file(dir / "target.hy"), test::zero_record_file());
    }
  }

  // sub/link.hy -> target.hy means sub/target.hy, from any folder.
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "a relative link to a file"
                        : "a relative link to where nothing is");
    const test::ScratchDir dir;
    fs::create_directory(dir / "sub");
    test::write_file(dir / "in.fls", kImage);
    test::write_file(dir / "target.hy", test::zero_record_file());
    if (exists) {
      test::write_file(dir / "sub/target.hy", test::zero_record_file());
    }
    fs::create_symlink("target.hy", dir / "sub/link.hy");
    EXPECT_EQ(test::run_binary({"0", "in.fls", "sub/link.hy"}, dir.path).out,
              varnel_wrote("sub/link.hy"));
    EXPECT_EQ(test::read_file(dir / "sub/target.hy"), kRecords);
    EXPECT_EQ(test::read_file(dir / "target.hy"), test::zero_record_file());
    EXPECT_EQ(test::names_in(dir / "sub"),
              (std::vector<std::string>{"link.hy", "target.hy"}));
  }
}

// In a shared folder such as /tmp, a link that another user made is not
// followed, as Linux does not with fs.protected_symlinks set (and here
// whatever it is set to): it could lead to any file the one who runs the
// program may write. nobody plants links to a file of root's, and root's
// runs refuse them; links of root's own there, and nobody's in a folder of
// their own, lead where they lead.
TEST(Destination, AnotherUsersLinkInASharedFolder) {
  VARNEL_SKIP_ON_WINDOWS("symbolic links and shared folders are POSIX here");
  VARNEL_SKIP_IF(test::no_nobody());
  const test::User nobody = test::nobody();
  {
    const test::ScratchDir probe;
    VARNEL_SKIP_WITHOUT_PROGRAMS_IN(probe);
  }
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't', '\n'};
  // Each run finds the links nobody planted as they were, and leaves them.
  const auto links_stay = [](const test::Case&, const test::ScratchDir& dir) {
    EXPECT_EQ(test::names_in(dir / "shared"),
              (std::vector<std::string>{"config.hy", "image.fls", "new.hy",
                                        "out.hy"}));
    EXPECT_EQ(test::names_in(dir / "victim"),
              (std::vector<std::string>{"config", "records.hy"}));
  };
  test::run_table(
      {.setup =
           [&](const test::ScratchDir& dir) {
             ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
             fs::create_directory(dir / "victim");
             test::write_file(dir / "victim/config", secret);
             test::write_file(dir / "victim/records.hy",
                              test::zero_record_file());
             test::make_records("0", 1, "rec.hy", dir);
             test::write_file(dir / "in.fls", kImage);
             for (const auto& [to, link] :
                  std::vector<std::pair<std::string, std::string>>{
                      {"../victim/config", "shared/config.hy"},
                      {"../victim/records.hy", "shared/out.hy"},
                      {"../victim/new.hy", "shared/new.hy"},
                      {"../victim/image.fls", "shared/image.fls"}}) {
               ASSERT_EQ(test::run_as(nobody, {"ln", "-s", to, link}, dir.path)
                             .exit_status,
                         0);
             }
           },
       .also = links_stay,
       .one_folder = true},
      {
          test::varnel_refuses("varnel to nobody's link to a file of root's",
                               {"0", "in.fls", "shared/config.hy"}),
          test::varnel_refuses(
              "varnel to nobody's link to a record file of root's",
              {"0", "in.fls", "shared/out.hy"}),
          test::varnel_refuses("varnel to nobody's link to nothing yet",
                               {"0", "in.fls", "shared/new.hy"}),
          test::check_refuses("varnel-check to nobody's link to nothing yet",
                              "shared/image.fls", "Permission denied"),
          test::check_refuses(
              "varnel-check to nobody's link to a file of root's",
              "shared/config.hy", "Permission denied"),
      });

  // Root's own link in the shared folder, and nobody's in nobody's own
  // folder, which nobody runs: followed.
  const test::ScratchDir dir;
  ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
  fs::create_directory(dir / "victim");
  test::write_file(dir / "victim/records.hy", test::zero_record_file());
  test::write_file(dir / "in.fls", kImage);
  fs::create_symlink("../victim/records.hy", dir / "shared/mine.hy");
  EXPECT_EQ(test::run_binary({"0", "in.fls", "shared/mine.hy"}, dir.path).out,
            varnel_wrote("shared/mine.hy"));
  EXPECT_EQ(test::read_file(dir / "victim/records.hy"), kRecords);

  fs::create_directory(dir / "own");
  ASSERT_TRUE(test::give_to(dir / "own", nobody.uid, nobody.gid));
  ASSERT_EQ(
      test::run_as(nobody, {"ln", "-s", "target.hy", "own/link.hy"}, dir.path)
          .exit_status,
      0);
  EXPECT_EQ(test::run_program_as(nobody, VARNEL_BINARY,
                                 {"0", "in.fls", "own/link.hy"}, dir)
                .out,
            varnel_wrote("own/link.hy"));
  EXPECT_EQ(test::read_file(dir / "own/target.hy"), kRecords);
}

// The protected-links rule holds at every step of the path, not only the
// last: nobody's link in a shared folder to a folder of root's
// (shared/evil -> ../victim) is not followed on the way to a file in it.
// root's own link there is.
TEST(Destination, AnotherUsersLinkOnTheWay) {
  VARNEL_SKIP_ON_WINDOWS("symbolic links and shared folders are POSIX here");
  VARNEL_SKIP_IF(test::no_nobody());
  const test::User nobody = test::nobody();
  const test::ScratchDir dir;
  ASSERT_TRUE(test::make_shared_folder(dir / "shared"));
  fs::create_directory(dir / "victim");
  ASSERT_TRUE(test::set_mode(dir / "victim", 0700));
  ASSERT_NO_FATAL_FAILURE(test::make_records("0", 1, "rec.hy", dir));
  test::write_file(dir / "in.fls", kImage);
  ASSERT_EQ(
      test::run_as(nobody, {"ln", "-s", "../victim", "shared/evil"}, dir.path)
          .exit_status,
      0);
  const test::RunResult by_varnel =
      test::run_binary({"0", "in.fls", "shared/evil/x.hy"}, dir.path);
  EXPECT_EQ(by_varnel.out, varnel_refused("shared/evil/x.hy"));
  const test::RunResult by_check = test::run_program(
      VARNEL_CHECK_BINARY, {"-o", "shared/evil/x.fls", "rec.hy"}, dir.path);
  EXPECT_EQ(by_check.exit_status, 2);
  EXPECT_EQ(by_check.err,
            "varnel-check: cannot create \"shared/evil/x.fls\": Permission "
            "denied\n");
  EXPECT_EQ(test::names_in(dir / "victim"), std::vector<std::string>{});

  fs::create_directory_symlink("../victim", dir / "shared/mine");
  EXPECT_EQ(test::run_binary({"0", "in.fls", "shared/mine/x.hy"}, dir.path).out,
            varnel_wrote("shared/mine/x.hy"));
  EXPECT_EQ(test::read_file(dir / "victim/x.hy"), kRecords);
}

// A file reached through a descriptor (/dev/fd/3 with 3<> in a shell) is
// written as it stands, from where the descriptor stands, and cut at the end
// of what was written; and only where what it holds from there is of the
// kind the command replaces. A dump opened read and write is refused, not
// written over with its tail left behind; a longer record file is cut to
// the new one.
TEST(Destination, FilesReachedThroughDescriptors) {
  VARNEL_SKIP_ON_WINDOWS("/dev/fd is POSIX");
  const Bytes dump(65536, 0x5A);
  const Bytes three_records =
      test::concat({test::zero_record_file(), test::zero_record_file(),
                    test::zero_record_file()});
  std::vector<test::Case> cases = {
      {"varnel to a dump",
       kVarnel,
       {"0", "in.fls", "/dev/fd/3"},
       0,
       varnel_says("Cannot create destination file \"/dev/fd/3\".\n\n"),
       "",
       {},
       {{"d", dump}}},
      {"varnel to a longer record file",
       kVarnel,
       {"0", "in.fls", "/dev/fd/3"},
       0,
       varnel_says("Output written to \"/dev/fd/3\".\n\n"),
       "",
       {{"d", kRecords}},
       {{"d", three_records}}},
      {"varnel-check to a record file",
       kCheck,
       {"-q", "-o", "/dev/fd/3", "rec.hy"},
       2,
       "",
       "varnel-check: \"/dev/fd/3\" is a record file: not replaced "
       "(remove it first to replace it)\n",
       {},
       {{"d", three_records}}},
      {"varnel-check to a dump",
       kCheck,
       {"-q", "-o", "/dev/fd/3", "rec.hy"},
       2,
       "",
       "varnel-check: \"/dev/fd/3\" holds data: not written over "
       "(--force writes over it)\n",
       {},
       {{"d", dump}}},
      {"varnel-check to a longer image, forced",
       kCheck,
       {"-q", "--force", "-o", "/dev/fd/3", "rec.hy"},
       0,
       "",
       "",
       {{"d", test::numbered_image(1)}},
       {{"d", dump}}},
  };
  for (test::Case& c : cases) {
    c.shell = "exec \"$@\" 3<> d";
  }
  test::run_table({.setup =
                       [](const test::ScratchDir& dir) {
                         test::make_records("0", 1, "rec.hy", dir);
                         test::write_file(dir / "in.fls", kImage);
                       },
                   .one_folder = true},
                  cases);
}

// /proc/PID/fd/N names another process's descriptor N, not this one's: the
// shell's 5 (A.hy) is written, not the program's own 5 (B.hy), though both
// have the number.
TEST(Destination, AnotherProcesssDescriptor) {
  VARNEL_SKIP_ON_WINDOWS("/proc is Linux's");
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", kImage);
  // The shell keeps its 5 while the program runs with a 5 of its own (the
  // program runs apart, so that the shell is not the program).
  const test::RunResult run = test::run_in_shell(
      VARNEL_BINARY, {"0", "in.fls"},
      "exec 5> A.hy; \"$@\" \"/proc/$$/fd/5\" 5> B.hy & wait $!", dir.path);
  EXPECT_EQ(run.out.rfind(test::banner_then(""), 0), 0U) << run.out;
  EXPECT_NE(run.out.find("Output written to"), std::string::npos) << run.out;
  EXPECT_EQ(test::read_file(dir / "A.hy"), kRecords);
  EXPECT_EQ(test::read_file(dir / "B.hy"), Bytes{});
}

// The name given is the way to the file: a relative one is followed from the
// current folder, never turned into the full path, which may pass through
// folders this user cannot enter. nobody works in a folder of their own
// inside one of root's that only root may enter (entered before the user
// changed, as by su or a service manager): a new file, a file replaced
// through a link and a restored image all reach their names.
TEST(Destination, ReachedFromTheCurrentFolder) {
  VARNEL_SKIP_ON_WINDOWS("folders that cannot be passed through are POSIX");
  VARNEL_SKIP_IF(test::no_nobody());
  const test::User nobody = test::nobody();
  const test::ScratchDir dir;
  VARNEL_SKIP_WITHOUT_PROGRAMS_IN(dir);
  const fs::path own = dir / "locked" / "own";
  fs::create_directories(own);
  test::write_file(own / "in.fls", kImage);
  test::write_file(own / "out.hy", test::zero_record_file());
  test::write_file(own / "image.fls", {'o', 'l', 'd'});
  fs::create_symlink("out.hy", own / "link.hy");
  for (const char* name : {"", "in.fls", "out.hy", "image.fls"}) {
    ASSERT_TRUE(test::give_to(own / name, nobody.uid, nobody.gid));
  }
  ASSERT_TRUE(test::give_to(own / "link.hy", nobody.uid, nobody.gid, true));
  ASSERT_TRUE(test::set_mode(dir / "locked", 0700));
  const auto run = [&](const std::string& program,
                       const std::vector<std::string>& args) {
    const fs::path copy = own / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(test::set_mode(copy, 0755));
    std::vector<std::string> words =
        test::binary_words("./" + copy.filename().string());
    words.insert(words.end(), args.begin(), args.end());
    return test::run_as(nobody, words, own);
  };

  EXPECT_EQ(run(VARNEL_BINARY, {"0", "in.fls", "new.hy"}).out,
            varnel_wrote("new.hy"));
  EXPECT_EQ(test::read_file(own / "new.hy"), kRecords);
  EXPECT_EQ(run(VARNEL_BINARY, {"0", "in.fls", "link.hy"}).out,
            varnel_wrote("link.hy"));
  EXPECT_EQ(test::read_file(own / "out.hy"), kRecords);
  EXPECT_TRUE(fs::is_symlink(own / "link.hy"));
  const test::RunResult restored =
      run(VARNEL_CHECK_BINARY, {"--force", "-o", "image.fls", "out.hy"});
  EXPECT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_EQ(test::read_file(own / "image.fls"), kImage);
  EXPECT_EQ(test::names_in(own), (std::vector<std::string>{
                                     "image.fls", "in.fls", "link.hy", "new.hy",
                                     "out.hy", "varnel", "varnel-check"}));
  ASSERT_TRUE(test::set_mode(dir / "locked", 0755));  // to clean it up
}

// Whatever is no file on disk is written as it is: nothing made beside it,
// nothing renamed. The null device takes the records; the full device says
// no, and stays.
TEST(Destination, DevicesAndFifosAreWrittenDirectly) {
  std::vector<test::Case> devices = {
      {"the null device",
       kVarnel,
       {"0", "in.fls", test::null_device()},
       0,
       varnel_says("Output written to \"" + test::null_device() + "\".\n\n"),
       ""},
  };
  if (!test::on_windows() && fs::is_character_file("/dev/full")) {
    devices.push_back(
        {"the full device",
         kVarnel,
         {"0", "in.fls", "/dev/full"},
         0,
         varnel_says("Error writing destination file \"/dev/full\".\n\n"),
         ""});
  }
  test::run_table(
      {.setup =
           [](const test::ScratchDir& dir) {
             test::write_file(dir / "in.fls", test::numbered_image(2));
           },
       .also =
           [](const test::Case& c, const test::ScratchDir&) {
             if (test::on_windows()) {
               return;
             }
             EXPECT_TRUE(fs::is_character_file(c.args.back()))
                 << "a device must never be removed";
             const std::string temporary =
                 fs::path(c.args.back()).filename().string() + ".partial";
             for (const auto& entry : fs::directory_iterator("/dev")) {
               EXPECT_NE(entry.path().filename().string().rfind(temporary, 0),
                         0U)
                   << entry.path();
             }
           }},
      devices);

  if (test::on_windows()) {
    return;  // FIFOs are POSIX's
  }
  const test::ScratchDir dir;
  test::write_file(dir / "in.fls", test::numbered_image(300));
  ASSERT_TRUE(test::make_fifo(dir / "out.hy"));
  Bytes records;
  std::thread reader = test::running_thread([&] {
    const test::Descriptor fifo =
        test::open_file(dir / "out.hy", test::Access::read);
    if (fifo.fd >= 0) {
      records = test::read_all(fifo);
    }
  });
  const test::RunResult run =
      test::run_binary({"0", "in.fls", "out.hy"}, dir.path);
  reader.join();
  EXPECT_EQ(run.out, varnel_wrote("out.hy"));
  test::expect_numbered_records(records, 300);
  EXPECT_TRUE(fs::is_fifo(dir / "out.hy"));
  EXPECT_EQ(test::names_in(dir.path),
            (std::vector<std::string>{"in.fls", "out.hy"}));
}

}  // namespace
}  // namespace varnel
