"""A small PTX interpreter: runs one .entry of a PTX file for one thread.

It knows the integer instructions that clang emits for simple kernels and the
carry-chain instructions of the korvix kernels, and nothing else: anything it
does not know (an opcode, a modifier, a float type, local memory, a call)
raises PtxError when the function is parsed, so a test never passes on an
instruction that was skipped or guessed.

Carry flag: one CC.CF per thread, as in PTX. An addition chain and a
subtraction chain use it with opposite meanings in hardware (borrow versus
carry), so reading a flag written by the other kind is an error, as is
reading it before any instruction of the current inline asm block wrote it:
the compiler gives no guarantee that the flag survives from one asm
statement to the next, and a chain that relied on it would be wrong.
"""

import re

__all__ = ["PtxError", "Memory", "parse_entry", "run"]


class PtxError(Exception):
    pass


MASK = {8: 0xFF, 16: 0xFFFF, 32: 0xFFFFFFFF, 64: 0xFFFFFFFFFFFFFFFF}
INT_TYPES = {
    "u8": (8, False), "u16": (16, False), "u32": (32, False), "u64": (64, False),
    "s8": (8, True), "s16": (16, True), "s32": (32, True), "s64": (64, True),
    "b8": (8, False), "b16": (16, False), "b32": (32, False), "b64": (64, False),
}
SPECIALS = ("%tid.", "%ntid.", "%ctaid.", "%nctaid.")
ASM_BEGIN = "// begin inline asm"
ASM_END = "// end inline asm"


def signed(v, bits):
    v &= MASK[bits]
    return v - (1 << bits) if v >> (bits - 1) else v


class Instr:
    __slots__ = ("op", "mods", "args", "pred", "neg", "text", "width", "sig")

    def __init__(self, op, mods, args, pred, neg, text):
        self.op, self.mods, self.args, self.pred, self.neg, self.text = op, mods, args, pred, neg, text
        self.width, self.sig = 0, False


class Function:
    def __init__(self, name, params, body, labels):
        self.name, self.params, self.body, self.labels = name, params, body, labels


def _type_of(ins, mods):
    types = [m for m in mods if m in INT_TYPES]
    if len(types) != 1 or mods[-1] != types[0]:
        raise PtxError("unsupported type in: " + ins)
    return INT_TYPES[types[0]]


# opcode -> the modifiers it may carry besides its type
KNOWN = {
    "ld": {"param", "global"},
    "st": {"global"},
    "mov": set(),
    "cvt": set(),
    "cvta": {"to", "global"},
    "add": {"cc"},
    "addc": {"cc"},
    "sub": {"cc"},
    "subc": {"cc"},
    "mul": {"lo", "hi", "wide"},
    "mad": {"lo", "hi", "wide", "cc"},
    "madc": {"lo", "hi", "cc"},
    "rem": set(),
    "bfe": set(),
    "neg": set(),
    "slct": set(),
    "shl": set(),
    "shr": set(),
    "shf": {"l", "r", "wrap", "clamp"},
    "and": set(),
    "or": set(),
    "xor": set(),
    "not": set(),
    "setp": {"eq", "ne", "lt", "le", "gt", "ge", "lo", "ls", "hi", "hs"},
    "selp": set(),
    "bra": {"uni"},
    "ret": set(),
    "cf_reset": set(),
}


