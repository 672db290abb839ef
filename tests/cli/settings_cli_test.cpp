// The settings file as a new user meets it: the one the build puts next to
// the binary is read by the quick start, and a file or key korvix cannot use
// is named once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/engine_e2e_util.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

TEST(SettingsCli, QuickStartReadsTheSettingsFileTheBuildPutsNextToTheBinary) {
  // The build folder as the quick start finds it, with a shorter range.
  temp_dir dir;
  const std::string ini = read_file(std::string(KORVIX_BUILD_DIR) + "/korvix.ini");
  ASSERT_FALSE(ini.empty()) << "no korvix.ini next to the binary";
  write_file(dir.file("korvix.ini"), ini);
  const run_result r = run_korvix(dir.path(), "-d 11 -tf 66362159 60 61");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.find("no factor for M66362159 from 2^60 to 2^61") != std::string::npos) << r.out;

  const std::regex key_line("^([A-Za-z0-9]+)=", std::regex::multiline);
  int keys = 0;
  for (auto m = std::sregex_iterator(ini.begin(), ini.end(), key_line); m != std::sregex_iterator(); ++m, ++keys)
    EXPECT_EQ(r.out.find("Cannot read " + (*m)[1].str() + " "), std::string::npos) << (*m)[1].str() << "\n" << r.out;
  EXPECT_GE(keys, 24);
  EXPECT_EQ(r.out.find("Cannot read settings file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Unknown key"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("  VectorSize                16\n") != std::string::npos) << "tuned for the CPU driver";
}

TEST(SettingsCli, MissingSettingsFileAndUnknownKeyAreNamedOnce) {
  const struct {
    const char* ini;  // content of korvix.ini, null for none
    const char* args;
    const char* warning;
  } rows[] = {
      {nullptr, "-i nofile.ini",
       "WARNING: Cannot read settings file \"nofile.ini\" (No such file or directory), every setting takes its "
       "default\n"},
      {"# tuned\nVectrSize=16\n", "",
       "WARNING: Unknown key \"VectrSize\" in line 2 of \"korvix.ini\", the line is ignored\n"},
  };
  for (const auto& row : rows) {
    temp_dir dir;
    if (row.ini != nullptr) write_file(dir.file("korvix.ini"), row.ini);
    // Platform 2 does not exist: the run ends right after the settings.
    const run_result r = run_korvix(dir.path(), std::string(row.args) + " -d 21 -tf 66362159 60 61");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(count_of(r.out, row.warning), 1) << r.out;
    const size_t at = r.out.find(row.warning);
    EXPECT_LT(at, r.out.find("WARNING: Cannot read SievePrimesMin")) << "before the per-key warnings\n" << r.out;
    EXPECT_TRUE(r.out.find("  VectorSize                the device's advice\n") != std::string::npos) << r.out;
  }
}

// The installed sample leaves VectorSize open: the device's advice (16 on the
// CPU driver) is built, named at start-up and shown in the records; a size
// written into the file is taken as it is.
TEST(SettingsCli, VectorSizeLeftOpenIsTheDevicesAdvice) {
  const std::string sample = read_file(std::string(KORVIX_SOURCE_DIR) + "/korvix.ini");
  ASSERT_FALSE(sample.empty());
  const struct {
    const char* what;
    std::string ini;
    bool advised;
    const char* record;
  } rows[] = {
      {"the installed sample", sample, true, "_16]\n"},
      {"a size of the user's", sample + "VectorSize=4\n", false, "_4]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    temp_dir dir;
    write_file(dir.file("korvix.ini"), row.ini);
    const run_result r = run_korvix(dir.path(), "-d 11 -tf 66362159 58 59");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("  VectorSize                16 (the device's advice)\n") != std::string::npos, row.advised)
        << r.out;
    EXPECT_NE(read_file(dir.file("results.txt")).find(row.record), std::string::npos)
        << read_file(dir.file("results.txt"));
  }
}

}  // namespace

// A settings file named with -i is read under its whole name, and one that
// cannot be read stops korvix (exit 2) instead of running on all defaults.
TEST(SettingsCli, InifileNamedWithDashIIsReadWholeOrStopsKorvix) {
  testutil::temp_dir dir;
  const std::string long_name = std::string(60, 's') + ".ini";
  testutil::write_file(dir.file(long_name), "WorkFile=mine.txt\n");
  auto ok = testutil::run_korvix(dir.path(), "-i " + long_name + " -d 91");
  EXPECT_NE(ok.out.find("  Inifile                   " + long_name + "\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  WorkFile                  mine.txt\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("Cannot read settings file"), std::string::npos) << ok.out;

  auto missing = testutil::run_korvix(dir.path(), "-i missing.ini -d 11");
  EXPECT_EQ(missing.exit_code, 2) << missing.out;
  EXPECT_NE(missing.out.find("ERROR: cannot read the settings file \"missing.ini\" named with -i; korvix stops\n"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("Compiletime options"), std::string::npos) << missing.out;
}

// Names longer than any fixed field are used whole: the work file is worked
// and emptied, the records land in the results files of those names.
TEST(SettingsCli, LongFileNamesAreUsedWhole) {
  temp_dir dir;
  const std::string folder = std::string(150, 'd') + "/";
  ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
  const std::string work = folder + std::string(150, 'w');  // 301 characters
  const std::string results = folder + std::string(150, 'r');
  const std::string json = folder + std::string(150, 'j');
  write_file(dir.file("korvix.ini"),
             e2e::settings({{"WorkFile", work}, {"ResultsFile", results}, {"JSONResultsFile", json}}));
  write_file(dir.file(work), "Factor=1000003,38,39\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  WorkFile                  " + work + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ResultsFile               " + results + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file(work)), "");
  EXPECT_NE(read_file(dir.file(results)).find("no factor for M1000003 from 2^38 to 2^39"), std::string::npos);
  EXPECT_NE(read_file(dir.file(json)).find("\"exponent\":\"1000003\""), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
  EXPECT_FALSE(file_exists(dir.file("worktodo.txt")));
}
