// Kernel residues against GMP for a representative set of build options, of
// both number forms; the full matrix runs in kernel_residue_test_long.cpp.
#include "support/kernel_residue_suite.hpp"

namespace kcase {

INSTANTIATE_TEST_SUITE_P(Fast, KernelResidues,
                         ::testing::Values(config{16, false}, config{1, true}, config{4, false},
                                           config{16, false, factor_residue::minus_one},
                                           config{1, true, factor_residue::minus_one}),
                         [](const ::testing::TestParamInfo<config>& i) { return config_name(i.param); });

}  // namespace kcase