def _parse_instr(text):
    m = re.match(r"^(@(!?)(%p\d+)\s+)?([a-z][\w.]*)\s*(.*)$", text)
    if not m:
        raise PtxError("cannot parse: " + text)
    neg, pred, opcode, rest = m.group(2) == "!", m.group(3), m.group(4), m.group(5)
    parts = opcode.split(".")
    op, mods = parts[0], parts[1:]
    if op not in KNOWN:
        raise PtxError("unknown instruction: " + text)
    vec = re.match(r"^\{\s*(%\w+)\s*,\s*(%\w+)\s*\}\s*,\s*(\S+)$|^(%\w+)\s*,\s*\{\s*(\S+)\s*,\s*(\S+)\s*\}$",
                   rest.strip())
    if op == "mov" and vec:
        # mov.b64 {lo, hi}, d splits a 64-bit value into its 32-bit halves;
        # mov.b64 d, {lo, hi} joins them
        if mods != ["b64"]:
            raise PtxError("vector moves take b64: " + text)
        if vec.group(1):
            ins = Instr("mov_split", mods, [vec.group(1), vec.group(2), vec.group(3)], pred, neg, text)
        else:
            ins = Instr("mov_join", mods, [vec.group(4), vec.group(5), vec.group(6)], pred, neg, text)
        ins.width = 64
        return ins
    if "{" in rest:
        raise PtxError("unsupported vector operand in: " + text)
    args = [a.strip() for a in rest.split(",")] if rest.strip() else []
    ins = Instr(op, mods, args, pred, neg, text)
    if op in ("bra", "ret"):
        if any(x not in KNOWN[op] for x in mods):
            raise PtxError("unknown modifier in: " + text)
        return ins
    if op == "cvt":
        if len(mods) != 2 or mods[0] not in INT_TYPES or mods[1] not in INT_TYPES:
            raise PtxError("unsupported conversion: " + text)
        ins.width, ins.sig = INT_TYPES[mods[0]]
        return ins
    if op == "slct":
        # slct.dtype.s32 d, a, b, c: a when c >= 0, else b
        if len(mods) != 2 or mods[0] not in INT_TYPES or mods[1] != "s32":
            raise PtxError("unsupported select: " + text)
        ins.width, ins.sig = INT_TYPES[mods[0]]
        return ins
    if op == "setp" and (len(mods) != 2 or mods[0] not in KNOWN["setp"]):
        raise PtxError("unsupported comparison: " + text)
    if op in ("and", "or", "xor", "not") and mods == ["pred"]:
        ins.width = 1
        return ins
    if op == "cvta" and mods[:2] != ["to", "global"]:
        raise PtxError("unsupported address conversion: " + text)
    ins.width, ins.sig = _type_of(text, mods)
    if any(x not in KNOWN[op] for x in mods[:-1]):
        raise PtxError("unknown modifier in: " + text)
    if op == "shf" and (ins.width != 32 or len(mods) != 3 or mods[0] not in ("l", "r") or mods[1] not in ("wrap", "clamp")):
        raise PtxError("shf needs a direction, a mode and b32: " + text)
    if op in ("mul", "mad", "madc") and sum(x in ("lo", "hi", "wide") for x in mods) != 1:
        raise PtxError("mul/mad needs one of lo, hi, wide: " + text)
    return ins


def parse_entry(ptx, name):
    """Parses `.entry name(...) { ... }` of a PTX text."""
    m = re.search(r"^\.(?:visible\s+)?entry\s+" + re.escape(name) + r"\s*\(([^)]*)\)\s*(?://[^\n]*)?\s*\{", ptx, re.S | re.M)
    if not m:
        raise PtxError("no entry " + name)
    params = [p.split()[-1] for p in m.group(1).split(",") if p.strip()]
    depth, i = 1, m.end()
    while depth:
        if i >= len(ptx):
            raise PtxError("unterminated function " + name)
        depth += {"{": 1, "}": -1}.get(ptx[i], 0)
        i += 1
    body, labels = [], {}
    for raw in ptx[m.end():i - 1].splitlines():
        line = raw.strip()
        if line.startswith((ASM_BEGIN, ASM_END)):
            body.append(Instr("cf_reset", [], [], None, False, line))
            continue
        line = line.split("//", 1)[0].strip()
        if not line:
            continue
        if re.match(r"^\w+:$", line):
            labels[line[:-1]] = len(body)
            continue
        if line.startswith(".reg"):
            continue
        if line.startswith(".") or line in ("{", "}"):
            raise PtxError("unsupported directive: " + line)
        for stmt in line.split(";"):
            stmt = stmt.strip()
            if stmt:
                body.append(_parse_instr(stmt))
    for ins in body:
        if ins.op == "bra" and ins.args[0] not in labels:
            raise PtxError("branch to unknown label: " + ins.text)
    return Function(name, params, body, labels)


class Memory:
    """Global memory: buffers at fixed addresses, bounds-checked."""

    def __init__(self):
        self.buffers = []  # (base, bytearray)
        self.next = 0x10000

    def alloc(self, data):
        base = self.next
        self.buffers.append((base, bytearray(data)))
        self.next += (len(data) + 0xFFFF) & ~0xFFF
        return base

    def _find(self, addr, size):
        if addr % size:
            raise PtxError("misaligned access at %#x" % addr)
        for base, buf in self.buffers:
            if base <= addr and addr + size <= base + len(buf):
                return buf, addr - base
        raise PtxError("access outside every buffer at %#x" % addr)

    def load(self, addr, size):
        buf, off = self._find(addr, size)
        return int.from_bytes(buf[off:off + size], "little")

    def store(self, addr, size, value):
        buf, off = self._find(addr, size)
        buf[off:off + size] = (value & MASK[size * 8]).to_bytes(size, "little")

    def buffer(self, base):
        for b, buf in self.buffers:
            if b == base:
                return buf
        raise KeyError(base)


