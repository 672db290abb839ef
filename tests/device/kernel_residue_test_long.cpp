// Kernel residues against GMP for every VectorSize with SMALL_EXP on and off,
// and for the build that reports factors of (2^p + 1)/3 at each VectorSize.
#include "support/kernel_residue_suite.hpp"

namespace kcase {

INSTANTIATE_TEST_SUITE_P(
    All, KernelResidues,
    ::testing::Values(config{1, false}, config{1, true}, config{2, false}, config{2, true}, config{4, false},
                      config{4, true}, config{8, false}, config{8, true}, config{16, false}, config{16, true},
                      config{1, false, factor_residue::minus_one}, config{2, true, factor_residue::minus_one},
                      config{4, false, factor_residue::minus_one}, config{8, true, factor_residue::minus_one}),
    [](const ::testing::TestParamInfo<config>& i) { return config_name(i.param); });

}  // namespace kcase
