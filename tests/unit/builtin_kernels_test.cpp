// The source built into the program is the assembled kernel file, byte for byte.
#include "opencl/builtin_kernels.hpp"

#include <gtest/gtest.h>

#include "support/test_util.hpp"

TEST(BuiltinKernels, AreTheAssembledKernelFile) {
  const std::string file = testutil::read_file(KORVIX_KERNEL_FILE);
  ASSERT_FALSE(file.empty());
  // Not EXPECT_EQ: a mismatch would print both 60 kB texts.
  const std::string& text = builtin_kernel_source();
  ASSERT_EQ(text.size(), file.size());
  size_t first_difference = 0;
  while (first_difference < text.size() && text[first_difference] == file[first_difference]) first_difference++;
  EXPECT_EQ(first_difference, text.size());
}
