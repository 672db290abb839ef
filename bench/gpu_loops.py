#!/usr/bin/env python3
"""Instructions per exponent-loop step in GPU machine code.

    gpu_loops.py sass|ptx|amdgcn FILE KERNEL

Reads the disassembly of one kernel (nvdisasm output, PTX from llc, or the
AMD assembly from llc), finds its loops (the strongly connected parts of its
control flow) and prints one line per loop:

    loop <kind> static=<n> min=<n> max=<n> weighted_min=<n> weighted_max=<n> valu_min=<n> valu_max=<n> mul=<n>

A step runs from the loop's exit test back to it; min and max are the
shortest and the longest such cycle in instructions: a squaring step without
and with the doubling when the doubling is branched over (wherever the
compiler placed it), the same figure when it is not. weighted counts AMD's
quarter-rate 32-bit multiplies four times (other targets: the plain count),
valu the same for AMD's vector instructions only. static is the number of
instructions in the loop. kind is "setup" for loops with floating-point
instructions (the reduction of the start power), else "exp"; the exponent
loop with more multiplies is the three-limb one ("exp96"); of the others the
longer is the 64-bit one ("exp64"), the shorter the 64-bit one for f < 2^60
("exp64lazy").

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
# AMD's quarter-rate instructions: the 32-bit multiplies and the transcendental
# unit's (the reciprocal of the set-up)
QUARTER_RATE = re.compile(
    r"^v_(mul_lo_u32|mul_lo_i32|mul_hi_u32|mul_hi_i32|mad_u64_u32|mad_i64_i32|rcp_\w+|rsq_\w+|sqrt_\w+|exp_f\w+|log_f\w+)\b")
ATOMIC = re.compile(r"^(ATOM|RED\.|atom\.|red\.|global_atomic|buffer_atomic|flat_atomic|ds_)")
EXIT = re.compile(r"^(EXIT|ret\b|s_endpgm)")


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
    """[("label", name) or ("ins", mnemonic text, branch target or None, unconditional, predicated, call
    target or None)] in order."""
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
            call = t.group(1) if op.startswith("CALL") and t else None
            if call and call.startswith("."):
                # ptxas leaves some divergent loops through a call to a label
                # of the same function: a jump there, the loop going on beside it
                branch, call = call, None
            items.append(("ins", op, branch, branch is not None and not pred, pred, call))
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
            items.append(("ins", op, branch, branch is not None and not pred, pred, None))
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
            items.append(("ins", op, branch, branch is not None and op.startswith("s_branch "), False, None))
    return items


def blocks(ins, label_at):
    """Basic blocks [(first, last)] and their successors, by instruction index."""
    starts = {0} | set(label_at.values())
    for i, (_, br, *_) in enumerate(ins):
        if br is not None:
            starts.add(i + 1)
    starts = sorted(s for s in starts if s < len(ins))
    bl = [(s, (starts[k + 1] if k + 1 < len(starts) else len(ins)) - 1) for k, s in enumerate(starts)]
    index = {s: k for k, (s, _) in enumerate(bl)}
    succ = []
    for k, (s, e) in enumerate(bl):
        op, br, uncond = ins[e][:3]
        out = []
        if br is not None and br in label_at and label_at[br] in index:
            out.append(index[label_at[br]])
        if not uncond and k + 1 < len(bl) and not op.startswith(("ret", "s_endpgm")):
            out.append(k + 1)
        succ.append(out)
    return bl, succ


def sccs(succ):
    """Strongly connected components with a cycle (Tarjan), as sets of block numbers."""
    index, low, on, stack, out, n = {}, {}, set(), [], [], [0]

    def visit(v):
        index[v] = low[v] = n[0]
        n[0] += 1
        stack.append(v)
        on.add(v)
        for w in succ[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = set()
            while True:
                w = stack.pop()
                on.discard(w)
                comp.add(w)
                if w == v:
                    break
            if len(comp) > 1 or v in succ[v]:
                out.append(comp)

    sys.setrecursionlimit(100000)
    for v in range(len(succ)):
        if v not in index:
            visit(v)
    return out


def cfg(fmt, items):
    """Instructions, labels, basic blocks, successors and per-block costs."""
    ins, label_at = [], {}
    for it in items:
        if it[0] == "label":
            label_at[it[1]] = len(ins)
        else:
            ins.append(it[1:])
    bl, succ = blocks(ins, label_at)
    cost = [tuple(sum(c(ins[i][0]) for i in range(s, e + 1)) for c in COSTS[fmt]) for s, e in bl]
    return ins, label_at, bl, succ, cost


def unit_costs(fmt):
    """(instructions, weighted, valu) of one instruction."""
    w = lambda op: 4 if fmt == "amdgcn" and QUARTER_RATE.match(op) else 1
    # AMD's vector ALU cycles: scalar instructions (the loop's control, the
    # branches, the loads of the arguments) issue on the scalar unit or the
    # memory units beside them and count 0
    v = lambda op: 0 if fmt == "amdgcn" and not op.startswith("v_") else w(op)
    return (lambda op: 1, w, v)


COSTS = {fmt: unit_costs(fmt) for fmt in ("sass", "ptx", "amdgcn")}


def loops_of(fmt, ins, bl, succ, cost):
    """[(kind, static, (min, max, wmin, wmax, vmin, vmax), muls, blocks)] per loop."""
    results = []
    # A loop is a strongly connected part of the control flow; one step of it
    # runs from its exit test back to its exit test, so a step's figures are
    # the shortest and the longest cycle through the block that leaves the
    # loop. Cycles, not backward branches: a compiler may place the doubling
    # after the branch back, or keep two copies of the body that jump to each
    # other, and both are one step with and one without it.
    for comp in sorted(sccs(succ), key=min):
        exits = [k for k in comp if any(t not in comp for t in succ[k])]
        if not exits:
            continue
        x = min(exits)
        cycles = []

        def walk(k, seen, c):
            for t in succ[k]:
                if t == x:
                    cycles.append(c)
                elif t in comp and t not in seen:
                    walk(t, seen | {t}, tuple(a + b for a, b in zip(c, cost[t])))

        walk(x, {x}, cost[x])
        if not cycles:
            continue
        final = tuple(f(c[j] for c in cycles) for j in range(3) for f in (min, max))
        body = [ins[i] for k in sorted(comp) for i in range(bl[k][0], bl[k][1] + 1)]
        ops = [b[0] for b in body]
        is_float = any(FLOAT_OPS[fmt].match(o) for o in ops)
        muls = sum(1 for o in ops if MUL[fmt].match(o))
        results.append(["setup" if is_float else "exp", len(body), final, muls, comp])
    exp = sorted((r for r in results if r[0] == "exp"), key=lambda r: r[3])
    # in PTX every kernel's loops are k_run's: keep one of each shape. The
    # three-limb loops have the most multiplies; the 64-bit family has two
    # loops, the full range and the one for f < 2^60 (values below 2f, no
    # compare), told apart by length: the longer is the full range. A shape
    # may run its steps in two loops, the first only for exponents wider than
    # its loop word (K_EXP_LOOP): of two loops of one shape the shorter is the
    # exponent loop, the other is named <shape>-wide and takes no part in the
    # figures.
    if exp:
        top = exp[-1][3]
        wide = [r for r in exp if 4 * r[3] >= 3 * top]
        rest = sorted((r for r in exp if 4 * r[3] < 3 * top), key=lambda r: r[1])
        groups = [("exp96", wide)]
        if len(rest) == 1:
            groups.append(("exp64", rest))
        elif len(rest) >= 2:
            gaps = [rest[i + 1][1] - rest[i][1] for i in range(len(rest) - 1)]
            cut = gaps.index(max(gaps)) + 1
            groups += [("exp64lazy", rest[:cut]), ("exp64", rest[cut:])]
        for name, group in groups:
            group = sorted(group, key=lambda r: r[1])
            group[0][0] = name
            for r in group[1:]:
                r[0] = name + "-wide"
    return results


def analyse(fmt, items):
    ins, _, bl, succ, cost = cfg(fmt, items)
    results = [r[:4] for r in loops_of(fmt, ins, bl, succ, cost)]
    fp64 = sum(1 for op, *_ in ins if FP64[fmt].search(op) if fmt == "ptx" or FP64[fmt].match(op))
    return results, fp64


def plan(exp, family, fbits):
    """What one candidate of the family runs for the exponent, with f of fbits
    bits, by the kernel's own rules (30_engine.cl): the exponent loop's steps
    (the top five bits are taken at once by the set-up), how many of them
    double (each step applies the bit of the step before; the last bit comes
    in after the loop) and the set-up's shift steps (m64_pow2 / m96_pow2, from
    2^(fbits - 1) to 2^(v + R) in steps of 19 or 18 bits)."""
    s = max(exp.bit_length() - 5, 0)
    v = exp >> s
    low = exp & ((1 << s) - 1)
    doublings = bin(low >> 1).count("1")
    r, step = (96, 18) if family == "exp96" else (64, 19)
    trips = -(-(v + r - (fbits - 1)) // step)
    return s, doublings, max(trips, 0)


def candidate(fmt, items, family, steps, doublings, trips):
    """The cost of one candidate of the family: the kernel's path from its entry
    to its exit through the family's exponent loop and a set-up loop, the loop
    counted per step (steps - doublings steps without the doubling, doublings
    with it), the set-up loop trips times, every other block once. Where the
    path may go either way (a branch on a value of the launch, a guard that
    skips a loop, the branch into the factor report) the cheapest way that
    passes both loops and no atomic (no factor found) is taken; AMD's jumps
    over regions without active lanes only where the region holds a loop or
    an atomic. A call to a
    label called from one place only goes into it and comes back; other calls
    (slow paths of a division) count as one instruction.
    Returns {"total", "loop", "shift", "setup"} as (instructions, weighted,
    valu) or None when no such path exists."""
    ins = [it[1:] for it in items if it[0] == "ins"]
    label_at, n = {}, 0
    for it in items:
        if it[0] == "label":
            label_at[it[1]] = n
        else:
            n += 1
    calls = {}
    for i, (_, _, _, _, call) in enumerate(ins):
        if call in label_at:
            calls.setdefault(call, []).append(i)
    inline = {c: sites[0] for c, sites in calls.items() if len(sites) == 1}
    # the function each instruction belongs to (SASS: a label starting with $)
    func_at = sorted((i, l) for l, i in label_at.items() if l.startswith("$"))
    starts = {0} | set(label_at.values())
    for i, (op, br, _, _, call) in enumerate(ins):
        if br is not None or EXIT.match(op) or op.startswith("RET") or call in inline:
            starts.add(i + 1)
    starts = sorted(s for s in starts if s < len(ins))
    bl = [(s, (starts[k + 1] if k + 1 < len(starts) else len(ins)) - 1) for k, s in enumerate(starts)]
    index = {s: k for k, (s, _) in enumerate(bl)}
    END = len(bl)
    succ = []
    for k, (s, e) in enumerate(bl):
        op, br, uncond, pred, call = ins[e]
        out = []
        fall = k + 1 < len(bl)
        if br is not None and br in label_at and label_at[br] in index:
            out.append(index[label_at[br]])
        if EXIT.match(op):
            out.append(END)
            fall = fall and pred
        elif op.startswith("RET"):
            fn = max((f for f in func_at if f[0] <= e), default=None)
            site = inline.get(fn[1]) if fn else None
            if site is not None and site + 1 in index:
                out.append(index[site + 1])
            else:
                out.append(END)
            fall = fall and pred
        elif call in inline:
            out.append(index[label_at[call]])
            fall = False
        if uncond:
            fall = False
        if fall:
            out.append(k + 1)
        succ.append(out)
    succ_in = [[t for t in o if t != END] for o in succ]
    cost = [tuple(sum(c(ins[i][0]) for i in range(s, e + 1)) for c in COSTS[fmt]) for s, e in bl]
    loops = loops_of(fmt, [i[:3] for i in ins], bl, succ_in, cost)
    node = list(range(len(bl)))
    kind, ncost, forbidden = {}, {}, set()
    for r in loops:
        head = min(r[4])
        for k in r[4]:
            node[k] = head
        kind[head] = r[0]
        f = r[2]
        if r[0] == family:
            ncost[head] = tuple((steps - doublings) * f[2 * j] + doublings * f[2 * j + 1] for j in range(3))
        elif r[0] == "setup":
            ncost[head] = tuple(trips * f[2 * j + 1] for j in range(3))
        else:
            forbidden.add(head)
    for k, (s, e) in enumerate(bl):
        if node[k] == k and k not in kind:
            ncost[k] = cost[k]
        if any(ATOMIC.match(ins[i][0]) for i in range(s, e + 1)):
            forbidden.add(node[k])
    # AMD jumps over a region when no lane is active in it (s_cbranch_execz);
    # a wave whose lanes all test candidates of the family runs every region
    # but the other families' loops and the factor report, so it takes such a
    # jump only over a region that holds a loop or an atomic
    in_loop = {k for r in loops for k in r[4]}

    def skippable(k, t):
        first, last = bl[k][1] + 1, bl[t][0] if t != END else len(ins)
        return any((j in in_loop or node[j] in forbidden) for j in range(len(bl)) if first <= bl[j][0] < last)

    edges = {}
    for k, out in enumerate(succ):
        for t in out:
            a, b = node[k], (END if t == END else node[t])
            if ins[bl[k][1]][0].startswith("s_cbranch_execz") and t != k + 1 and not skippable(k, t):
                continue
            if a != b:
                edges.setdefault(a, set()).add(b)
    primary = 2 if fmt == "amdgcn" else 0
    memo = {}
    sys.setrecursionlimit(100000)

    def best(v, setup, loop):
        # the cheapest (by the primary measure) rest of the path from v, with
        # the set-up loop and the family loop already passed or not
        if v == END:
            return ((0, 0, 0), ()) if setup and loop else None
        if v in forbidden:
            return None
        key = (v, setup, loop)
        if key in memo:
            return memo[key]
        memo[key] = None
        setup2 = setup or kind.get(v) == "setup"
        loop2 = loop or kind.get(v) == family
        found = None
        for t in edges.get(v, ()):
            r = best(t, setup2, loop2)
            if r is not None and (found is None or r[0][primary] < found[0][primary]):
                found = r
        if found is not None:
            found = (tuple(a + b for a, b in zip(found[0], ncost[v])), (v,) + found[1])
        memo[key] = found
        return found

    # a path needs the set-up loop only when the set-up shifts at all
    r = best(node[0], trips == 0 or not any(k == "setup" for k in kind.values()), False)
    if r is None:
        return None
    total, path = r
    heads = [v for v in path if kind.get(v) == family]
    loop = ncost[heads[0]]
    shift = tuple(sum(ncost[v][j] for v in path if kind.get(v) == "setup") for j in range(3))
    return {"total": total, "loop": loop, "shift": shift,
            "setup": tuple(t - l for t, l in zip(total, loop)), "path": [bl[v][0] for v in path]}


def loop_tree(succ, cost, nodes=None):
    """The loops of a control flow graph, nested: a loop is a strongly connected
    part; its header is the block entered from outside; without the edges back
    to the header its other blocks hold the inner loops. Each loop is a dict
    with "header", "blocks", "inner" (loops) and "own" (min, max) per measure
    of one trip through its body with the inner loops counted as nothing: the
    cheapest and the dearest path from the header to a block that jumps back."""
    if nodes is None:
        nodes = set(range(len(succ)))
    sub = {v: [w for w in succ[v] if w in nodes] for v in nodes}
    order = sorted(nodes)
    pos = {v: i for i, v in enumerate(order)}
    comps = sccs([[pos[w] for w in sub[v]] for v in order])
    out = []
    for c in comps:
        comp = {order[i] for i in c}
        preds_outside = [v for v in comp if any(v in succ[u] for u in range(len(succ)) if u not in comp)]
        header = min(preds_outside) if preds_outside else min(comp)
        inner_succ = [[w for w in succ[v] if w != header] if v in comp else [] for v in range(len(succ))]
        inner = loop_tree(inner_succ, cost, comp - {header})
        owner = {}
        for lp in inner:
            for b in lp["blocks"]:
                owner[b] = lp["header"]
        rep = lambda b: owner.get(b, b)
        # the body without the back edges is a DAG of own blocks and inner loops
        dag = {}
        for v in comp:
            for w in succ[v]:
                if w in comp and w != header and rep(v) != rep(w):
                    dag.setdefault(rep(v), set()).add(rep(w))
        latch = {rep(v) for v in comp if header in succ[v]}
        memo = {}

        def span(v):
            if v in memo:
                return memo[v]
            c = cost[v] if v not in owner.values() or v in latch and v not in owner.values() else (0, 0, 0)
            if v in {lp["header"] for lp in inner}:
                c = (0, 0, 0)
            ends = [span(w) for w in dag.get(v, ())]
            ends = [e for e in ends if e is not None]
            if v in latch:
                ends.append(((0, 0, 0), (0, 0, 0)))
            r = None
            if ends:
                lo = tuple(c[j] + min(e[0][j] for e in ends) for j in range(3))
                hi = tuple(c[j] + max(e[1][j] for e in ends) for j in range(3))
                r = (lo, hi)
            memo[v] = r
            return r

        sys.setrecursionlimit(100000)
        own = span(header) or ((0, 0, 0), (0, 0, 0))
        out.append({"header": header, "blocks": comp, "inner": inner, "own": own})
    return out


LOCAL_AND = re.compile(r"^(ATOMS\.AND|ds_and_b32|atom\.shared\.and)")
LOCAL_STORE = re.compile(r"^(STS|ds_write|st\.shared)")
LOCAL_LOAD = re.compile(r"^(LDS|ds_read|ld\.shared)")
POPCOUNT = re.compile(r"^(POPC|v_bcnt_u32|popc)")
GLOBAL_STORE = re.compile(r"^(STG|global_store|st\.global)")


def primes_from(first, count):
    """count primes from first on."""
    n = max(1000, int(count * 20))
    while True:
        is_p = bytearray([1]) * n
        is_p[0:2] = b"\x00\x00"
        for i in range(2, int(n ** 0.5) + 1):
            if is_p[i]:
                is_p[i * i::i] = bytearray(len(is_p[i * i::i]))
        ps = [i for i in range(first, n) if is_p[i]]
        if len(ps) >= count:
            return ps[:count]
        n *= 2


def sieve_cost(fmt, sieve_items, start_items, primes, seg_bits, group, launch):
    """The device sieve's cost per surviving candidate on a device with groups
    of `group` items (the work-group path of korvix_gs_sieve), from its loops'
    costs per trip and the trips a launch of `launch` candidates in segments of
    seg_bits takes, one group per segment (a card has more groups than a
    launch has segments). Per segment and item: the group's set-up before the
    segment loop (every instruction outside a loop once, the search for the
    shared primes log2(primes) + 1 trips), the segment's own overhead, the
    initialisation, the count and the extraction (one trip per word; an
    unrolled loop's trip covers as many words as it has loads or counts; the
    extraction's inner loop once per survivor, 32 x the survivor fraction a
    word). The primes below seg_bits / group (shared) go in batches of up to
    `batch`: per batch every item's batch overhead and its search of the
    batch's hit row (log2 of the batch + 1 trips), lid 0's scan over it (one
    trip per stored entry), per shared prime one trip of the first-hit loop,
    and (group + primes of the batch) trips of the run loop: each item's run
    starts in one prime and moves on at each prime it passes. The other primes
    one per item. Crossing: seg_bits / q hits per prime, a trip clearing as
    many as the loop has local atomics. Per launch every instruction of
    korvix_gs_start once per prime. The survivors are the launch times the
    product of (1 - 1/q) over the primes (the expected share left by
    independent hits; Mertens' theorem gives the same within 1%). Returns (per
    survivor (instructions, weighted, valu), survivor fraction, parts)."""
    batch = 256
    ins, _, bl, succ, cost = cfg(fmt, sieve_items)
    tree = loop_tree(succ, cost)
    ops = lambda lp: [ins[i][0] for b in lp["blocks"] for i in range(bl[b][0], bl[b][1] + 1)]
    has = lambda lp, match: any(match.match(o) for o in ops(lp))

    def own_ops(lp):
        inner = set().union(*(il["blocks"] for il in lp["inner"])) if lp["inner"] else set()
        return [ins[i][0] for b in lp["blocks"] - inner for i in range(bl[b][0], bl[b][1] + 1)]

    seg = next(lp for lp in tree if has(lp, LOCAL_AND))
    inner = sorted(seg["inner"], key=lambda lp: lp["header"])
    # the crossing loops (innermost, a local atomic and): under a batch loop
    # for the shared primes, right under the segment loop for the others
    batch_lp = next(lp for lp in inner if any(has(il, LOCAL_AND) and il["inner"] for il in lp["inner"]))
    b_inner = sorted(batch_lp["inner"], key=lambda lp: lp["header"])
    run = next(lp for lp in b_inner if has(lp, LOCAL_AND))
    run_cross = max((lp for lp in run["inner"] if has(lp, LOCAL_AND)),
                    key=lambda lp: sum(1 for o in ops(lp) if LOCAL_AND.match(o)))
    first_hits = next(lp for lp in b_inner if has(lp, LOCAL_STORE) and not has(lp, LOCAL_LOAD))
    scans = [lp for lp in b_inner if has(lp, LOCAL_STORE) and has(lp, LOCAL_LOAD)]
    row_scan = max(scans, key=lambda lp: sum(1 for o in ops(lp) if LOCAL_STORE.match(o))) if scans else None
    search = next((lp for lp in b_inner if has(lp, LOCAL_LOAD) and not has(lp, LOCAL_STORE) and
                   not has(lp, LOCAL_AND)), None)
    large = next(lp for lp in inner if lp is not batch_lp and has(lp, LOCAL_AND))
    large_cross = next(lp for lp in large["inner"] if has(lp, LOCAL_AND))
    init = next(lp for lp in inner if has(lp, LOCAL_STORE) and not has(lp, LOCAL_LOAD) and not has(lp, LOCAL_AND))
    count = max((lp for lp in inner if has(lp, POPCOUNT) and not has(lp, GLOBAL_STORE)),
                key=lambda lp: sum(1 for o in ops(lp) if POPCOUNT.match(o)))
    # the many-item groups' extraction: the stores in an inner loop, one turn per survivor
    extract = next(lp for lp in inner if lp["inner"] and all(has(il, GLOBAL_STORE) for il in lp["inner"]) and
                   not any(GLOBAL_STORE.match(o) for o in own_ops(lp)))
    after = [lp for lp in inner if lp["header"] > count["header"] and lp["header"] < extract["header"]
             and not has(lp, GLOBAL_STORE)]
    scan = max(after, key=lambda lp: lp["own"][1][0]) if after else None
    per = lambda lp, match: max(1, sum(1 for o in ops(lp) if match.match(o)))
    hi = lambda lp: lp["own"][1]
    words = seg_bits // 32
    segments = -(-launch // seg_bits)
    limit = seg_bits // group
    kept = 1.0
    for q in primes:
        kept *= 1 - 1 / q
    parts = {}

    def add(name, times, c):
        parts[name] = tuple(parts.get(name, (0, 0, 0))[j] + times * c[j] for j in range(3))

    shared = [q for q in primes if q < limit]
    for q in primes:
        if q < limit:
            add("prime set-up", 1, hi(first_hits))
            add("crossing", seg_bits / q / per(run_cross, LOCAL_AND), hi(run_cross))
        else:
            add("prime set-up", 1, hi(large))
            add("crossing", seg_bits / q / per(large_cross, LOCAL_AND), hi(large_cross))
    for b in range(0, max(len(shared), 1), batch):
        m = min(batch, len(shared) - b)
        add("prime set-up", group, hi(batch_lp))
        add("prime set-up", group + m, hi(run))
        if search:
            add("prime set-up", group * (max(m, 1).bit_length()), hi(search))
        if row_scan:
            add("prime set-up", m / per(row_scan, LOCAL_STORE), hi(row_scan))
    # the group's set-up: outside every loop, and the search for the shared primes
    in_loop = set().union(*(lp["blocks"] for lp in tree))
    outside = tuple(sum(cost[v][j] for v in range(len(bl)) if v not in in_loop) for j in range(3))
    add("group set-up", group, outside)
    top_search = next((lp for lp in tree if lp is not seg and not has(lp, LOCAL_STORE)), None)
    if top_search:
        add("group set-up", group * len(primes).bit_length(), hi(top_search))
    add("segment", group, hi(seg))
    add("initialise", words / per(init, LOCAL_STORE), hi(init))
    add("count", words / per(count, POPCOUNT), hi(count))
    add("extract", words / per(extract, LOCAL_LOAD), hi(extract))
    add("extract", words * 32 * kept, tuple(max(hi(il)[j] for il in extract["inner"]) for j in range(3)))
    if scan:
        add("scan", group / per(scan, LOCAL_LOAD), hi(scan))
    parts = {k: tuple(segments * x for x in v) for k, v in parts.items()}
    start_ins = [it for it in start_items if it[0] == "ins"]
    sc = tuple(sum(c(it[1]) for it in start_ins) for c in COSTS[fmt])
    parts["start"] = tuple(len(primes) * x for x in sc)
    survivors = launch * kept
    total = tuple(sum(v[j] for v in parts.values()) / survivors for j in range(3))
    return total, kept, {k: tuple(x / survivors for x in v) for k, v in parts.items()}


def main():
    if sys.argv[1] == "sieve":
        # gpu_loops.py sieve FMT FILE PRIMES SEG_BITS GROUP LAUNCH
        fmt, path = sys.argv[2:4]
        n, seg_bits, group, launch = (int(a) for a in sys.argv[4:8])
        text = open(path).read()
        primes = primes_from(13, n)
        items = lambda k: parse(fmt, kernel_lines(fmt, text, k))
        total, kept, parts = sieve_cost(fmt, items("korvix_gs_sieve"), items("korvix_gs_start"), primes, seg_bits,
                                        group, launch)
        detail = " ".join(f"{k.replace(' ', '_')}={v[2 if fmt == 'amdgcn' else 0]:.2f}" for k, v in parts.items())
        print(f"sieve primes={n} seg_bits={seg_bits} group={group} launch={launch} kept={kept:.4f} "
              f"total={total[0]:.2f} weighted_total={total[1]:.2f} valu_total={total[2]:.2f} {detail}")
        return
    if sys.argv[1] == "candidate":
        # gpu_loops.py candidate FMT FILE KERNEL EXP FAMILY FBITS
        fmt, path, kernel, exp, family, fbits = sys.argv[2:8]
        text = open(path).read()
        steps, doublings, trips = plan(int(exp), family, int(fbits))
        r = candidate(fmt, parse(fmt, kernel_lines(fmt, text, kernel)), family, steps, doublings, trips)
        if r is None:
            print(f"candidate {family} none")
            return
        fig = lambda name: " ".join(f"{p}{name}={r[name][j]}" for j, p in enumerate(("", "weighted_", "valu_")))
        print(f"candidate {family} exp={exp} fbits={fbits} steps={steps} doublings={doublings} trips={trips} "
              f"{fig('total')} {fig('loop')} {fig('setup')} {fig('shift')}")
        return
    fmt, path, kernel = sys.argv[1:4]
    text = open(path).read()
    results, fp64 = analyse(fmt, parse(fmt, kernel_lines(fmt, text, kernel)))
    for kind, static, (lo, hi, wlo, whi, vlo, vhi), muls in results:
        print(f"loop {kind} static={static} min={lo} max={hi} weighted_min={wlo} weighted_max={whi} "
              f"valu_min={vlo} valu_max={vhi} mul={muls}")
    print(f"fp64 {fp64}")


if __name__ == "__main__":
    main()