class _Thread:
    def __init__(self, fn, params, mem, tid, ntid, ctaid, nctaid):
        self.fn, self.mem = fn, mem
        self.regs = {}
        self.params = dict(zip(fn.params, params))
        if len(params) != len(fn.params):
            raise PtxError("%s takes %d parameters" % (fn.name, len(fn.params)))
        self.special = {"%tid.x": tid, "%ntid.x": ntid, "%ctaid.x": ctaid, "%nctaid.x": nctaid}
        for d in "yz":
            self.special.update({"%tid." + d: 0, "%ntid." + d: 1, "%ctaid." + d: 0, "%nctaid." + d: 1})
        self.cf = None  # (value, "add" | "sub") or None when not valid

    def val(self, a, ins):
        if a.startswith("%"):
            if a in self.special:
                return self.special[a]
            if a.startswith(SPECIALS):
                raise PtxError("unknown special register in: " + ins.text)
            if a not in self.regs:
                raise PtxError("read of unset register %s in: %s" % (a, ins.text))
            return self.regs[a]
        if re.match(r"^-?(0[xX][0-9a-fA-F]+|\d+)[uU]?$", a):
            return int(a.rstrip("uU"), 0)
        raise PtxError("unsupported operand %s in: %s" % (a, ins.text))

    def addr(self, a, ins):
        m = re.match(r"^\[([%\w.]+)(?:\s*\+\s*(-?\d+))?\]$", a)
        if not m:
            raise PtxError("unsupported address in: " + ins.text)
        return m.group(1), int(m.group(2) or 0)

    def carry_in(self, kind, ins):
        if self.cf is None:
            raise PtxError("carry flag read before this asm block set it: " + ins.text)
        if self.cf[1] != kind:
            raise PtxError("carry flag of the other chain kind read by: " + ins.text)
        return self.cf[0]

    def set(self, d, v, bits):
        if not d.startswith("%") or d.startswith(SPECIALS):
            raise PtxError("bad destination " + d)
        self.regs[d] = v & MASK[bits] if bits > 1 else v & 1

    def step(self, ins):
        op, w = ins.op, ins.width
        a = ins.args
        if op == "cf_reset":
            self.cf = None
        elif op == "ld":
            name, off = self.addr(a[1], ins)
            if ins.mods[0] == "param":
                if name not in self.params or off:
                    raise PtxError("unknown parameter in: " + ins.text)
                self.set(a[0], self.params[name], w)
            else:
                v = self.mem.load(self.val(name, ins) + off, w // 8)
                self.set(a[0], signed(v, w) if ins.sig else v, max(w, 32))
        elif op == "st":
            name, off = self.addr(a[0], ins)
            self.mem.store(self.val(name, ins) + off, w // 8, self.val(a[1], ins))
        elif op == "mov_split":
            v = self.val(a[2], ins) & MASK[64]
            self.set(a[0], v, 32)
            self.set(a[1], v >> 32, 32)
        elif op == "mov_join":
            self.set(a[0], (self.val(a[1], ins) & MASK[32]) | (self.val(a[2], ins) & MASK[32]) << 32, 64)
        elif op in ("mov", "cvta"):
            self.set(a[0], self.val(a[1], ins), w)
        elif op == "cvt":
            sw, ss = INT_TYPES[ins.mods[1]]
            v = self.val(a[1], ins) & MASK[sw]
            self.set(a[0], signed(v, sw) if ss else v, w)
        elif op in ("add", "addc", "sub", "subc"):
            x, y = self.val(a[1], ins) & MASK[w], self.val(a[2], ins) & MASK[w]
            kind = "add" if op.startswith("add") else "sub"
            c = self.carry_in(kind, ins) if op.endswith("c") else 0
            r = x + y + c if kind == "add" else x - y - c
            if "cc" in ins.mods:
                self.cf = ((r >> w) & 1 if kind == "add" else int(r < 0), kind)
            self.set(a[0], r, w)
        elif op in ("mul", "mad", "madc"):
            x, y = self.val(a[1], ins), self.val(a[2], ins)
            x, y = (signed(x, w), signed(y, w)) if ins.sig else (x & MASK[w], y & MASK[w])
            p = x * y
            if "wide" in ins.mods:
                p, rw = p & MASK[2 * w], 2 * w
            elif "hi" in ins.mods:
                p, rw = (p >> w) & MASK[w], w
            else:
                p, rw = p & MASK[w], w
            if op != "mul":
                p += self.val(a[3], ins) & MASK[rw]
                if op == "madc":
                    p += self.carry_in("add", ins)
                if "cc" in ins.mods:
                    self.cf = ((p >> rw) & 1, "add")
            self.set(a[0], p, rw)
        elif op in ("shl", "shr"):
            x, n = self.val(a[1], ins) & MASK[w], self.val(a[2], ins) & 0xFFFFFFFF
            if op == "shl":
                r = x << n if n < w else 0
            elif ins.sig:
                r = signed(x, w) >> min(n, w - 1)
            else:
                r = x >> n if n < w else 0
            self.set(a[0], r, w)
        elif op == "shf":
            # the funnel shift of the 64-bit value b:a, keeping the high word
            # (left) or the low word (right)
            lo, hi = self.val(a[1], ins) & MASK[32], self.val(a[2], ins) & MASK[32]
            n = self.val(a[3], ins) & MASK[32]
            n = n & 31 if ins.mods[1] == "wrap" else min(n, 32)
            v = (hi << 32) | lo
            self.set(a[0], (v << n) >> 32 if ins.mods[0] == "l" else v >> n, 32)
        elif op in ("and", "or", "xor"):
            x, y = self.val(a[1], ins), self.val(a[2], ins)
            r = x & y if op == "and" else x | y if op == "or" else x ^ y
            self.set(a[0], r, w)
        elif op == "neg":
            self.set(a[0], -self.val(a[1], ins), w)
        elif op == "not":
            self.set(a[0], ~self.val(a[1], ins), w)
        elif op == "setp":
            x, y = self.val(a[1], ins) & MASK[w], self.val(a[2], ins) & MASK[w]
            if ins.sig:
                x, y = signed(x, w), signed(y, w)
            cmp = ins.mods[0]
            r = {"eq": x == y, "ne": x != y, "lt": x < y, "lo": x < y, "le": x <= y, "ls": x <= y,
                 "gt": x > y, "hi": x > y, "ge": x >= y, "hs": x >= y}[cmp]
            self.set(a[0], int(r), 1)
        elif op == "slct":
            c = signed(self.val(a[3], ins), 32)
            self.set(a[0], self.val(a[1], ins) if c >= 0 else self.val(a[2], ins), w)
        elif op == "bfe":
            # the len bits of a from bit pos up (zero past the top: unsigned only)
            if ins.sig:
                raise PtxError("signed bit field extract unsupported: " + ins.text)
            x = self.val(a[1], ins) & MASK[w]
            pos, n = self.val(a[2], ins) & 0xFF, self.val(a[3], ins) & 0xFF
            self.set(a[0], (x >> pos) & ((1 << n) - 1) if pos < w else 0, w)
        elif op == "rem":
            if ins.sig:
                raise PtxError("signed remainder unsupported: " + ins.text)
            x, y = self.val(a[1], ins) & MASK[w], self.val(a[2], ins) & MASK[w]
            if y == 0:
                raise PtxError("remainder by zero: " + ins.text)
            self.set(a[0], x % y, w)
        elif op == "selp":
            self.set(a[0], self.val(a[1], ins) if self.val(a[3], ins) else self.val(a[2], ins), w)
        else:
            raise PtxError("no semantics for: " + ins.text)


def run(fn, params, mem, tid=0, ntid=1, ctaid=0, nctaid=1, max_steps=1_000_000):
    """Runs fn for one thread; params in the order of the entry's parameters."""
    t = _Thread(fn, params, mem, tid, ntid, ctaid, nctaid)
    pc, steps, body = 0, 0, fn.body
    while True:
        if pc >= len(body):
            raise PtxError("ran off the end of " + fn.name)
        ins = body[pc]
        steps += 1
        if steps > max_steps:
            raise PtxError("step limit reached in " + fn.name)
        pc += 1
        if ins.pred is not None:
            p = t.val(ins.pred, ins)
            if bool(p) == ins.neg:
                continue
        if ins.op == "ret":
            return
        if ins.op == "bra":
            pc = fn.labels[ins.args[0]]
            continue
        t.step(ins)
