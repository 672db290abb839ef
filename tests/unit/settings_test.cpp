/*
 * Writes small settings files, reads them back and compares both the stored values and the printed
 * report. Whole-file tests go through load(), which captures the output of read_settings and
 * returns it with the filled settings, while read_int and read_str try the readers for a single
 * key. Expected texts are exact report lines, so a change of wording or column width in the reader
 * shows up here. Values that are missing, malformed or out of range are covered along with good
 * ones, and the last test holds the sample file against a run without a file.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_util.hpp"

namespace {

// The settings after reading, together with what was printed on the way.
struct loaded {
  settings cfg;
  std::string out;
};

// Runs read_settings on a settings file with the given content (or on a
// missing file when content is null).
loaded load(const std::string* content) {
  testutil::temp_dir dir;
  std::string path = dir.file("k.ini");
  // Null leaves the path without a file, whereas an empty string creates an empty file. The two
  // differ in the return value checked below.
  if (content != nullptr) testutil::write_file(path, *content);
  // The object outlives the call, so its settings are reset before each use and nothing of the
  // previous file can show through. Callers receive a copy and may hold several results side by
  // side.
  static loaded l;
  l.cfg = settings{};
  l.cfg.inifile = path;
  testutil::capture_output cap;
  // 1 tells the caller the file could not be read (the default file may be missing).
  EXPECT_EQ(read_settings(l.cfg), content != nullptr ? 0 : 1);
  l.out = cap.out();
  return l;
}

// Passes an address that is never null, so even empty content counts as an existing file.
loaded load(const std::string& content) {
  return load(&content);
}
// With this overload a bare nullptr would fit two pointer types equally well, which is why tests
// for a missing file cast it to const std::string*.
loaded load(const char* content) {
  return load(std::string(content));
}

// A plain substring search. The leading blanks and the line end in the texts searched for are what
// tie a match to a whole report line.
bool has(const std::string& out, const std::string& line) {
  return out.find(line) != std::string::npos;
}

// The directory is declared before the path because members are initialised in that order and the
// path is made from the directory. The file is written once both exist.
struct file_fixture {
  testutil::temp_dir dir;
  std::string path = dir.file("s.ini");
  explicit file_fixture(const std::string& content) { testutil::write_file(path, content); }
};

// Returns the reader's own code, 0 for a value found and 1 for none, and leaves it to the caller
// to see whether v was touched.
int read_int(const std::string& content, const char* key, int* v) {
  file_fixture f(content);
  return read_int_setting(f.path.c_str(), key, v);
}

std::string read_str(const std::string& content, const char* key, int* rc) {
  file_fixture f(content);
  // A marker that shows whether the reader wrote to the string at all, since it may do so even
  // when it returns 1.
  std::string value = "unchanged";
  *rc = read_string_setting(f.path.c_str(), key, &value);
  return value;
}

}  // namespace

// Compares the complete output, so the order of the keys is checked as well. WagstaffFactorFile,
// V5UserID, ComputerID and TimeStampInResults are reported without a warning, as leaving them out
// is normal.
TEST(Settings, MissingFileGivesEveryDefaultWithItsWarnings) {
  loaded l = load(static_cast<const std::string*>(nullptr));
  std::string ini = l.cfg.inifile;
  const std::string expected =
      "\nRuntime options\n"
      "  Inifile                   " +
      ini +
      "\n"
      "WARNING: Cannot read settings file \"" +
      ini +
      "\" (No such file or directory), every setting takes its default\n"
      "WARNING: Cannot read SievePrimesMin from inifile, using default value (5000)\n"
      "  SievePrimesMin            5000\n"
      "WARNING: Cannot read SievePrimesMax from inifile, using default value (1000000)\n"
      "  SievePrimesMax            1000000\n"
      "WARNING: Cannot read SievePrimes from inifile, using default value (25000)\n"
      "  SievePrimes               25000\n"
      "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n"
      "  SievePrimesAdjust         0\n"
      "WARNING: Cannot read NumStreams from inifile, using default value (3)\n"
      "  NumStreams                3\n"
      "WARNING: Cannot read GridSize from inifile, using default value (3)\n"
      "  GridSize                  3\n"
      "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"
      "  WorkFile                  worktodo.txt\n"
      "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n"
      "  ResultsFile               results.txt\n"
      "WARNING: Cannot read JSONResultsFile from inifile, using default (results.json.txt)\n"
      "  JSONResultsFile           results.json.txt\n"
      "  WagstaffFactorFile        disabled\n"
      "WARNING: Cannot read Checkpoints from inifile, enabled by default\n"
      "  Checkpoints               enabled\n"
      "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n"
      "  CheckpointDelay           300s\n"
      "WARNING: Cannot read Stages from inifile, enabled by default\n"
      "  Stages                    enabled\n"
      "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n"
      "  StopAfterFactor           bitlevel\n"
      "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n"
      "  PrintMode                 full\n"
      "  V5UserID                  none\n"
      "  ComputerID                none\n"
      "WARNING: Cannot read AllowSleep from inifile, set to 0 by default\n"
      "  AllowSleep                no\n"
      "  TimeStampInResults        no\n"
      "WARNING: Cannot read VectorSize from inifile, taking the device's advice\n"
      "  VectorSize                the device's advice\n"
      "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n"
      "  GPUType                   AUTO\n"
      "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n"
      "  SieveOnGPU                no\n"
      "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n"
      "  SmallExp                  no\n"
      "WARNING: Cannot read GPUSieve from inifile, set to 0 by default\n"
      "  GPUSieve                  no\n"
      "WARNING: Cannot read GPUSievePrimes from inifile, using default value (10000)\n"
      "  GPUSievePrimes            10000\n"
      "WARNING: Cannot read GPUSieveSize from inifile, using default value (32)\n"
      "  GPUSieveSize              32Mi\n"
      "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n"
      "  SieveCPUMask              0\n";
  EXPECT_EQ(l.out, expected);

  const settings& rs = l.cfg;
  EXPECT_EQ(rs.sieve_primes, 25000u);
  EXPECT_EQ(rs.sieve_primes_min, 5000u);
  // The report above still shows 1000000, because the copy does not change what is printed.
  EXPECT_EQ(rs.sieve_primes_max, 25000u);  // copied from SievePrimes as tuning is off
  EXPECT_EQ(rs.num_streams, 3);
  // This is the value for GridSize 3: 131072 doubled three times.
  EXPECT_EQ(rs.threads_per_grid_max, 1048576u);
  EXPECT_EQ(rs.checkpoints, 1);
  EXPECT_EQ(rs.checkpoint_delay, 300);
  EXPECT_EQ(rs.stages, 1);
  EXPECT_EQ(rs.stop_after_factor, 1);
  EXPECT_EQ(rs.vector_size, VECTOR_SIZE_ADVISED);
  EXPECT_EQ(rs.gpu_type, 0);
  EXPECT_EQ(rs.workfile, "worktodo.txt");
  EXPECT_EQ(rs.resultsfile, "results.txt");
  EXPECT_EQ(rs.jsonresultsfile, "results.json.txt");
  EXPECT_EQ(rs.v5userid, "");
  EXPECT_EQ(rs.progress_header, DEFAULT_PROGRESS_HEADER);
  // Fixes the lengths of the default texts, so an edit to either one has to be made here too.
  EXPECT_EQ(std::strlen(DEFAULT_PROGRESS_HEADER), 78u);
  EXPECT_EQ(std::strlen(DEFAULT_PROGRESS_FORMAT), 44u);
}

TEST(Settings, UnreadableFileCountsAsMissing) {
  testutil::temp_dir dir;  // a directory opens but yields no lines
  int v = 42;
  // A reader that finds nothing returns 1 and leaves the caller's variable alone.
  EXPECT_EQ(read_int_setting(dir.path().c_str(), "SievePrimes", &v), 1);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(read_int_setting("/nonexistent/k.ini", "SievePrimes", &v), 1);
}

TEST(Settings, UnreadableFileIsNamedOnceBeforeThePerKeyWarnings) {
  testutil::temp_dir dir;
  static settings rs;
  // One name does not exist and the other is a directory, so both ways of failing have to give the
  // same kind of warning.
  for (const std::string& name : {dir.file("none.ini"), dir.path()}) {
    rs = settings{};
    rs.inifile = name;
    testutil::capture_output cap;
    read_settings(rs);
    const std::string out = cap.out();
    // Ends at the bracket, because the reason that follows depends on how the file failed.
    const std::string warning = "WARNING: Cannot read settings file \"" + name + "\" (";
    const size_t at = out.find(warning);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "named once";
    // The reader names the file first, so the many warnings about single keys that follow are
    // explained by it.
    EXPECT_LT(at, out.find("WARNING: Cannot read SievePrimesMin")) << out;
  }
}

TEST(Settings, KeysNotReadAreNamedWithTheirLine) {
  const loaded l = load(
      "# VectorSize=3 in a comment\n"
      "VectrSize=16\r\n"
      "vectorsize=8\n"
      "Note: x=1 is prose\n"
      "\n"
      "GridSize =0\n"
      "  NumStreams=2\n"
      "VectorSize=16\n"
      "VectrSize=2\n");
  // The %s stands for the path of the settings file, which differs from run to run and is filled
  // in below.
  const char* const expected[] = {
      "WARNING: Unknown key \"VectrSize\" in line 2 of \"%s\", the line is ignored\n",
      "WARNING: Unknown key \"vectorsize\" in line 3 of \"%s\", the line is ignored (keys are case-sensitive: "
      "VectorSize)\n",
      "WARNING: Key \"GridSize\" in line 6 of \"%s\" is not read: no spaces are allowed before the key or \"=\"\n",
      "WARNING: Key \"NumStreams\" in line 7 of \"%s\" is not read: no spaces are allowed before the key or \"=\"\n",
      "WARNING: Unknown key \"VectrSize\" in line 9 of \"%s\", the line is ignored\n",
  };
  std::string warnings;
  for (const char* e : expected) {
    // Texts longer than 299 characters would be cut here, so the path has to be short enough for
    // the longest warning to fit.
    char line[300];
    std::snprintf(line, sizeof line, e, l.cfg.inifile.c_str());
    warnings += line;
  }
  // All of them, in file order, right after the file name and before the keys.
  EXPECT_TRUE(has(l.out, std::string("  Inifile                   ") + l.cfg.inifile + "\n" + warnings +
                             "WARNING: Cannot read SievePrimesMin"))
      << l.out;
  // The valid line is still read, although wrong spellings of the same key stand before it.
  EXPECT_EQ(l.cfg.vector_size, 16);
  EXPECT_FALSE(has(l.out, "line 1 ")) << "a comment is no key";
  EXPECT_FALSE(has(l.out, "line 4 ")) << "prose with an = is no key";
}

TEST(Settings, IntegerLineMatching) {
  // The key must start the line and be followed at once by the equals sign. Blanks after the sign
  // are skipped, then a sign and digits are read up to the first other character, so 0x10 gives 0.
  // A line without digits is passed over, the first usable line wins, and numbers too large for an
  // int stop at its limits.
  struct row {
    const char* content;
    int rc;
    int value;  // when rc is 0
  } rows[] = {
      {"SievePrimes=7000\n", 0, 7000},
      {"SievePrimes = 7000\n", 1, 0},
      {"SievePrimes =7000\n", 1, 0},
      {" SievePrimes=7000\n", 1, 0},
      {"sieveprimes=7000\n", 1, 0},
      {"SievePrimesMin=7000\n", 1, 0},  // a longer key is another key
      {"SievePrimes=abc\nSievePrimes=7000\n", 0, 7000},
      {"SievePrimes=\nSievePrimes=7000\n", 0, 7000},
      {"SievePrimes=7000\nSievePrimes=9000\n", 0, 7000},
      {"SievePrimes= \t-12x\n", 0, -12},
      {"SievePrimes=+12\n", 0, 12},
      {"SievePrimes=25000 primes\n", 0, 25000},
      {"SievePrimes=0x10\n", 0, 0},
      {"SievePrimes=-\nSievePrimes=5\n", 0, 5},
      {"SievePrimes=7000\r\n", 0, 7000},
      {"SievePrimes=7000", 0, 7000},
      {"[section]\n# SievePrimes=1\nSievePrimes=8\n", 0, 8},
      {"SievePrimes=99999999999\n", 0, 2147483647},
      {"SievePrimes=-99999999999\n", 0, -2147483647 - 1},
  };
  for (const row& r : rows) {
    // A value found in none of the rows, so a failed read that still wrote something is noticed.
    int v = -777;
    EXPECT_EQ(read_int(r.content, "SievePrimes", &v), r.rc) << r.content;
    EXPECT_EQ(v, r.rc == 0 ? r.value : -777) << r.content;
  }
}

TEST(Settings, LongLinesArriveInPieces) {
  // Numbers are read in pieces of at most 99 characters, and a key is recognised only at the start
  // of a piece. The lengths below are chosen to fall just on either side of that limit.
  int v = 0;
  // 99 characters fill one numeric read; the key then starts the next piece.
  EXPECT_EQ(read_int(std::string(99, 'x') + "SievePrimes=7000\n", "SievePrimes", &v), 0);
  EXPECT_EQ(v, 7000);
  // One character less and the key sits inside the first piece.
  EXPECT_EQ(read_int(std::string(98, 'x') + "SievePrimes=7000\n", "SievePrimes", &v), 1);
  // A value cut by the piece end: the digits of the first piece count.
  EXPECT_EQ(read_int("SievePrimes=" + std::string(87, ' ') + "12345\n", "SievePrimes", &v), 1);
  // The key and its equals sign take 12 characters. With 85 blanks that makes 97, leaving room for
  // two digits, so 12 is read. With 87 blanks the piece is full before the first digit and nothing
  // is found.
  EXPECT_EQ(read_int("SievePrimes=" + std::string(85, ' ') + "12345\n", "SievePrimes", &v), 0);
  EXPECT_EQ(v, 12);
  // String keys take whole lines: a key deep inside a long line is no key.
  int rc = 0;
  // The first line is not split, so the key inside it is ignored and the value comes from the
  // second line.
  EXPECT_EQ(read_str(std::string(511, 'y') + "WorkFile=w.txt\nWorkFile=x\n", "WorkFile", &rc), "x");
  EXPECT_EQ(rc, 0);
  read_str(std::string(5000, 'y') + "WorkFile=w.txt\n", "WorkFile", &rc);
  EXPECT_EQ(rc, 1);
}

// A string value runs to the end of its line. Trailing blanks belong to it, a carriage return is
// dropped only directly before the line end, and the length is not limited.
TEST(Settings, StringValues) {
  struct row {
    std::string content;
    int rc;
    std::string value;
  } rows[] = {
      {"WorkFile=my work.txt \n", 0, "my work.txt "},
      {"WorkFile=w.txt\r\n", 0, "w.txt"},
      {"WorkFile=w.txt", 0, "w.txt"},  // last line without a line end keeps its last character
      {"WorkFile=\n", 1, ""},
      {"WorkFile=\nWorkFile=second\n", 0, "second"},
      {"WorkFile=first\nWorkFile=second\n", 0, "first"},
      {"WorkFile =w.txt\n", 1, "unchanged"},
      {"WorkFile=" + std::string(60, 'a') + "\n", 0, std::string(60, 'a')},
      {"WorkFile=" + std::string(5000, 'a') + "\r\n", 0, std::string(5000, 'a')},
      {"ProgressHeader=" + std::string(600, 'h') + "\n", 0, std::string(600, 'h')},
      {"WorkFile=a\rb\n", 0, "a\rb"},
  };
  // An empty value returns 1 but still empties the caller's string, while a key that is not
  // matched leaves it unchanged. An empty line also gives way to a later one with text.
  for (const row& r : rows) {
    int rc = -1;
    // The row does not name its key, so it is told from the first 14 characters, the length of
    // ProgressHeader.
    const char* key = r.content.compare(0, 14, "ProgressHeader") == 0 ? "ProgressHeader" : "WorkFile";
    EXPECT_EQ(read_str(r.content, key, &rc), r.value) << r.content;
    EXPECT_EQ(rc, r.rc) << r.content;
  }
}

TEST(Settings, JunkNulBytesAndHugeLinesDoNotHurt) {
  std::string content;
  // As 7919 is odd, any 256 bytes in a row contain each byte value once, line ends and NULs
  // included.
  for (int i = 0; i < 70000; i++) content += static_cast<char>((i * 7919) % 256);
  // The octal escapes \061 and \065 are the digits 1 and 5. Written plainly after \0 they would be
  // taken as part of that escape instead of following a NUL.
  const char tail[] = "\nWorkFile=w\0x.txt\nSievePrimes=7\0\061\nNumStreams=\0\065\nNumStreams=4\n";
  // The length is given explicitly because the text contains NULs, and the 1 taken off is the
  // terminator. The tail opens with a line end, so its first key starts a line of its own after
  // the long run of z.
  content += std::string(100000, 'z') + std::string(tail, sizeof tail - 1);
  loaded l = load(content);
  EXPECT_EQ(l.cfg.workfile, "w");        // the value ends at the NUL
  EXPECT_EQ(l.cfg.sieve_primes, 5000u);  // 7, below SievePrimesMin: clamped up
  // The first NumStreams line has a NUL before its digit and so holds no number; the next line
  // supplies the value.
  EXPECT_EQ(l.cfg.num_streams, 4);
}

TEST(Settings, SieveRangeRules) {
  // The largest accepted minimum is 999999 and the smallest is 256. One step outside either limit
  // brings back the default of 5000 instead of the nearest limit.
  loaded a = load("SievePrimesMin=1000000\n");
  EXPECT_TRUE(has(a.out, "WARNING: SievePrimesMin must be between 256 and 1000000, using default value (5000)\n"));
  EXPECT_EQ(a.cfg.sieve_primes_min, 5000u);
  EXPECT_EQ(load("SievePrimesMin=999999\nSievePrimesMax=1000000\n").cfg.sieve_primes_min, 999999u);
  EXPECT_EQ(load("SievePrimesMin=256\n").cfg.sieve_primes_min, 256u);
  EXPECT_EQ(load("SievePrimesMin=255\n").cfg.sieve_primes_min, 5000u);

  // A maximum out of range falls back to 200000, not to the 1000000 used when the key is missing.
  // Adjustment is switched on so that the stored maximum is not replaced by SievePrimes.
  loaded b = load("SievePrimesMax=100\nSievePrimesAdjust=1\n");
  EXPECT_TRUE(
      has(b.out,
          "WARNING: SievePrimesMax must be between SievePrimesMin(5000) and 1000000, using default value (200000)\n"));
  EXPECT_EQ(b.cfg.sieve_primes_max, 200000u);

  // A negative number goes to the maximum, unlike the small positive 300 below, which goes to the
  // minimum.
  loaded c = load("SievePrimes=-5\nSievePrimesMax=90000\nSievePrimesAdjust=1\n");
  EXPECT_TRUE(has(c.out, "WARNING: Read SievePrimes=-5 from inifile, using max value (90000)\n"));
  EXPECT_EQ(c.cfg.sieve_primes, 90000u);

  loaded d = load("SievePrimes=300\n");
  EXPECT_TRUE(has(d.out, "WARNING: Read SievePrimes=300 from inifile, using min value (5000)\n"));
  EXPECT_EQ(d.cfg.sieve_primes, 5000u);

  // Without tuning the maximum becomes SievePrimes; the report shows what was read.
  loaded e = load("SievePrimesMax=300000\nSievePrimes=7000\nSievePrimesAdjust=0\n");
  EXPECT_TRUE(has(e.out, "  SievePrimesMax            300000\n"));
  EXPECT_EQ(e.cfg.sieve_primes_max, 7000u);
  // The same file with tuning on keeps the maximum that was read.
  loaded f = load("SievePrimesMax=300000\nSievePrimes=7000\nSievePrimesAdjust=1\n");
  EXPECT_EQ(f.cfg.sieve_primes_max, 300000u);
  EXPECT_EQ(f.cfg.sieve_primes_adjust, 1);
  loaded g = load("SievePrimesAdjust=2\n");
  EXPECT_TRUE(has(g.out, "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n"));
}

TEST(Settings, ClampedNumbers) {
  // Each row gives a file, a text the output must contain and the value one member must have. The
  // pointer to member lets a single loop check different settings. The text is a warning or a
  // plain report line, and null means no text is checked.
  struct row {
    const char* content;
    const char* warning;
    int32_t settings::*field;
    int32_t value;
  } rows[] = {
      {"NumStreams=11\n", "WARNING: Read NumStreams=11 from inifile, using max value (10)\n", &settings::num_streams,
       10},
      {"NumStreams=0\n", "WARNING: Read NumStreams=0 from inifile, using min value (1)\n", &settings::num_streams, 1},
      {"NumStreams=10\n", nullptr, &settings::num_streams, 10},
      {"CheckpointDelay=5000\n", "WARNING: Maximum value for CheckpointDelay is 3600s\n", &settings::checkpoint_delay,
       3600},
      {"CheckpointDelay=-1\n", "WARNING: Minimum value for CheckpointDelay is 0s\n", &settings::checkpoint_delay, 0},
      {"Stages=2\n", "WARNING: Stages must be 0 or 1, enabled by default\n", &settings::stages, 1},
      {"Stages=0\n", "  Stages                    disabled\n", &settings::stages, 0},
      {"StopAfterFactor=3\n", "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
       &settings::stop_after_factor, 1},
      {"StopAfterFactor=2\n", "  StopAfterFactor           class\n", &settings::stop_after_factor, 2},
      {"StopAfterFactor=0\n", "  StopAfterFactor           disabled\n", &settings::stop_after_factor, 0},
      {"PrintMode=2\n", "WARNING: PrintMode must be 0 or 1, set to 0 by default\n", &settings::print_mode, 0},
      {"PrintMode=1\n", "  PrintMode                 compact\n", &settings::print_mode, 1},
      {"AllowSleep=5\n", "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n", &settings::allow_sleep, 0},
      {"AllowSleep=1\n", "  AllowSleep                yes\n", &settings::allow_sleep, 1},
      {"TimeStampInResults=2\n", "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n",
       &settings::time_stamp_in_results, 0},
      {"TimeStampInResults=1\n", "  TimeStampInResults        yes\n", &settings::time_stamp_in_results, 1},
      {"VectorSize=16\n", "  VectorSize                16\n", &settings::vector_size, 16},
      {"VectorSize=3\n", "WARNING: VectorSize must be one of 1, 2, 4, 8 or 16, taking the device's advice\n",
       &settings::vector_size, VECTOR_SIZE_ADVISED},
      {"VectorSize=4\n", "  VectorSize                4\n", &settings::vector_size, 4},
      {"SieveOnGPU=1\n", "  SieveOnGPU                yes\n", &settings::sieve_on_gpu, 1},
      {"SieveOnGPU=-1\n", "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n", &settings::sieve_on_gpu, 0},
      {"SmallExp=1\n", "  SmallExp                  yes\n", &settings::small_exp, 1},
      {"SmallExp=9\n", "WARNING: SmallExp must be 0 or 1, set to 0 by default\n", &settings::small_exp, 0},
      {"GPUSieve=1\n", "  GPUSieve                  yes\n", &settings::gpu_sieve, 1},
      {"GPUSieve=2\n", "WARNING: GPUSieve must be 0 or 1, set to 0 by default\n", &settings::gpu_sieve, 0},
  };
  // Two rules are mixed in the table: NumStreams and CheckpointDelay move to the nearest limit,
  // whereas the switches, StopAfterFactor and VectorSize return to their defaults.
  for (const row& r : rows) {
    loaded l = load(r.content);
    if (r.warning != nullptr) {
      EXPECT_TRUE(has(l.out, r.warning)) << r.content << l.out;
    }
    EXPECT_EQ(l.cfg.*r.field, r.value) << r.content;
  }
  // The upper limit itself is allowed and must not be reported as corrected.
  EXPECT_FALSE(has(load("NumStreams=10\n").out, "NumStreams=10 from"));
  // A missing TimeStampInResults is accepted in silence, even though the file exists.
  EXPECT_FALSE(has(load("").out, "TimeStampInResults from"));
}

TEST(Settings, DeviceSieveDepthAndLaunchSize) {
  // Kept apart from the table above because these members are unsigned and need another pointer
  // type.
  struct row {
    const char* content;
    const char* line;
    uint32_t settings::*field;
    uint32_t value;
  };
  // Both limits of each key are tried from inside and outside. The limits themselves are accepted,
  // and a value beyond them gives the default, not the nearest limit: 129 becomes 32, not 128.
  const row rows[] = {
      {"GPUSievePrimes=100\n", "  GPUSievePrimes            100\n", &settings::gpu_sieve_primes, 100},
      {"GPUSievePrimes=1000000\n", "  GPUSievePrimes            1000000\n", &settings::gpu_sieve_primes, 1000000},
      {"GPUSievePrimes=99\n", "WARNING: GPUSievePrimes must be between 100 and 1000000, using default value (10000)\n",
       &settings::gpu_sieve_primes, 10000},
      {"GPUSievePrimes=1000001\n",
       "WARNING: GPUSievePrimes must be between 100 and 1000000, using default value (10000)\n",
       &settings::gpu_sieve_primes, 10000},
      {"GPUSieveSize=1\n", "  GPUSieveSize              1Mi\n", &settings::gpu_sieve_size, 1},
      {"GPUSieveSize=128\n", "  GPUSieveSize              128Mi\n", &settings::gpu_sieve_size, 128},
      {"GPUSieveSize=0\n", "WARNING: GPUSieveSize must be between 1 and 128, using default value (32)\n",
       &settings::gpu_sieve_size, 32},
      {"GPUSieveSize=129\n", "WARNING: GPUSieveSize must be between 1 and 128, using default value (32)\n",
       &settings::gpu_sieve_size, 32},
  };
  for (const row& r : rows) {
    loaded l = load(r.content);
    EXPECT_TRUE(has(l.out, r.line)) << r.content << l.out;
    EXPECT_EQ(l.cfg.*r.field, r.value) << r.content;
  }
}

TEST(Settings, GridSizeSetsThreadsPerGrid) {
  // The thread count is 131072 doubled GridSize times: 0 gives 131072, 2 gives 524288 and 4 gives
  // 2097152. Values outside 0 to 4 are first moved to the nearest limit, so 7 counts as 4.
  struct row {
    const char* content;
    const char* warning;
    uint32_t threads;
  } rows[] = {
      {"GridSize=7\n", "WARNING: Read GridSize=7 from inifile, using max value (4)\n", 2097152},
      {"GridSize=-1\n", "WARNING: Read GridSize=-1 from inifile, using min value (0)\n", 131072},
      {"GridSize=0\n", "  GridSize                  0\n", 131072},
      {"GridSize=2\n", "  GridSize                  2\n", 524288},
  };
  for (const row& r : rows) {
    loaded l = load(r.content);
    EXPECT_TRUE(has(l.out, r.warning)) << r.content;
    EXPECT_EQ(l.cfg.threads_per_grid_max, r.threads) << r.content;
  }
}

TEST(Settings, CheckpointsAndDelay) {
  // A number above 1 saves by classes instead of by time. The delay of 5000 would otherwise bring
  // a warning about its maximum, so the missing warning shows that the key was skipped and the
  // default of 300 stayed.
  loaded a = load("Checkpoints=5\nCheckpointDelay=5000\n");
  EXPECT_TRUE(has(a.out, "  Checkpoints               every 5 classes\n"));
  EXPECT_TRUE(has(a.out, "  CheckpointDelay           ignored as Checkpoints > 1\n"));
  EXPECT_FALSE(has(a.out, "CheckpointDelay is"));  // not read at all
  EXPECT_EQ(a.cfg.checkpoints, 5);
  EXPECT_EQ(a.cfg.checkpoint_delay, 300);

  // A negative number means the default of 1, not disabled, so the delay is read again.
  loaded b = load("Checkpoints=-1\nCheckpointDelay=60\n");
  EXPECT_TRUE(has(b.out, "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n"));
  EXPECT_EQ(b.cfg.checkpoints, 1);
  EXPECT_TRUE(has(b.out, "  CheckpointDelay           60s\n"));
  EXPECT_EQ(b.cfg.checkpoint_delay, 60);

  loaded c = load("Checkpoints=0\n");
  EXPECT_TRUE(has(c.out, "  Checkpoints               disabled\n"));
  EXPECT_EQ(c.cfg.checkpoints, 0);
}

TEST(Settings, GpuTypeSpellings) {
  // Spelling must match exactly, in upper case and without a trailing blank; the carriage return
  // of a line end does not count. The type numbers are written out, so renumbering them breaks
  // this test.
  struct row {
    const char* content;
    int32_t type;
    const char* report;
    bool warned;
  } rows[] = {
      {"GPUType=GCN\n", 3, "GCN", false},     {"GPUType=NVIDIA\n", 6, "NVIDIA", false},
      {"GPUType=AUTO\n", 0, "AUTO", false},   {"GPUType=VLIW4\n", 1, "VLIW4", false},
      {"GPUType=CPU\r\n", 4, "CPU", false},   {"GPUType=gcn\n", 0, "AUTO", true},
      {"GPUType=UNKNOWN\n", 0, "AUTO", true}, {"GPUType=GCN \n", 0, "AUTO", true},
      {"GPUType=RDNA\n", 8, "RDNA", false},   {"GPUType=ADRENO\n", 12, "ADRENO", false},
  };
  for (const row& r : rows) {
    loaded l = load(r.content);
    EXPECT_EQ(l.cfg.gpu_type, r.type) << r.content;
    EXPECT_TRUE(has(l.out, std::string("  GPUType                   ") + r.report + "\n")) << r.content;
    // Comparing the two truth values also checks that good spellings bring no warning.
    EXPECT_EQ(has(l.out, "WARNING: Unknown setting \""), r.warned) << r.content;
  }
  EXPECT_TRUE(has(load("GPUType=gcn\n").out, "WARNING: Unknown setting \"gcn\" for GPUType, using default (AUTO)\n"));
}

TEST(Settings, TextsIdsAndMask) {
  // Names and ids of any length are kept whole.
  loaded l =
      load("WorkFile=" + std::string(300, 'w') + "\nResultsFile=res.txt\nV5UserID=alice" + std::string(300, 'a') +
           "\nComputerID=box 1\nProgressHeader=my header\n"
           "SieveCPUMask=18446744073709551615\n");
  EXPECT_EQ(l.cfg.workfile, std::string(300, 'w'));
  EXPECT_EQ(l.cfg.resultsfile, "res.txt");
  EXPECT_EQ(l.cfg.v5userid, "alice" + std::string(300, 'a'));
  EXPECT_EQ(l.cfg.computerid, "box 1");
  EXPECT_EQ(l.cfg.progress_header, "my header");
  EXPECT_TRUE(has(l.out, "  V5UserID                  alice" + std::string(300, 'a') + "\n"));
  EXPECT_TRUE(has(l.out, "  ComputerID                box 1\n"));
  EXPECT_EQ(l.cfg.sieve_cpu_mask, 18446744073709551615ULL);
  // The mask is stored with all 64 bits but printed as a signed number, so the largest value
  // appears as -1.
  EXPECT_TRUE(has(l.out, "  SieveCPUMask              -1\n"));

  loaded m = load("SieveCPUMask=12\nWorkFile=\n");
  EXPECT_EQ(m.cfg.sieve_cpu_mask, 12u);
  // An empty file name is handled like a missing key, with the same default and the same warning.
  EXPECT_EQ(m.cfg.workfile, "worktodo.txt");
  EXPECT_TRUE(has(m.out, "WARNING: Cannot read WorkFile from inifile, using default (worktodo.txt)\n"));
}

// Unlike the other file names, an empty JSON file name is a choice: no JSON lines.
TEST(Settings, JsonResultsFileNameOrNone) {
  // An empty value switches the file off without a warning, unless a later line gives a name. Only
  // when the key is absent, as with the longer key in the last row, do the default name and its
  // warning appear.
  struct row {
    std::string content, name, report;
    bool warned;
  } rows[] = {
      {"JSONResultsFile=r.json\n", "r.json", "r.json", false},
      {"JSONResultsFile=" + std::string(300, 'j') + "\n", std::string(300, 'j'), std::string(300, 'j'), false},
      {"JSONResultsFile=\n", "", "disabled", false},
      {"JSONResultsFile=\r\n", "", "disabled", false},
      {"JSONResultsFile=\nJSONResultsFile=later.json\n", "later.json", "later.json", false},
      {"JSONResultsFileX=r.json\n", "results.json.txt", "results.json.txt", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    loaded l = load(r.content);
    EXPECT_EQ(l.cfg.jsonresultsfile, r.name);
    EXPECT_TRUE(has(l.out, "  JSONResultsFile           " + r.report + "\n")) << l.out;
    // The warning must be there exactly when the row expects it.
    EXPECT_EQ(has(l.out, "WARNING: Cannot read JSONResultsFile"), r.warned);
  }
}

// The file of "<p>,<factor>" lines is off unless named, without a warning.
TEST(Settings, WagstaffFactorFileNameOrNone) {
  // Here a missing key and an empty value mean the same: no file, and the report says disabled.
  struct row {
    std::string content, name, report;
  } rows[] = {
      {"", "", "disabled"},
      {"WagstaffFactorFile=\n", "", "disabled"},
      {"WagstaffFactorFile=w.txt\r\n", "w.txt", "w.txt"},
      {"WagstaffFactorFile=\nWagstaffFactorFile=later.txt\n", "later.txt", "later.txt"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    // The added line keeps the file from being empty in the first row, so the key is missing from
    // a file that does have content.
    loaded l = load(r.content + "ResultsFile=r.txt\n");
    EXPECT_EQ(l.cfg.wagstaff_factor_file, r.name);
    EXPECT_TRUE(has(l.out, "  WagstaffFactorFile        " + r.report + "\n")) << l.out;
    EXPECT_FALSE(has(l.out, "WARNING: Cannot read WagstaffFactorFile")) << l.out;
  }
}

// The sample chooses the fast device sieve and leaves VectorSize to the
// device; every other key is at its default.
TEST(Settings, SampleSettingsFileHoldsTheDefaults) {
  std::string sample = testutil::read_file(std::string(KORVIX_SOURCE_DIR) + "/korvix.ini");
  // An empty text would simply yield the defaults and say nothing about the sample, so the test
  // ends here in that case.
  ASSERT_FALSE(sample.empty());
  loaded l = load(sample);
  // Just one warning means that the sample sets each of the other keys whose absence would be
  // reported.
  EXPECT_EQ(testutil::count_of(l.out, "WARNING"), 1) << l.out;
  EXPECT_TRUE(has(l.out, "WARNING: Cannot read VectorSize from inifile, taking the device's advice\n")) << l.out;
  EXPECT_EQ(l.cfg.vector_size, VECTOR_SIZE_ADVISED);
  // Every report line equals the one of a run without a file.
  auto report = [](const std::string& out) {
    // Collects the report lines without the warnings and the line with the file name, since those
    // differ between the two runs by design.
    std::string r;
    size_t pos = 0;
    while (pos < out.size()) {
      // The text has to end with a line end, because the next search continues just after the one
      // found here.
      size_t end = out.find('\n', pos);
      std::string line = out.substr(pos, end - pos);
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      if (line.rfind("WARNING", 0) != 0 && line.rfind("  Inifile", 0) != 0) r += line + "\n";
      pos = end + 1;
    }
    return r;
  };
  loaded d = load(static_cast<const std::string*>(nullptr));
  EXPECT_EQ(l.cfg.gpu_sieve, 1);
  std::string want = report(d.out);
  const std::string no = "  GPUSieve                  no\n";
  // Replacing at a position that was not found would throw, so the line must be present first.
  ASSERT_NE(want.find(no), std::string::npos);
  // The one expected difference is put into the default report, after which the two must agree
  // line by line.
  want.replace(want.find(no), no.size(), "  GPUSieve                  yes\n");
  EXPECT_EQ(report(l.out), want);
  // The progress texts are not part of the report, so they are compared on their own.
  EXPECT_EQ(l.cfg.progress_header, d.cfg.progress_header);
  EXPECT_EQ(l.cfg.progress_format, d.cfg.progress_format);
}
