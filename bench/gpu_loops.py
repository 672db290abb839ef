#!/usr/bin/env python3
"""Instructions per exponent-loop step in GPU machine code.

    gpu_loops.py sass|ptx|amdgcn FILE KERNEL

Reads the disassembly of one kernel (nvdisasm output, PTX from llc, or the
AMD assembly from llc), finds its innermost loops (a backward branch closes
one) and prints one line per loop:

    loop <kind> static=<n> min=<n> max=<n> weighted_min=<n> weighted_max=<n> mul=<n>

min and max are the shortest and longest paths, in instructions, from the
loop head to its back branch: a squaring step without and with the doubling
when the doubling is branched over, the same figure when it is not. weighted
counts AMD's quarter-rate 32-bit multiplies four times (other targets: the
plain count). kind is "setup" for loops with floating-point instructions (the
reduction of the start power), else "exp"; the exponent loop with more
multiplies is the three-limb one ("exp96"); of the others the longer is the
64-bit one ("exp64"), the shorter the 64-bit one for f < 2^60 ("exp64lazy").

A last line "fp64 <n>" counts double-precision instructions in the kernel.
"""
import re
import sys

FLOAT_OPS = {
    "sass": re.compile(r"^(I2F|F2I|FMUL|FFMA|FADD|MUFU|DMUL|DFMA|DADD|F2F|FSETP|FMNMX|DSETP|DMNMX|I2F\.F64)\b"),
    "ptx": re.compile(r"^(cvt\.\S*f(32|64)|mul\.\S*f(32|64)|fma\.\S*f(32|64)|add\.\S*f(32|64)|rcp|div\.\S*f(32|64)|max\.f|min\.f)"),
    "amdgcn": re.compile(r"^v_\S*_f(32|64)\b|^v_cvt_f|^v_rcp|^v_div"),
}
FP64 = {
    "sass": re.compile(r"^(DMUL|DFMA|DADD|DSETP|DMNMX|F2F\.F64|F2F\.F32\.F64|I2F\.F64|F2I\.\S*F64|DADD|MUFU\.RCP64H)"),
    "ptx": re.compile(r"\.f64\b"),
    "amdgcn": re.compile(r"^v_\S*f64"),
}
MUL = {
    "sass": re.compile(r"^(IMAD|IMUL)"),
    "ptx": re.compile(r"^(mul|mad)\.(lo|hi|wide)\.[us](32|64)"),
    "amdgcn": re.compile(r"^v_(mul_lo|mul_hi|mad_u64|mad_i64|mul_u32_u24|mad_u32_u24|mul_hi_u32_u24)"),
}
QUARTER_RATE = re.compile(r"^v_(mul_lo_u32|mul_lo_i32|mul_hi_u32|mul_hi_i32|mad_u64_u32|mad_i64_i32)\b")


def kernel_lines(fmt, text, kernel):
    """The instruction and label lines of the kernel (with its subroutines)."""
    lines = text.splitlines()
    if fmt == "sass":
        out, inside = [], False
        for ln in lines:
            if ln.startswith("//----") and ".text." in ln:
                inside = ln.split(".text.")[1].split()[0] == kernel
                continue
            if inside:
                out.append(ln)
        return out
    if fmt == "ptx":
        # an entry or a function (k_run, shared by the kernels, when it is not inlined)
        out, inside = [], False
        for ln in lines:
            if re.search(r"\.(entry|func)\b.*\b%s\(" % re.escape(kernel), ln) and not ln.rstrip().endswith(";"):
                inside = True
            if inside:
                out.append(ln)
                if ln.startswith("}"):
                    break
        return out
    out, inside = [], False
    for ln in lines:
        if re.match(r"^%s:" % re.escape(kernel), ln):
            inside = True
        elif inside and re.match(r"^\.Lfunc_end", ln):
            break
        if inside:
            out.append(ln)
    return out


