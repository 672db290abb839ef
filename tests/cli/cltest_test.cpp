// --CLtest: the OpenCL walk-through and the eleven mod_128_64_k launches.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

using testutil::run_korvix;
using testutil::temp_dir;

// Runs the real program with --CLtest in temporary folders and compares its exit code, output and
// error text with what the walk-through should print. Expected dumps are computed here on the
// host: expect_iterations works out the remainder, res_dump formats it for each iteration, and the
// blocks must appear in order. Tests that reach the launches share this check, with a flag for
// whether the kernel could run. Tests without a usable device instead require that no dump
// appears. The counting helper moves on one character after each hit, so overlapping matches count
// too.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The dump after iteration n: n work items each wrote the remainder as two words.
std::string res_dump(int n, uint64_t remainder, bool launched) {
  std::string line = "RES (32): ";
  // A kernel that never ran leaves the whole buffer at zero, whatever n is.
  const int written = launched ? n : 0;
  // Low word first, then high word, once per work item.
  for (int i = 0; i < written; i++)
    line += std::to_string((uint32_t)remainder) + " " + std::to_string((uint32_t)(remainder >> 32)) + " ";
  for (int i = 2 * written; i < 32; i++) line += "0 ";
  int zeros = 32 - 2 * written;
  // The last item's high word, when zero, joins the zeros behind it. With remainder 16777241 and n
  // = 3, six words are written and 26 zeros follow, so the run at the end is 27 long. This relies
  // on the low word not being zero.
  if (written > 0 && (uint32_t)(remainder >> 32) == 0) zeros++;
  return line + "\n<" + std::to_string(zeros) + " x 0 at the end>\n";
}

// Every iteration's lines, in order; launched: whether the kernel really ran.
void expect_iterations(const std::string& out, bool launched) {
  // The cast comes before the shift because 10 * 2^64 does not fit in 64 bits.
  const unsigned __int128 x = ((unsigned __int128)10 << 64) + 25;
  // Gives 16777241, which fits in the low word, so each high word in the dumps is 0.
  const uint64_t remainder = (uint64_t)(x % 25165824u);
  size_t at = 0;
  for (int n = 0; n <= 10; n++) {
    const std::string block =
        "loop " + std::to_string(n) + ": \n" + std::to_string(n) + " threads: " + res_dump(n, remainder, launched);
    // Searching from the end of the previous block enforces the order. The colon after the number
    // keeps "loop 1" from matching "loop 10".
    const size_t found = out.find(block, at);
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_NE(found, std::string::npos) << "iteration " << n << " expected:\n" << block << "\nin:\n" << out;
    at = found + block.size();
  }
  // Catches extra iterations, which the ordered search above would pass over.
  EXPECT_EQ(count_of(out, "loop "), 11u);
}

TEST(CLTest, RunsAllElevenIterationsOnThisMachine) {
  temp_dir dir;
  testutil::run_result r = run_korvix(dir.path(), "-d 11 --CLtest");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Names and versions differ between drivers, so this and the next pattern check only the layout
  // of the lines.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nOpenCL Platform 1/1: [^\n]+, Version: OpenCL [^\n]+\n")))
      << r.out.substr(0, 3000);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nDevice 1/1: [^\n]+ \\([^\n]+\\),\ndevice version: [^\n]+, driver version: [^\n]+\n"
                        "Extensions: [^\n]*\nGlobal memory:[0-9]+, Global memory cache: [0-9]+, local memory: "
                        "[0-9]+, workgroup size: [0-9]+, Work dimensions: [0-9]+\\[[0-9]+, [0-9]+, [0-9]+, [0-9]+, "
                        "[0-9]+\\] , Max clock speed:[0-9]+, compute units:[0-9]+\n")))
      << r.out.substr(0, 3000);
  expect_iterations(r.out, true);
  // Only iteration 0 (global size 0) may be refused, depending on the driver.
  EXPECT_LE(count_of(r.err, ": Enqueuing kernel(clEnqueueNDRangeKernel)\n"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "clEnqueueReadBuffer"), 0u) << r.err;
  EXPECT_EQ(count_of(r.err, "Release"), 0u) << r.err;
}

TEST(CLTest, UsesItsOwnBuildOptionsWhateverTheSettingsSay) {
  temp_dir dir;
  // Each of these settings contradicts one condition of the #if below; if one reached the build
  // options, the #error would stop the compile.
  testutil::write_file(dir.file("korvix.ini"), "VectorSize=8\nSieveOnGPU=1\nSmallExp=1\n");
  // The kernel file refuses to build with any other options.
  testutil::write_file(dir.file("korvix_Kernels.cl"),
                       "#if VECTOR_SIZE != 4 || defined(CL_GPU_SIEVE) || "
                       "defined(SMALL_EXP)\n#error options\n#endif\n" +
                           testutil::read_file(KORVIX_KERNEL_FILE));
  testutil::run_result r = run_korvix(dir.path(), "-d 11 --CLtest");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "clBuildProgram"), 0u) << r.err;
  // A clean error stream is not enough: the right remainders show that the guarded file was built
  // and its kernel ran.
  expect_iterations(r.out, true);
}

