#!/usr/bin/env python3
"""The step counts of bench/gpu_loops.py on small hand-written listings: the
layouts llc gives the exponent loop on gfx1030, where each step must count the
instructions of its own path, the doubling included when it is taken."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import gpu_loops  # noqa: E402


def amd(body):
    """One kernel of AMD assembly around the given lines."""
    return "korvix_tf:\n" + "\n".join("\t" + l if not l.endswith(":") else l for l in body) + "\n\ts_endpgm\n.Lfunc_end0:\n"


def loops(text, fmt="amdgcn"):
    results, _ = gpu_loops.analyse(fmt, gpu_loops.parse(fmt, gpu_loops.kernel_lines(fmt, text, "korvix_tf")))
    return {kind: (static, final, muls) for kind, static, final, muls in results}


class StepCounts(unittest.TestCase):
    def test_doubling_placed_after_the_branch_back_is_counted_on_its_steps(self):
        # head: two quarter-rate multiplies, one add, the exit test, then back to
        # the head when the bit is 0, else the doubling block (two shifts, one
        # scalar branch) jumps back
        text = amd([
            "v_mov_b32_e32 v0, 0",
            ".LBB0_1:",
            "v_mad_u64_u32 v[2:3], s0, v0, v1, 0",
            "v_mul_lo_u32 v4, v2, v5",
            "v_add_co_u32 v0, vcc_lo, v4, v3",
            "s_cmp_lg_u64 s[2:3], s[4:5]",
            "s_cbranch_scc0 .LBB0_3",
            "s_cmp_eq_u32 s6, 0",
            "s_cbranch_scc1 .LBB0_1",
            "v_lshlrev_b32_e32 v0, 1, v0",
            "v_lshlrev_b32_e32 v1, 1, v1",
            "s_branch .LBB0_1",
            ".LBB0_3:",
            "v_mov_b32_e32 v7, v0",
        ])
        static, (lo, hi, wlo, whi, vlo, vhi), muls = loops(text)["exp96"]
        self.assertEqual((lo, hi), (7, 10))
        self.assertEqual((wlo, whi), (13, 16))  # two multiplies at four cycles
        self.assertEqual((vlo, vhi), (9, 11))  # without the scalar instructions
        self.assertEqual(muls, 2)

    def test_two_copies_of_the_body_jumping_to_each_other_are_one_loop(self):
        # A doubles and falls into B; B squares and tests the exit; from B the
        # loop goes to A (bit set) or to B itself (bit clear)
        text = amd([
            ".LBB0_2:",
            "v_lshlrev_b32_e32 v0, 1, v0",
            "v_sub_co_u32 v0, vcc_lo, v0, v1",
            ".LBB0_3:",
            "v_mad_u64_u32 v[2:3], s0, v0, v0, 0",
            "v_add_co_u32 v0, vcc_lo, v2, v3",
            "s_cmp_lg_u64 s[2:3], s[4:5]",
            "s_cbranch_scc0 .LBB0_9",
            "s_cmp_eq_u32 s6, 0",
            "s_cbranch_scc0 .LBB0_2",
            "s_branch .LBB0_3",
            ".LBB0_9:",
            "v_mov_b32_e32 v7, v0",
        ])
        found = loops(text)
        self.assertEqual(len(found), 1)
        _, (lo, hi, wlo, whi, vlo, vhi), _ = found["exp96"]
        # B round to itself: 7 instructions; through A: B up to its branch
        # to A (6) and A's 2
        self.assertEqual((lo, hi), (7, 8))
        self.assertEqual((vlo, vhi), (5, 7))

    def test_ptx_loop_with_a_branch_over_the_doubling(self):
        text = "\n".join([
            ".visible .entry korvix_tf(",
            ")",
            "{",
            "$L__BB0_1:",
            "mul.wide.u32 %rd1, %r1, %r2;",
            "setp.eq.s32 %p1, %r3, 0;",
            "@%p1 bra $L__BB0_3;",
            "shl.b32 %r1, %r1, 1;",
            "shl.b32 %r2, %r2, 1;",
            "$L__BB0_3:",
            "add.s32 %r4, %r4, 1;",
            "setp.ne.s32 %p2, %r4, %r5;",
            "@%p2 bra $L__BB0_1;",
            "ret;",
            "}",
        ])
        _, (lo, hi, wlo, whi, _, _), muls = loops(text, "ptx")["exp96"]
        self.assertEqual((lo, hi), (6, 8))
        self.assertEqual((wlo, whi), (6, 8))  # no weighting outside AMD
        self.assertEqual(muls, 1)


if __name__ == "__main__":
    unittest.main()
