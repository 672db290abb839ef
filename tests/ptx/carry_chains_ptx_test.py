"""The inline PTX carry chains of the kernels, executed as the NVIDIA build
emits them, against the arithmetic they stand for.

The assembled kernel file is compiled for NVIDIA the way tools/gpu_kernels.sh
does (clang-14 with libclc, llc to PTX for sm_86; ptxas assembles it when the
CUDA toolkit is there) with the chain test kernels and the NVIDIA shape, and
test_carry_chains (the three-limb chains) and test_m64_steps (the 64-bit
steps) run in ptx_interp on edge and random records. Each record's
outputs, from the PTX blocks and from their C twins, are compared with
Python's integers. Dropping the carry-in of any one instruction of any block
must be caught.

    carry_chains_ptx_test.py KERNEL_FILE [unittest options]

Exits 77 (skipped) when clang-14, llvm-14 or libclc-14 is missing.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ptx_interp import Memory, PtxError, parse_entry, run  # noqa: E402

M32 = 0xFFFFFFFF
ENTRY = "test_carry_chains"
IN_WORDS, OUT_WORDS, CHAINS_AT = 16, 80, 40
LIBCLC = "/usr/lib/clc/nvptx64--nvidiacl.bc"
TOOLS = ("clang-14", "llvm-link-14", "opt-14", "llc-14")
# name, first output word (of a form), words
CHAINS = [("add3", 0, 4), ("sub3", 4, 4), ("mad_row", 8, 5), ("mul3", 13, 6), ("sqr3", 19, 6), ("redc3", 25, 4),
          ("sqr_redc3 b=0", 29, 3), ("sqr_redc3 b=1", 32, 3)]
M64_ENTRY = "test_m64_steps"
M64_IN, M64_OUT = 8, 16
M64_STEPS = [("step64 b=0", 0, 2), ("step64 b=1", 2, 2), ("step64_lazy b=0", 4, 2), ("step64_lazy b=1", 6, 2)]
KERNEL_FILE = None


def limbs(x, n):
    return [(x >> (32 * i)) & M32 for i in range(n)]


def value(ws):
    return sum(w << (32 * i) for i, w in enumerate(ws))


def expected(rec):
    """The 35 output words of one record, from the documented semantics."""
    a, b, t, f = value(rec[0:3]), value(rec[3:6]), value(rec[6:12]), value(rec[12:15])
    out = []
    s = a + b
    out += limbs(s, 3) + [s >> 96]
    out += limbs(a - b, 3) + [int(a < b)]
    s = value(rec[6:10]) + rec[0] * b
    out += limbs(s, 4) + [s >> 128]
    out += limbs(a * b, 6) + limbs(a * a, 6)
    r96 = 1 << 96
    m = (-t * pow(f, -1, r96)) % r96
    r = (t + m * f) >> 96
    assert r >> 128 == 0
    out += limbs(r, 4)
    for b in (0, 1):
        z = (a << b) % r96
        m = (-z * z * pow(f, -1, r96)) % r96
        # the step holds within the loop's bound only (x < 2f, f < 2^92)
        out += limbs((z * z + m * f) >> 96, 3) if in_step_bound(a, f) else [None] * 3
    return out


def in_step_bound(x, f):
    return f < 1 << 92 and x < 2 * f


def m64_expected(rec):
    """The 8 output words of one 64-bit step record: (x 2^b)^2 2^-64 mod f
    fully reduced, and for f < 2^60 and y < 2g the Montgomery reduction
    (T + M g) / 2^64 of T = (y 2^b)^2, M = -T g^-1 mod 2^64, which lies in
    [0, 2g)."""
    x, f, y, g = value(rec[0:2]), value(rec[2:4]), value(rec[4:6]), value(rec[6:8])
    r64 = 1 << 64
    out = []
    for b in (0, 1):
        z = (x << b) % f
        out += limbs(z * z * pow(r64, -1, f) % f, 2)
    for b in (0, 1):
        t = (y << b) ** 2
        r = (t + (-t * pow(g, -1, r64) % r64) * g) >> 64
        assert r < 2 * g
        out += limbs(r, 2)
    return out


def m64_records(seed=64):
    """x next to 0, f / 2 and f for f of every size up to 2^64 - 1 (a carry
    out of the doubling and of the square's top word); y next to 0, g and 2g
    for g up to 2^60; then random ones. f = 1 is outside the steps' bounds
    (the kernels rule it out)."""
    ones = lambda bits: (1 << bits) - 1  # noqa: E731
    rng = random.Random(seed)
    fs = [ones(64), ones(64) - 2, (1 << 63) + 1, (1 << 63) - 1, ones(62), (1 << 60) + 3, ones(32) + 2, 3,
          rng.randrange(1 << 64) | (1 << 63) | 1]
    gs = [ones(60), ones(60) - 2, (1 << 59) + 1, ones(40), ones(32) + 2, 3, rng.randrange(1 << 60) | (1 << 59) | 1]
    out = []
    for i, f in enumerate(fs):
        for j, x in enumerate((0, 1, 2, f // 2, f // 2 + 1, f - 2, f - 1, ones(63) % f, rng.randrange(f))):
            g = gs[(i + j) % len(gs)]
            y = (0, 1, g - 1, g, g + 1, 2 * g - 1, 2 * g - 2, rng.randrange(2 * g), ones(32) % (2 * g))[j]
            out.append(limbs(x % f, 2) + limbs(f, 2) + limbs(y, 2) + limbs(g, 2))
    for _ in range(128):
        f = rng.randrange(2, 1 << rng.choice((33, 63, 64))) | 1
        g = rng.randrange(2, 1 << rng.choice((33, 59, 60))) | 1
        out.append(limbs(rng.randrange(f), 2) + limbs(f, 2) + limbs(rng.randrange(2 * g), 2) + limbs(g, 2))
    return out


def record(a, b, t, f):
    f |= 1
    fneg = (-pow(f & M32, -1, 1 << 32)) & M32
    return limbs(a, 3) + limbs(b, 3) + limbs(t, 6) + limbs(f, 3) + [fneg]


def records(seed=23):
    """Edge records first (every carry out of every word), then random ones."""
    ones = lambda bits: (1 << bits) - 1  # noqa: E731
    e96 = [0, 1, ones(96), M32, M32 << 32, M32 << 64, ones(64), ones(96) - M32, 0x800000008000000080000000,
           ones(96) - 1, 1 << 95, 1 << 32]
    e192 = [0, ones(192), ones(192) - ones(96), ones(96), ones(192) >> 1, 1 << 191, ones(128) << 64, 1]
    f_edge = [ones(96), ones(64), M32, 1, 3, ones(96) - (1 << 32) + 1, (1 << 95) + 1, (M32 << 64) | 1]
    rng = random.Random(seed)

    def word():
        r = rng.random()
        return M32 if r < 0.3 else 0 if r < 0.4 else rng.randrange(1 << 32)

    def rand(n):
        return value([word() for _ in range(n)])

    out = []
    for i, a in enumerate(e96):
        for j, b in enumerate(e96):
            out.append(record(a, b, e192[(i + j) % len(e192)], f_edge[(i * 3 + j) % len(f_edge)]))
    for t in e192:
        for f in f_edge:
            out.append(record(rand(3), rand(3), t, f))
    for _ in range(256):
        out.append(record(rand(3), rand(3), rand(6), rand(3)))
    # the step within its bound: f up to 2^92 - 1, x next to 0, f and 2f
    f_step = [ones(92), ones(92) - (1 << 32) + 1, (1 << 91) + 1, ones(91), (M32 << 60) | 1, ones(64), M32, 3]
    for i, f in enumerate(f_step):
        for j, x in enumerate((0, 1, f - 1, f, f + 1, 2 * f - 1, 2 * f - 2, ones(93) % (2 * f), ones(64) % (2 * f))):
            out.append(record(x, rand(3), rand(6), f))
    for _ in range(256):
        f = (rng.randrange(1 << rng.choice((92, 92, 91, 64, 33))) | 1) or 3
        out.append(record(rng.randrange(2 * f) if rng.random() < 0.7 else 2 * f - 1 - rng.randrange(1 << 32) % f,
                          rand(3), rand(6), f))
    return out


def run_kernel(fn, recs, stop_at_first=False, layout=None):
    """Runs fn on recs; returns the mismatches as (chain, form, record index).
    layout: (input words, output words, offset of the chosen forms, chains,
    expected), by default test_carry_chains'."""
    in_words, out_words, chains_at, chains, want_of = layout or (IN_WORDS, OUT_WORDS, CHAINS_AT, CHAINS, expected)
    n = len(recs)
    mem = Memory()
    soa = [recs[r][w] for w in range(in_words) for r in range(n)]
    in_base = mem.alloc(b"".join(x.to_bytes(4, "little") for x in soa))
    out_base = mem.alloc(bytes(4 * out_words * n))
    bad = []
    for g in range(n):
        run(fn, [in_base, out_base, n], mem, tid=g % 32, ntid=32, ctaid=g // 32, nctaid=(n + 31) // 32)
        buf = mem.buffer(out_base)
        got = [int.from_bytes(buf[4 * (w * n + g):4 * (w * n + g) + 4], "little") for w in range(out_words)]
        want = want_of(recs[g])
        for form, at in (("twin", 0), ("ptx", chains_at)):
            for name, first, words in chains:
                if None in want[first:first + words]:
                    continue  # outside the chain's bound
                if got[at + first:at + first + words] != want[first:first + words]:
                    bad.append((name, form, g))
        if bad and stop_at_first:
            break
    return bad


def compile_ptx(kernel_file, workdir):
    opts = ["-DVECTOR_SIZE=1", "-DBARRETT_VECTOR_SIZE=1", "-DGPU_SHAPE", "-Xclang", "-cl-ext=-cl_khr_fp64",
            "-DNVIDIA_SHAPE", "-DKORVIX_TEST_CHAINS"]
    bc, linked, opt, ptx = (os.path.join(workdir, n) for n in ("k.bc", "k.linked.bc", "k.opt.bc", "k.ptx"))
    steps = [
        ["clang-14", "-target", "nvptx64-nvidia-nvcl", "-x", "cl", "-cl-std=CL1.2", "-O3", "-Werror", "-include",
         "clc/clc.h", "-Dcl_clang_storage_class_specifiers"] + opts + ["-emit-llvm", "-c", kernel_file, "-o", bc],
        ["llvm-link-14", "--only-needed", bc, LIBCLC, "-o", linked],
        ["opt-14", "-O3", linked, "-o", opt],
        ["llc-14", "-mcpu=sm_86", opt, "-o", ptx],
    ]
    for cmd in steps:
        p = subprocess.run(cmd, capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (cmd[0], p.stderr))
    return ptx


M64_LAYOUT = (M64_IN, M64_OUT, M64_OUT // 2, M64_STEPS, m64_expected)


def entry_span(lines, entry=ENTRY):
    start = next(i for i, l in enumerate(lines) if re.match(r"^\.(visible\s+)?entry\s+%s\b" % entry, l))
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("}"))
    return start, end


def asm_lines(lines, entry=ENTRY):
    """Indices of the instruction lines inside the entry's inline asm blocks."""
    start, end = entry_span(lines, entry)
    inside, out = False, []
    for i in range(start, end):
        s = lines[i].strip()
        if s.startswith("// begin inline asm"):
            inside = True
        elif s.startswith("// end inline asm"):
            inside = False
        elif inside and s:
            out.append(i)
    return out


DROP_CARRY = [(re.compile(r"^(\s*)madc\."), r"\1mad."), (re.compile(r"^(\s*)addc\."), r"\1add."),
              (re.compile(r"^(\s*)subc\."), r"\1sub.")]


class CarryChainsPtx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvix-ptx-")
        path = compile_ptx(KERNEL_FILE, cls.tmp)
        with open(path) as fh:
            cls.ptx = fh.read()
        cls.lines = cls.ptx.splitlines(keepends=True)
        cls.fn = parse_entry(cls.ptx, ENTRY)
        cls.recs = records()
        cls.m64_fn = parse_entry(cls.ptx, M64_ENTRY)
        cls.m64_recs = m64_records()
        cls.ptx_path = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_ptxas_assembles_the_blocks(self):
        ptxas = os.environ.get("PTXAS", "/usr/local/cuda/bin/ptxas")
        if not os.access(ptxas, os.X_OK):
            self.skipTest("no ptxas at " + ptxas)
        p = subprocess.run([ptxas, "--gpu-name", "sm_86", self.ptx_path, "-o", os.path.join(self.tmp, "k.cubin")],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_every_chain_and_twin_matches_integer_arithmetic(self):
        # the NVIDIA build must really hold the blocks, or the PTX form would be the twin again
        asm = "".join(self.lines[i] for i in asm_lines(self.lines))
        for op in ("mad.lo.cc.u32", "madc.hi.cc.u32", "madc.lo.cc.u32", "addc.cc.u32", "add.cc.u32", "addc.u32",
                   "sub.cc.u32", "subc.cc.u32", "subc.u32", "shf.l.wrap.b32", "mul.wide.u32", "add.cc.u64"):
            self.assertIn(op, asm)
        self.assertEqual(run_kernel(self.fn, self.recs)[:10], [])

    def test_the_64_bit_steps_and_twins_match_integer_arithmetic(self):
        asm = "".join(self.lines[i] for i in asm_lines(self.lines, M64_ENTRY))
        for op in ("sub.cc.u64", "subc.u32", "mul.wide.u32", "add.cc.u64", "addc.u32", "slct.b64.s32", "shl.b64"):
            self.assertIn(op, asm)
        self.assertEqual(run_kernel(self.m64_fn, self.m64_recs, layout=M64_LAYOUT)[:10], [])

    def survivors(self, entry, recs, layout):
        """The carry-reading lines of entry's blocks whose dropped carry no record catches."""
        mutable = [i for i in asm_lines(self.lines, entry) if any(p.match(self.lines[i]) for p, _ in DROP_CARRY)]
        out = []
        for i in mutable:
            lines = list(self.lines)
            for pat, rep in DROP_CARRY:
                lines[i] = pat.sub(rep, lines[i])
            fn = parse_entry("".join(lines), entry)
            bad = run_kernel(fn, recs, stop_at_first=True, layout=layout)
            # only the PTX form changed, so only it may disagree
            if not bad or any(form != "ptx" for _, form, _ in bad):
                out.append((self.lines[i].strip(), bad[:3]))
        return len(mutable), out

    def test_a_dropped_carry_in_any_block_is_caught(self):
        n, survivors = self.survivors(ENTRY, self.recs, None)
        self.assertGreater(n, 40)
        self.assertEqual(survivors, [])
        n, survivors = self.survivors(M64_ENTRY, self.m64_recs, M64_LAYOUT)
        self.assertEqual(survivors, [])
        self.assertGreater(n, 8)  # the step's carries and borrows, in its b = 0 and b = 1 copies


def _fn(body):
    return parse_entry(".entry k(\n\t.param .u64 k_param_0\n)\n{\n" + body + "\n}\n", "k")


class Interpreter(unittest.TestCase):
    def test_refuses_what_it_does_not_know(self):
        for body in ("popc.b32 %r1, %r2;", "add.f32 %f1, %f2, %f3;", "mul.lo.cc.u32 %r1, %r2, %r3;",
                     "call.uni foo;", ".local .align 4 .b8 __local_depot0[16];", "bra LBB9_9;",
                     "cvt.rn.f32.u32 %f1, %r1;", "mov.b32 {%r1, %r2}, %rd1;", "slct.b32.u32 %r1, %r2, %r3, %r4;",
                     "rem.u64 {%rd1}, %rd2, %rd3;"):
            with self.subTest(body=body), self.assertRaises(PtxError):
                _fn(body + "\n\tret;")

    def test_refuses_undefined_state(self):
        # the flag is lost between asm blocks, an add chain cannot take a borrow, registers start unset
        cases = [
            ("// begin inline asm\n\tadd.cc.u32 %r1, %r0, %r0;\n\t// end inline asm\n"
             "\t// begin inline asm\n\taddc.u32 %r2, 0, 0;\n\t// end inline asm", "before this asm block"),
            ("// begin inline asm\n\tsub.cc.u32 %r1, %r0, %r0;\n\taddc.u32 %r2, 0, 0;\n\t// end inline asm",
             "other chain kind"),
            ("// begin inline asm\n\tmov.u32 %r1, %r9;\n\t// end inline asm", "unset register"),
        ]
        for body, message in cases:
            with self.subTest(message=message):
                fn = _fn("mov.u32 %r0, 7;\n\t" + body + "\n\tret;")
                with self.assertRaisesRegex(PtxError, message):
                    run(fn, [0], Memory())

    def test_carry_and_borrow_chains(self):
        # 0xFFFFFFFF_FFFFFFFF + 1 and 0 - 1 over two words, stored to memory
        fn = _fn("ld.param.u64 %rd1, [k_param_0];\n\tmov.u32 %r0, -1;\n\t// begin inline asm\n"
                 "\tadd.cc.u32 %r1, %r0, 1;\n\taddc.cc.u32 %r2, %r0, 0;\n\taddc.u32 %r3, 0, 0;\n"
                 "\tsub.cc.u32 %r4, 0, 1;\n\tsubc.cc.u32 %r5, 0, 0;\n\tsubc.u32 %r6, 0, 0;\n\t// end inline asm\n"
                 "\tst.global.u32 [%rd1], %r1;\n\tst.global.u32 [%rd1+4], %r2;\n\tst.global.u32 [%rd1+8], %r3;\n"
                 "\tst.global.u32 [%rd1+12], %r4;\n\tst.global.u32 [%rd1+16], %r5;\n"
                 "\tst.global.u32 [%rd1+20], %r6;\n\tret;")
        mem = Memory()
        base = mem.alloc(bytes(24))
        run(fn, [base], mem)
        buf = mem.buffer(base)
        words = [int.from_bytes(buf[i:i + 4], "little") for i in range(0, 24, 4)]
        self.assertEqual(words, [0, 0, 1, M32, M32, M32])

    def test_split_join_select_and_remainder(self):
        # {lo, hi} moves, slct on the sign of a word, and an unsigned remainder
        fn = _fn("ld.param.u64 %rd1, [k_param_0];\n\tmov.u64 %rd2, 81985529216486895;\n\t"
                 "mov.b64 {%r1, %r2}, %rd2;\n\tmov.b64 %rd3, {%r2, %r1};\n\tmov.u32 %r3, -1;\n\t"
                 "slct.b32.s32 %r4, %r1, %r2, %r3;\n\tslct.b32.s32 %r5, %r1, %r2, 0;\n\t"
                 "rem.u64 %rd4, %rd2, 1000003;\n\tst.global.u64 [%rd1], %rd3;\n\t"
                 "st.global.u32 [%rd1+8], %r4;\n\tst.global.u32 [%rd1+12], %r5;\n\tst.global.u64 [%rd1+16], %rd4;\n\tret;")
        mem = Memory()
        base = mem.alloc(bytes(24))
        run(fn, [base], mem)
        buf = mem.buffer(base)
        v = 0x0123456789ABCDEF
        self.assertEqual(int.from_bytes(buf[0:8], "little"), (v & M32) << 32 | v >> 32)
        self.assertEqual([int.from_bytes(buf[i:i + 4], "little") for i in (8, 12)], [v >> 32, v & M32])
        self.assertEqual(int.from_bytes(buf[16:24], "little"), v % 1000003)


def main():
    global KERNEL_FILE
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    KERNEL_FILE = sys.argv.pop(1)
    missing = [t for t in TOOLS if shutil.which(t) is None] + ([] if os.path.exists(LIBCLC) else [LIBCLC])
    if missing:
        print("SKIP: the NVIDIA compile needs clang-14, llvm-14 and libclc-14 (tools/setup.sh installs them); "
              "missing: " + ", ".join(missing))
        return 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
