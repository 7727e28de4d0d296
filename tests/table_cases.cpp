/*
 * Builds the expected outcome of table cases and checks each run against it. run_table picks each
 * case's folder (the test's own, one shared, or a fresh one), runs setup where that applies, and
 * writes the case's given files. It then snapshots the folder with files_in and lays the case's
 * written files over that snapshot. After the run it compares the status, standard output and
 * standard error, checks the folder with expect_files, and finally calls the table's also hook.
 */
#include "tests/table_cases.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/platform.h"

namespace varnel::test {

namespace fs = std::filesystem;

Files files_in(const fs::path& dir) {
  Files files;
  std::error_code error;
  // Any error from the walk, including one from increment, ends it quietly, and the files found so
  // far are returned; folders the test may not read are skipped.
  for (auto entry = fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, error);
       !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    // is_regular_file follows links, so is_symlink is tested first: a link to a file is left out.
    if (!entry->is_symlink(error) && entry->is_regular_file(error)) {
      files[utf8_name(
          entry->path().lexically_relative(dir).generic_u8string())] =
          read_file(entry->path());
    }
  }
  return files;
}

std::string binary_of(Program program) {
  return program == kVarnel ? VARNEL_BINARY : VARNEL_CHECK_BINARY;
}

std::string varnel_says(const std::string& message) {
  return "Quenlo to Halvory Converter 0.9a by Orvek\n\n" + message;
}

Case varnel_refuses(const std::string& why,
                    const std::vector<std::string>& args) {
  return {why,
          kVarnel,
          args,
          0,
          varnel_says("Cannot create destination file \"" + args.back() +
                      "\".\n\n"),
          ""};
}

Case check_refuses(const std::string& why, const std::string& image,
                   const std::string& reason) {
  return {why,
          kCheck,
          {"-o", image, "rec.hy"},
          2,
          "",
          "varnel-check: cannot create \"" + image + "\": " + reason + "\n"};
}

void expect_files(const fs::path& dir, const Files& expected) {
  const Files found = files_in(dir);
  std::vector<std::string> names_found;
  std::vector<std::string> names_expected;
  for (const auto& [name, bytes] : found) {
    names_found.push_back(name);
  }
  for (const auto& [name, bytes] : expected) {
    names_expected.push_back(name);
  }
  // Both lists come from std::map and so are sorted; comparing names first shows extra and missing
  // files in one message.
  EXPECT_EQ(names_found, names_expected) << "the files left";
  for (const auto& [name, bytes] : expected) {
    const auto file = found.find(name);
    // Bytes are compared only for names present on both sides; a missing name is already reported
    // above.
    if (file != found.end()) {
      EXPECT_TRUE(file->second == bytes)
          << name << " holds " << file->second.size() << " bytes, not the "
          << bytes.size() << " expected";
    }
  }
}

void run_table(const Table& table, const std::vector<Case>& cases) {
  std::optional<ScratchDir> shared;
  // A table with its own folder never runs setup; with one_folder, setup runs once here, before
  // any case.
  if (table.one_folder && table.folder == nullptr) {
    shared.emplace();
    if (table.setup) {
      ASSERT_NO_FATAL_FAILURE(table.setup(*shared));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<ScratchDir> own;
    const ScratchDir& dir = table.folder != nullptr ? *table.folder
                            : table.one_folder      ? *shared
                                                    : own.emplace();
    if (!table.one_folder && table.folder == nullptr && table.setup) {
      ASSERT_NO_FATAL_FAILURE(table.setup(dir));
    }
    for (const auto& [name, bytes] : c.given) {
      write_file(dir / name, bytes);
    }
    // The snapshot is taken after the given files are written, so they must stay unchanged unless
    // the case also lists them in written.
    Files after = files_in(dir.path);
    for (const auto& [name, bytes] : c.written) {
      after[name] = bytes;
    }
    const RunResult run =
        table.run ? table.run(c, dir)
        : c.shell.empty()
            ? run_program(binary_of(c.program), c.args, dir.path)
            : run_in_shell(binary_of(c.program), c.args, c.shell, dir.path);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, table.binary_out ? c.out : console_text(c.out));
    EXPECT_EQ(run.err, console_text(c.err));
    expect_files(dir.path, after);
    if (table.also) {
      table.also(c, dir);
    }
  }
}

}  // namespace varnel::test
