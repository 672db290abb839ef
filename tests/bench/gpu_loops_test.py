#!/usr/bin/env python3
"""The step counts of bench/gpu_loops.py on small hand-written listings: the
layouts llc gives the exponent loop on gfx1030, where each step must count the
instructions of its own path, the doubling included when it is taken; and the
cost of one candidate: the set-up outside the loops counted once, the loops
per step or trip, no factor reported."""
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


def sass(body):
    """One kernel section of nvdisasm output around the given lines."""
    out = ["//--------------------- .text.korvix_tf --------------------------", "korvix_tf:"]
    for i, l in enumerate(body):
        out.append(l if l.endswith(":") else "        /*%04x*/                   %s ;" % (16 * i, l))
    out.append("//--------------------- .text.other --------------------------")
    return "\n".join(out) + "\n"


def per_candidate(text, fmt, steps, doublings, trips, family="exp96"):
    items = gpu_loops.parse(fmt, gpu_loops.kernel_lines(fmt, text, "korvix_tf"))
    return gpu_loops.candidate(fmt, items, family, steps, doublings, trips)


class CandidateCounts(unittest.TestCase):
    def test_plan_follows_the_exponent_and_the_size_of_f(self):
        # p = 130000001 has 27 bits: 22 steps after the top five (30); bits 21..1
        # hold ten ones; the shift from 2^(b - 1) to 2^(30 + R) takes
        # ceil(52 / 18) = 3 steps for 75-bit f, ceil(31 / 19) = 2 for 64 bits
        cases = [
            ((130000001, "exp96", 75), (22, 10, 3)),
            ((130000001, "exp64", 64), (22, 10, 2)),
            ((130000001, "exp64lazy", 60), (22, 10, 2)),
            ((0b100000, "exp64", 64), (1, 0, 1)),  # six bits: one step, the last bit after the loop
            ((0b11111, "exp64", 64), (0, 0, 2)),  # five bits: no loop at all, 2^95 mod f in two
        ]
        for args, want in cases:
            self.assertEqual(gpu_loops.plan(*args), want, args)

    def test_sass_path_counts_set_up_once_and_loops_per_step(self):
        text = sass([
            "MOV R1, c[0x0][0x28]",
            "CALL.REL.NOINC `($korvix_tf$k_run)",
            "EXIT",
            "$slow:",
            "FFMA R0, R0, R0, R0",
            "RET.REL.NODEC R2 `(korvix_tf)",
            "$korvix_tf$k_run:",
            "IMAD R2, R3, R4, RZ",
            "MUFU.RCP R5, R2",
            "@P0 CALL.REL.NOINC `($slow)",  # a slow path called from two places: one instruction
            "@P0 CALL.REL.NOINC `($slow)",
            "@P1 BRA `(.L_x_2)",  # the guard around the set-up loop
            ".L_x_1:",
            "I2F R6, R2",
            "IMAD R7, R6, R2, RZ",
            "ISETP.NE.AND P2, PT, R7, RZ, PT",
            "@P2 BRA `(.L_x_1)",
            ".L_x_2:",
            ".L_x_3:",
            "IMAD R8, R8, R8, RZ",
            "IMAD.HI R9, R8, R8, RZ",
            "IADD3 R10, R10, 0x1, RZ",
            "ISETP.NE.AND P3, PT, R10, RZ, PT",
            "@P3 BRA `(.L_x_3)",
            "ISETP.NE.AND P4, PT, R8, 0x1, PT",
            "@P4 BRA `(.L_x_4)",
            "ATOMG.E.ADD.STRONG.GPU PT, R11, [R12.64], R13",
            "STG.E [R12.64], R8",
            ".L_x_4:",
            "RET.REL.NODEC R14 `(korvix_tf)",
        ])
        r = per_candidate(text, "sass", 22, 10, 3)
        # entry 3, set-up 5, shift loop 3 x 4, exponent loop 22 x 5, compare 2, return 1
        self.assertEqual(r["loop"][0], 110)
        self.assertEqual(r["shift"][0], 12)
        self.assertEqual(r["total"][0], 3 + 5 + 12 + 110 + 2 + 1)
        self.assertEqual(r["setup"][0], r["total"][0] - 110)

    def test_amd_path_runs_regions_without_loops_and_skips_the_other_family(self):
        text = amd([
            "s_load_dwordx2 s[0:1], s[4:5], 0x0",
            "v_mul_lo_u32 v1, v0, s0",
            "s_and_saveexec_b32 s2, vcc_lo",
            "s_cbranch_execz .LBB0_2",
            # a region of a few lanes, no loop: a wave of the family runs it
            "v_add_nc_u32_e32 v1, 1, v1",
            "v_rcp_f32_e32 v2, v1",
            ".LBB0_2:",
            "s_or_b32 exec_lo, exec_lo, s2",
            "s_and_saveexec_b32 s2, vcc_lo",
            "s_cbranch_execz .LBB0_4",
            # the other family: its loop (more multiplies: the three-limb one)
            ".LBB0_3:",
            "v_mad_u64_u32 v[2:3], s6, v1, v1, 0",
            "v_mad_u64_u32 v[4:5], s6, v2, v1, 0",
            "v_mul_lo_u32 v6, v4, v1",
            "s_cmp_lg_u32 s3, 0",
            "s_cbranch_scc1 .LBB0_3",
            ".LBB0_4:",
            "s_or_b32 exec_lo, exec_lo, s2",
            # this family's loop with the doubling branched over
            ".LBB0_5:",
            "v_mad_u64_u32 v[2:3], s6, v1, v1, 0",
            "v_add_co_u32 v1, vcc_lo, v2, v3",
            "s_cmp_lg_u64 s[2:3], s[4:5]",
            "s_cbranch_scc0 .LBB0_7",
            "s_cmp_eq_u32 s6, 0",
            "s_cbranch_scc1 .LBB0_5",
            "v_lshlrev_b32_e32 v1, 1, v1",
            "s_branch .LBB0_5",
            ".LBB0_7:",
            "v_cmp_eq_u32_e32 vcc_lo, 1, v1",
            "s_and_saveexec_b32 s2, vcc_lo",
            "s_cbranch_execz .LBB0_9",
            "global_atomic_add v0, v1, v2, s[0:1] glc",
            ".LBB0_9:",
        ])
        r = per_candidate(text, "amdgcn", 22, 10, 0, family="exp64")
        # vector cycles: the multiply 4, the region 1 + 4 (the reciprocal at
        # quarter rate), the loop 12 x 5 + 10 x 6, the compare 1
        self.assertEqual(r["loop"][2], 12 * 5 + 10 * 6)
        self.assertEqual(r["total"][2], 4 + 5 + 120 + 1)
        # all instructions: 4 + 2 + 4 before the loop (the jump over the other
        # loop taken), the compare's 3 and s_endpgm after it
        self.assertEqual(r["total"][0] - r["loop"][0], 10 + 4)

    def test_steps_split_over_a_wide_loop_and_the_loop_word_loop(self):
        # three-limb: a guarded first loop for wide exponents (64-bit loop
        # control, one instruction longer) falls into the 32-bit-word loop of
        # the same multiplies; the 64-bit family's two loops follow. The
        # longer of two loops of a shape is its "-wide" loop: the figures are
        # the other's, and a candidate's path skips the wide one (and the
        # 64-bit family's loops, which the real kernel branches round).
        text = sass([
            "@P0 BRA `(.L_x_2)",
            ".L_x_1:",
            "IMAD R8, R8, R8, RZ",
            "IMAD R9, R8, R8, RZ",
            "IMAD R10, R9, R9, RZ",
            "IMAD R11, R10, R10, RZ",
            "SHF.L.U64.HI R3, R2, 0x1, R3",
            "IMAD.SHL.U32 R2, R2, 0x2, RZ",
            "ISETP.NE.AND P1, PT, R2, RZ, PT",
            "@P1 BRA `(.L_x_1)",
            ".L_x_2:",
            "IMAD R8, R8, R8, RZ",
            "IMAD R9, R8, R8, RZ",
            "IMAD R10, R9, R9, RZ",
            "IMAD R11, R10, R10, RZ",
            "IMAD.SHL.U32 R3, R3, 0x2, RZ",
            "ISETP.NE.AND P1, PT, R3, RZ, PT",
            "@P1 BRA `(.L_x_2)",
            "@P2 BRA `(.L_x_6)",
            ".L_x_3:",
            "IMAD R8, R8, R8, RZ",
            "IADD3 R9, R8, R8, RZ",
            "IADD3 R9, R8, R9, RZ",
            "IADD3 R9, R8, R9, RZ",
            "ISETP.NE.AND P1, PT, R3, RZ, PT",
            "@P1 BRA `(.L_x_3)",
            "BRA `(.L_x_6)",
            ".L_x_5:",
            "IMAD R8, R8, R8, RZ",
            "ISETP.NE.AND P1, PT, R3, RZ, PT",
            "@P1 BRA `(.L_x_5)",
            ".L_x_6:",
            "EXIT",
        ])
        found = loops(text, "sass")
        self.assertEqual(sorted(found), ["exp64", "exp64lazy", "exp96", "exp96-wide"])
        self.assertEqual(found["exp96"][:2], (7, (7, 7, 7, 7, 7, 7)))
        self.assertEqual(found["exp96-wide"][0], 8)
        self.assertEqual(found["exp64lazy"][0], 3)
        r = per_candidate(text, "sass", 22, 10, 0)
        self.assertEqual(r["loop"][0], 22 * 7)
        # the guard, the loop, the branch round the 64-bit family and the exit
        self.assertEqual(r["total"][0], 1 + 22 * 7 + 1 + 1)

    def test_no_path_without_the_family_loop(self):
        text = amd(["v_mov_b32_e32 v0, 0"])
        self.assertIsNone(per_candidate(text, "amdgcn", 22, 10, 2))