TEST(CLTest, MissingPiecesAreReportedAndTheTestGoesOn) {
  const std::string mod_only = testutil::read_file(std::string(KORVIX_SOURCE_DIR) + "/kernels/90_mod_128_64.cl");
  const std::string broken = "__kernel void broken( {\n";
  // In the expected messages, OpenCL status -46 is an invalid kernel name, -45 a program without a
  // usable build and -11 a failed build.
  struct scenario {
    const char* what;
    const char* args;
    // When false, no kernel file is written and content is ignored.
    bool has_file;
    std::string content;
    // Each entry must occur somewhere in its stream; their order is not checked.
    std::vector<std::string> err_lines, out_lines;
    bool launched;
    int exit_code;  // 2: no device to test, 1: the kernel could not be run
  } scenarios[] = {
      {"kernel file without the trial-factoring kernels",
       "-d 11",
       true,
       mod_only,
       {"Error -46: Creating Kernel korvix_tf from program. (clCreateKernel)\n",
        "Error -46: Creating Kernel korvix_tf_gs from program. (clCreateKernel)\n"},
       {},
       true,
       0},
      {"no kernel file: the built-in source", "-d 11", false, "", {}, {"Kernel source: built in\n"}, true, 0},
      {"kernel file that does not compile",
       "-d 11",
       true,
       broken,
       {"Error -11: clBuildProgram\n", "Error -45: Creating Kernel mod_128_64_k from program. (clCreateKernel)\n"},
       {" \n\tBUILD OUTPUT\n", "\n \tEND OF BUILD OUTPUT\n"},
       false,
       1},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // A new folder for each scenario, so no kernel file is left over from the one before.
    temp_dir dir;
    if (s.has_file) testutil::write_file(dir.file("korvix_Kernels.cl"), s.content);
    testutil::run_result r =
        testutil::run_program(dir.path(), std::string("'") + KORVIX_BIN + "' " + s.args + " --CLtest");
    EXPECT_EQ(r.exit_code, s.exit_code) << r.err;
    for (const std::string& line : s.err_lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    for (const std::string& line : s.out_lines) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // Even after a failed build the eleven blocks must be printed, each with 32 zeros.
    expect_iterations(r.out, s.launched);
  }
}

// A -d value that reaches no device is named once, with the devices there
// are, as a normal start names it; nothing is built or launched, and no
// result buffer is shown that no kernel wrote.
TEST(CLTest, ADeviceThatIsNotThereIsNamedAndNothingRuns) {
  const std::string list =
      "These are the platforms and devices it sees (counted from 1; clinfo counts from 0):\n"
      "  platform 1: Portable Computing Language, device 1: ";
  // The first digit of the -d value picks the platform and the second the device, so 12 asks for
  // device 2 on platform 1 and 21 for platform 2.
  const struct {
    const char* args;
    const char* err;
  } rows[] = {
      {"-d 12", "Error: Only 1 devices found. Cannot use device 2 (bad parameter to option -d).\n"},
      {"-d 21", "Error: Only 1 platforms found. Cannot use platform 2 (bad parameter to option -d).\n"},
      {"-d 1",
       "Error: No platform found\nWith -d 1 to -d 10, korvix takes the platform of \"Advanced Micro Devices, "
       "Inc.\".\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    temp_dir dir;
    testutil::run_result r = run_korvix(dir.path(), std::string(row.args) + " --CLtest");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    // rfind from position 0 can match only at the start, so this means "begins with". The device's
    // name follows and differs by machine, so only the text before and after it is compared.
    EXPECT_EQ(r.err.rfind(row.err + list, 0), 0u) << r.err;
    const std::string choice = " -> use -d 11\n";
    // Must stop the test here: with a shorter text the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GT(r.err.size(), choice.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - choice.size()), choice) << r.err;
    EXPECT_EQ(count_of(r.err, "Error"), 1u) << r.err;
    EXPECT_EQ(r.out.find("GPU not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Kernel source"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "loop "), 0u) << r.out;
    EXPECT_EQ(count_of(r.out, "RES ("), 0u) << r.out;
  }
}

// The ICD loader finds no driver when it is pointed at an empty folder.
TEST(CLTest, WithoutADeviceExitsTwo) {
  temp_dir vendors, dir;
  // Covers the default choice, a choice by type and an explicit number.
  for (const char* args : {"", "-d c", "-d 11"}) {
    SCOPED_TRACE(args);
    // The variable is set in front of the command, so it applies to this run only. The quotes keep
    // paths with spaces in one piece.
    testutil::run_result r = testutil::run_program(
        dir.path(), "OCL_ICD_VENDORS='" + vendors.path() + "' '" + KORVIX_BIN + "' " + args + " --CLtest");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "RES ("), 0u) << r.out;
  }
}

// Without -d the test takes the device a normal start would take.
TEST(CLTest, WithoutDTestsTheOnlyDevice) {
  temp_dir dir;
  testutil::run_result r = run_korvix(dir.path(), "--CLtest");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Holds only on a machine with exactly one OpenCL device.
  EXPECT_NE(r.out.find("\nUsing the only OpenCL device: "), std::string::npos) << r.out.substr(0, 3000);
  expect_iterations(r.out, true);
}

}  // namespace