def parse(fmt, lines):
    """[(label or None, mnemonic text, branch target or None, unconditional)] in order."""
    items = []
    for ln in lines:
        s = ln.strip()
        if fmt == "sass":
            m = re.match(r"^([.$][\w.$]+):", s)
            if m:
                items.append(("label", m.group(1)))
                continue
            m = re.match(r"^/\*[0-9a-f]+\*/\s+(.*?)\s*;", s)
            if not m:
                continue
            ins = m.group(1)
            pred = ins.startswith("@")
            op = ins.split(None, 1)[1] if pred else ins
            if op.startswith("NOP"):
                continue
            t = re.search(r"`\(([.$][\w.$]+)\)", op)
            branch = t.group(1) if op.startswith("BRA") and t else None
            items.append(("ins", op, branch, branch is not None and not pred))
        elif fmt == "ptx":
            m = re.match(r"^(\$?[A-Za-z_][\w$]*):", s)
            if m:
                items.append(("label", m.group(1)))
                continue
            if not s or s.startswith("//") or s.startswith(".") or s in ("{", "}") or s.endswith("{") or s.startswith(")"):
                continue
            if not s.endswith(";"):
                continue
            pred = s.startswith("@")
            op = s.split(None, 1)[1] if pred else s
            m = re.match(r"^bra(\.uni)?\s+(\$?\w+)", op)
            branch = m.group(2) if m else None
            items.append(("ins", op, branch, branch is not None and not pred))
        else:
            m = re.match(r"^(\.?[\w.$]+):", s)
            if m and not s.startswith(";"):
                items.append(("label", m.group(1)))
                continue
            if not s or s.startswith(";") or s.startswith(".") or s.startswith("//"):
                continue
            op = s
            m = re.match(r"^s_(c?branch\w*)\s+(\.\w+)", op)
            branch = m.group(2) if m else None
            items.append(("ins", op, branch, branch is not None and op.startswith("s_branch ")))
    return items


def analyse(fmt, items):
    ins, label_at = [], {}
    for it in items:
        if it[0] == "label":
            label_at[it[1]] = len(ins)
        else:
            ins.append(it[1:])
    loops = []
    for i, (op, br, _) in enumerate(ins):
        # (a one-instruction loop is the trap after a function's end)
        if br is not None and br in label_at and label_at[br] < i:
            loops.append((label_at[br], i))
    # innermost: no other loop strictly inside
    inner = [l for l in loops if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]
    results = []
    for start, end in inner:
        body = ins[start : end + 1]
        w = lambda op: 4 if fmt == "amdgcn" and QUARTER_RATE.match(op) else 1
        # paths from start to end over forward edges inside the region
        best = {start: (0, 0, 0, 0)}  # min, max, weighted min, weighted max before instruction
        for i in range(start, end + 1):
            if i not in best:
                continue
            lo, hi, wlo, whi = best[i]
            op, br, uncond = ins[i]
            c = w(op)
            cur = (lo + 1, hi + 1, wlo + c, whi + c)
            if i == end:
                final = cur
                break
            succ = []
            if br is not None and br in label_at and start < label_at[br] <= end:
                succ.append(label_at[br])
            if not uncond:
                succ.append(i + 1)
            for j in succ:
                if j <= i:
                    continue
                if j in best:
                    o = best[j]
                    best[j] = (min(o[0], cur[0]), max(o[1], cur[1]), min(o[2], cur[2]), max(o[3], cur[3]))
                else:
                    best[j] = cur
        else:
            continue
        ops = [b[0] for b in body]
        is_float = any(FLOAT_OPS[fmt].match(o) for o in ops)
        muls = sum(1 for o in ops if MUL[fmt].match(o))
        results.append(["setup" if is_float else "exp", len(body), final, muls])
    exp = sorted((r for r in results if r[0] == "exp"), key=lambda r: r[3])
    # in PTX every kernel's loops are k_run's: keep one of each shape. The
    # 64-bit family has two loops, the full range and the one for f < 2^60
    # (values below 2f, no compare): the longer one is the full range.
    if exp:
        exp[-1][0] = "exp96"
        rest = sorted(exp[:-1], key=lambda r: r[1])
        if len(rest) == 1:
            rest[0][0] = "exp64"
        elif len(rest) >= 2:
            rest[0][0], rest[-1][0] = "exp64lazy", "exp64"
    fp64 = sum(1 for op, _, _ in ins if FP64[fmt].search(op) if fmt == "ptx" or FP64[fmt].match(op))
    return results, fp64


def main():
    fmt, path, kernel = sys.argv[1:4]
    text = open(path).read()
    results, fp64 = analyse(fmt, parse(fmt, kernel_lines(fmt, text, kernel)))
    for kind, static, (lo, hi, wlo, whi), muls in results:
        print(f"loop {kind} static={static} min={lo} max={hi} weighted_min={wlo} weighted_max={whi} mul={muls}")
    print(f"fp64 {fp64}")


if __name__ == "__main__":
    main()