class LoopNesting(unittest.TestCase):
    def test_outer_loop_counts_its_own_blocks_once_per_trip_without_the_inner_loop(self):
        # outer: 2 instructions, the inner loop (3, jumping back to itself),
        # then 2 more and the branch back: one trip of the outer body is 5
        text = "\n".join([
            ".visible .entry korvix_tf(", ")", "{",
            "$L__BB0_1:",
            "add.s32 %r1, %r1, 1;",
            "mov.u32 %r2, 0;",
            "$L__BB0_2:",
            "add.s32 %r2, %r2, 1;",
            "setp.ne.s32 %p1, %r2, %r3;",
            "@%p1 bra $L__BB0_2;",
            "shl.b32 %r4, %r4, 1;",
            "setp.ne.s32 %p2, %r1, %r5;",
            "@%p2 bra $L__BB0_1;",
            "ret;", "}",
        ])
        _, _, bl, succ, cost = gpu_loops.cfg("ptx", gpu_loops.parse("ptx", gpu_loops.kernel_lines("ptx", text, "korvix_tf")))
        (outer,) = gpu_loops.loop_tree(succ, cost)
        (inner,) = outer["inner"]
        self.assertEqual(outer["own"][0][0], 5)
        self.assertEqual(outer["own"][1][0], 5)
        self.assertEqual(inner["own"][0][0], 3)


if __name__ == "__main__":
    unittest.main()
