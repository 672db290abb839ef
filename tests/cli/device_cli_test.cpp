// Device start-up as the user sees it: the real binary in a temporary folder.
#include <gtest/gtest.h>

#include <string>

#include "support/test_util.hpp"

namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A -d value that reaches nothing is named with the devices there are; the
// CPU fallback is not announced for a device that is not there.
TEST(DeviceCli, StartUpFailuresEndWithExitCodeTwo) {
  const std::string list =
      "These are the platforms and devices it sees (counted from 1; clinfo counts from 0):\n"
      "  platform 1: Portable Computing Language, device 1: ";
  struct row {
    const char* args;
    const char* err;
    bool listed;
    const char* failed;
  };
  const row rows[] = {
      {"-d 21", "Error: Only 1 platforms found. Cannot use platform 2 (bad parameter to option -d).\n", true,
       "init_CL(3, 21) failed\n"},
      {"-d 12", "Error: Only 1 devices found. Cannot use device 2 (bad parameter to option -d).\n", true,
       "init_CL(3, 12) failed\n"},
      {"-d g", "Error: No GPU device found\n", false, "init_CL(3, 10000) failed\n"},
  };
  for (const row& r : rows) {
    testutil::temp_dir dir;
    testutil::run_result res = testutil::run_korvix(dir.path(), r.args);
    EXPECT_EQ(res.exit_code, 2) << r.args;
    if (r.listed) {
      EXPECT_EQ(res.err.rfind(r.err + list, 0), 0u) << r.args << "\n" << res.err;
      EXPECT_EQ(res.err.find('\n', std::string(r.err).size() + list.size()), res.err.size() - 1) << res.err;
      EXPECT_TRUE(has(res.err, " -> use -d 11\n")) << res.err;
    } else {
      EXPECT_EQ(res.err, r.err) << r.args;
    }
    EXPECT_TRUE(has(res.out, std::string("Select device - ") + r.failed)) << r.args << "\n" << res.out;
    EXPECT_FALSE(has(res.out, "GPU not found")) << r.args << "\n" << res.out;
  }
}

// With two devices on the platform -d 12 takes the second and says so.
TEST(DeviceCli, ThePlatformsSecondDeviceIsTakenAndNamed) {
  testutil::temp_dir dir;
  testutil::run_result res = testutil::run_program(
      dir.path(), std::string("POCL_DEVICES='pthread pthread' '") + KORVIX_BIN + "' -d 12 --perftest 1");
  EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_TRUE(has(res.out, "Select device - GPU not found, fallback to CPU.\nUsing device 2: ")) << res.out;
  EXPECT_TRUE(has(res.out, " on platform 1 (Portable Computing Language)\nGet device info - ")) << res.out;
}

TEST(DeviceCli, WithoutAnAmdPlatformTheDValuesThatWorkAreListed) {
  // This machine has one platform (PoCL) with one CPU device: -d 11 selects it.
  const std::string list =
      "Error: No platform found\n"
      "With -d 1 to -d 10, korvix takes the platform of \"Advanced Micro Devices, Inc.\".\n"
      "These are the platforms and devices it sees (counted from 1; clinfo counts from 0):\n"
      "  platform 1: Portable Computing Language, device 1: ";
  // The device's own name stands between the list's last words and this ending. It varies with the
  // machine, so the test checks the text on either side of it.
  const std::string choice = " -> use -d 11\n";
  // 10 is still a plain device number here, not platform 1 with device 0; the init_CL message
  // shows it unchanged.
  const struct {
    const char* args;
    const char* out;
  } rows[] = {
      {"-d 1", "Select device - init_CL(3, 1) failed\n"},
      {"-d 10", "Select device - init_CL(3, 10) failed\n"},
  };
  for (const auto& r : rows) {
    testutil::temp_dir dir;
    testutil::run_result res = testutil::run_korvix(dir.path(), std::string(r.args) + " -tf 66362159 60 61");
    EXPECT_EQ(res.exit_code, 2) << r.args;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(res.err.rfind(list, 0), 0u) << r.args << "\n" << res.err;
    // Stops the test before the subtraction below could wrap around on a short text. Being
    // strictly greater also demands at least one character of device name.
    ASSERT_GT(res.err.size(), list.size() + choice.size()) << res.err;
    EXPECT_EQ(res.err.substr(res.err.size() - choice.size()), choice) << res.err;
    // The first newline after the list must be the last character of stderr, so exactly one device
    // is listed.
    EXPECT_EQ(res.err.find('\n', list.size()), res.err.size() - 1) << "one device line\n" << res.err;
    EXPECT_TRUE(has(res.out, r.out)) << r.args << "\n" << res.out;
  }
}

// Without -d korvix takes the first GPU, else the only device; -d c the first
// CPU device. PoCL's one CPU device is both here.
TEST(DeviceCli, WithoutAPlatformNumberTheDeviceIsChosenByType) {
  // head is the start-up text before the choice and why is the reason printed after "Using "; the
  // two are put together in the check below.
  const struct {
    const char* args;
    const char* head;
    const char* why;
  } rows[] = {
      {"", "Select device - ", "the only OpenCL device"},
      {"-d c", "Select device - (CPU) - ", "the first CPU device"},
  };
  for (const auto& r : rows) {
    testutil::temp_dir dir;
    testutil::run_result res = testutil::run_korvix(dir.path(), r.args);
    EXPECT_EQ(res.exit_code, 0) << r.args << "\n" << res.err;
    EXPECT_TRUE(has(res.out, std::string(r.head) + "Using " + r.why + ": ")) << r.args << "\n" << res.out;
    // Both ways lead to the same device, so both rows must name -d 11 as the equivalent choice.
    EXPECT_TRUE(has(res.out, " on platform 1 (Portable Computing Language), as with -d 11\nGet device info - "))
        << r.args << "\n"
        << res.out;
    // No -tf or worktodo file is given, yet the run must get through the self-test, which shows
    // that the chosen device really computes.
    EXPECT_TRUE(has(res.out, "selftest PASSED!")) << res.out;
  }
}

