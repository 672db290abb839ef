#!/usr/bin/env python3
"""Reads a file of JSON lines with Python's own parser and prints every
object's members flattened, one "path<TAB>value" line per member in the
order of the line (nested objects as "outer.inner", values re-encoded as
compact JSON), and "--" after each object. Exits 1, with the reason on
standard error, for anything that is not one JSON object per line."""
import json
import sys


def no_duplicates(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError("duplicate member in " + repr(names))
    return dict(pairs)


def flatten(obj, prefix, out):
    for name, value in obj.items():
        path = prefix + name
        if isinstance(value, dict):
            flatten(value, path + ".", out)
        else:
            out.append(path + "\t" + json.dumps(value, ensure_ascii=False, separators=(",", ":")))


def main():
    data = open(sys.argv[1], "rb").read()
    if data and not data.endswith(b"\n"):
        sys.exit("last line has no line end")
    out = []
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            obj = json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)
        except (UnicodeDecodeError, ValueError) as e:
            sys.exit("line %d: %s: %r" % (number, e, raw))
        if not isinstance(obj, dict):
            sys.exit("line %d is not an object" % number)
        flatten(obj, "", out)
        out.append("--")
    sys.stdout.buffer.write(("\n".join(out) + "\n" if out else "").encode("utf-8"))


main()
