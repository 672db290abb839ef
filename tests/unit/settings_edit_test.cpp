/*
 * Checks the two ways of changing settings text: replace_setting_lines, which edits a string, and
 * write_setting_lines, which applies such an edit to a file on disk. The first test runs a table
 * of inputs and compares whole results byte for byte. The other two work in a temp folder of their
 * own and look afterwards at the content, the mode, the error text and the folder listing.
 */
#include "config/settings_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.hpp"

// A line belongs to a key when it starts with the exact name followed directly by "=". "
// VectorSize=2" and "VectorSize = 2" fail that, so they stay and a new line is added at the end.
TEST(SettingsEdit, ReplacesOnlyTheKeysLinesAndKeepsEverythingElse) {
  struct row {
    const char* name;
    std::string in;
    setting_values values;
    std::string out;
  } rows[] = {
      {"comments, unknown lines and other keys stay",
       "# VectorSize: 1 to 16\nVectorSize=4\nFancyKey=7\n\nGridSize=3\n",
       {{"VectorSize", "16"}},
       "# VectorSize: 1 to 16\nVectorSize=16\nFancyKey=7\n\nGridSize=3\n"},
      {"carriage returns kept, appended line takes them too",
       "VectorSize=4\r\nGridSize=3\r\n",
       {{"VectorSize", "16"}, {"GPUSieve", "1"}},
       "VectorSize=16\r\nGridSize=3\r\nGPUSieve=1\r\n"},
      {"last line without a line end", "GridSize=3\nVectorSize=4", {{"VectorSize", "8"}}, "GridSize=3\nVectorSize=8"},
      {"a missing key after a last line without a line end",
       "GridSize=3",
       {{"NumStreams", "4"}},
       "GridSize=3\nNumStreams=4\n"},
      {"lines the reader does not take as the key are left",
       "#VectorSize=2\n VectorSize=2\nVectorSizeX=2\nvectorsize=2\nVectorSize = 2\n",
       {{"VectorSize", "16"}},
       "#VectorSize=2\n VectorSize=2\nVectorSizeX=2\nvectorsize=2\nVectorSize = 2\nVectorSize=16\n"},
      {"every copy of the key changes, so no old one is read",
       "VectorSize=\nVectorSize=4\n",
       {{"VectorSize", "16"}},
       "VectorSize=16\nVectorSize=16\n"},
      {"an empty file", "", {{"GPUSieve", "1"}}, "GPUSieve=1\n"},
  };
  for (const row& r : rows) EXPECT_EQ(replace_setting_lines(r.in, r.values), r.out) << r.name;
}

TEST(SettingsEdit, WritesThroughARenameAndKeepsTheFileMode) {
  testutil::temp_dir dir;
  const std::string ini = dir.file("korvix.ini");
  testutil::write_file(ini, "# mine\nVectorSize=4\nUnknown=1\n");
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  std::string error;
  ASSERT_TRUE(write_setting_lines(ini, {{"VectorSize", "16"}, {"GPUSieve", "1"}}, &error)) << error;
  EXPECT_EQ(testutil::read_file(ini), "# mine\nVectorSize=16\nUnknown=1\nGPUSieve=1\n");
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode and leaves the permission
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  testutil::run_result ls = testutil::run_program(dir.path(), "ls -A");
  // -A lists names with a leading dot too, so a hidden leftover would show up here.
  EXPECT_EQ(ls.out, "korvix.ini\n");

  // A file that is not there yet is made.
  const std::string fresh = dir.file("new.ini");
  ASSERT_TRUE(write_setting_lines(fresh, {{"NumStreams", "4"}}, &error)) << error;
  EXPECT_EQ(testutil::read_file(fresh), "NumStreams=4\n");
}

TEST(SettingsEdit, AFailedWriteSaysWhyAndChangesNothing) {
  testutil::temp_dir dir;
  std::string error;
  // No folder to put the temporary file in.
  EXPECT_FALSE(write_setting_lines(dir.file("gone/korvix.ini"), {{"VectorSize", "16"}}, &error));
  EXPECT_NE(error.find("cannot create a temporary file in " + dir.file("gone")), std::string::npos) << error;
  // A folder where the file should be: nothing read, nothing replaced.
  ASSERT_EQ(mkdir(dir.file("korvix.ini").c_str(), 0700), 0);
  // Emptied so that the text checked next can come only from the second call.
  error.clear();
  EXPECT_FALSE(write_setting_lines(dir.file("korvix.ini"), {{"VectorSize", "16"}}, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  EXPECT_EQ(testutil::run_program(dir.path(), "ls -A").out, "korvix.ini\n");
  // The listing above shows the name still stands; this one shows nothing was put inside the
  // folder.
  EXPECT_EQ(testutil::run_program(dir.file("korvix.ini"), "ls -A").out, "");
}