// The ICD loader finds no driver when it is pointed at an empty folder.
TEST(DeviceCli, WithoutAnyDriverEveryChoiceByTypeStopsWithExitCodeTwo) {
  // One empty folder serves all rows, while each run gets a fresh working folder.
  testutil::temp_dir vendors;
  // Only the start without -d prints the platform list, here with its "none" line; a choice by
  // type names just the missing type.
  const struct {
    const char* args;
    const char* err;
  } rows[] = {
      {"",
       "Error: No platform found\nThese are the platforms and devices it sees (counted from 1; clinfo counts "
       "from 0):\n  none: no OpenCL driver is installed (clinfo -l lists the platforms)\n"},
      {"-d c", "Error: No CPU device found\n"},
      {"-d g", "Error: No GPU device found\n"},
  };
  for (const auto& r : rows) {
    testutil::temp_dir dir;
    testutil::run_result res = testutil::run_program(
        dir.path(), "OCL_ICD_VENDORS='" + vendors.path() + "' '" + KORVIX_BIN + "' " + r.args + " -tf 66362159 60 61");
    EXPECT_EQ(res.exit_code, 2) << r.args;
    EXPECT_EQ(res.err, r.err) << r.args;
    // The number after the comma differs with the choice, -d g for instance gives 10000, so the
    // check stops before it.
    EXPECT_TRUE(has(res.out, "init_CL(3, ")) << res.out;
  }
}

// An empty program builds fine; only the kernel lookup would fail, with a bare -46.
TEST(DeviceCli, KernelFileWithoutKorvixKernelsIsNamed) {
  // A file of blanks and line ends counts as empty just like one of zero bytes. The third row is
  // valid OpenCL that builds, but its only kernel has a foreign name, so the message leaves out
  // "is empty".
  const struct {
    const char* content;
    const char* err;
  } rows[] = {
      {"", "\nKernel file \"korvix_Kernels.cl\" is empty: it holds no korvix kernels.\n"},
      {" \n\r\n", "\nKernel file \"korvix_Kernels.cl\" is empty: it holds no korvix kernels.\n"},
      {"__kernel void other(__global uint* r) { r[0] = 1u; }\n",
       "\nKernel file \"korvix_Kernels.cl\" holds no korvix kernels.\n"},
  };
  for (const auto& r : rows) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file("korvix_Kernels.cl"), r.content);
    testutil::run_result res = testutil::run_korvix(dir.path(), "-d 11");
    EXPECT_EQ(res.exit_code, 2) << res.out;
    // Exact equality also proves that no bare -46 from a kernel lookup is printed beside the
    // message.
    EXPECT_EQ(res.err, r.err);
    EXPECT_TRUE(has(res.out, "init_CL(3, 11) failed\n")) << res.out;
  }
}

TEST(DeviceCli, BrokenKernelFileShowsTheBuildLog) {
  testutil::temp_dir dir;
  // The missing operand after "=" is a syntax error inside a kernel with a known name, so the
  // failure comes from the compiler and not from the lookup.
  testutil::write_file(dir.file("korvix_Kernels.cl"), "__kernel void mod_128_64_k(__global uint* r) { r[0] = ; }\n");
  testutil::run_result res = testutil::run_korvix(dir.path(), "-d 11");
  // A normal start gives 2 for a failed build, whereas --CLtest gives 1 for the same cause.
  EXPECT_EQ(res.exit_code, 2);
  const std::string tail = "Error -11: clBuildProgram\n";
  // Both sizes are unsigned; without this check a shorter stderr would make the subtraction below
  // wrap around.
  ASSERT_GE(res.err.size(), tail.size()) << res.err;
  // Only the end is compared, so text ahead of the error line does not matter.
  EXPECT_EQ(res.err.substr(res.err.size() - tail.size()), tail);
  size_t head = res.out.find(" \n\tBUILD OUTPUT\n");
  // The build log goes to stdout between two marker lines, and the init_CL failure must follow
  // directly on the closing one. The log's own wording belongs to the driver and is not checked.
  size_t end = res.out.find("\n \tEND OF BUILD OUTPUT\ninit_CL(3, 11) failed\n");
  ASSERT_NE(head, std::string::npos) << res.out;
  ASSERT_NE(end, std::string::npos) << res.out;
  EXPECT_LT(head, end);
}

TEST(DeviceCli, StartsOnPlatformOneDeviceOne) {
  testutil::temp_dir dir;
  testutil::run_result res = testutil::run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(res.exit_code, 0) << res.err;
  // PoCL refuses "-O3" as a matter of course: the build goes on without it, unannounced.
  EXPECT_TRUE(has(res.out, "Select device - GPU not found, fallback to CPU.\nUsing device 1: ")) << res.out;
  EXPECT_TRUE(has(res.out,
                  " on platform 1 (Portable Computing Language)\nGet device info - Compiling kernels "
                  "..........\n"))
      << res.out;
  EXPECT_FALSE(has(res.out, "-O3")) << res.out;
  // 4096 x 4096 x 4096 work items would wrap in 32 bits; the report shows the cap.
  EXPECT_TRUE(has(res.out, "  maximum threads per block 4096\n  maximum threads per grid  2147483647\n")) << res.out;
  EXPECT_TRUE(has(res.out, "  threads per grid          1048576\n")) << res.out;
  EXPECT_TRUE(has(res.out, "selftest PASSED!")) << res.out;
}

}  // namespace
