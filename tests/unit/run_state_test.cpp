/*
 * Pins the index of known progress letters, and -1 for a letter outside the set or for the
 * terminator.
 */
#include "common/run_state.hpp"

#include <gtest/gtest.h>

TEST(RunState, ProgressLetterIndexFollowsLetterOrder) {
  EXPECT_EQ(progress_field_index('C'), 0);
  EXPECT_EQ(progress_field_index('u'), 17);
  EXPECT_EQ(progress_field_index('x'), -1);
  EXPECT_EQ(progress_field_index('\0'), -1);
}
