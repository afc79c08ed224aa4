#!/usr/bin/python3
"""Include graph of src/ between subsystems, and the check of its direction.

    scripts/include-graph.py [--files] [src-dir]

Prints, for every subsystem (a folder directly under src/; anything in a
sub-folder belongs to its top folder, so src/solver/kernels/mass.h is solver),
the subsystems it includes and how many include lines do so, then the include
graph between the files of src/driver, then every include against the allowed
direction. Exits with status 1 when there is one, 0 otherwise.

Includes run one way, from the top of this list to the bottom:
    main -> driver -> output, source, greens -> io -> solver
A subsystem may include anything below it. Besides:
  - greens, the companion command of the Green's-function files, may include
    output, which writes them;
  - io may include of solver only its plain types: state.h (the state of the
    levels) and intp_lin.h (the 1-D interpolation that the boundary-condition
    series shares with the nesting);
  - solver includes nothing outside itself.
"""
import os
import re
import sys

RANK = {"main": 5, "driver": 4, "output": 3, "source": 3, "greens": 3, "io": 2, "solver": 1}
SIBLINGS = {("greens", "output")}
IO_MAY_USE_OF_SOLVER = {"state.h", "intp_lin.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def subsystem(rel):
    return rel.split("/", 1)[0]


def allowed(src_sub, dst_sub, dst_rel):
    if src_sub == dst_sub:
        return True
    if src_sub not in RANK or dst_sub not in RANK:
        return False
    if (src_sub, dst_sub) in SIBLINGS:
        return True
    if src_sub == "io" and dst_sub == "solver":
        return os.path.basename(dst_rel) in IO_MAY_USE_OF_SOLVER
    return RANK[src_sub] > RANK[dst_sub]


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.abspath(args[0] if args else os.path.join(here, "..", "src"))
    edges = {}        # (from subsystem, to subsystem) -> include lines
    driver_edges = {}  # driver file -> driver headers it includes
    violations = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            me = subsystem(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for line_no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    # "x/y.h" is found from src/; a bare "y.h" beside the file.
                    target = inc if "/" in inc else os.path.relpath(
                        os.path.join(root, inc), src).replace(os.sep, "/")
                    if not os.path.exists(os.path.join(src, target)):
                        continue  # a header from outside src/
                    other = subsystem(target)
                    edges[(me, other)] = edges.get((me, other), 0) + 1
                    if me == "driver" and other == "driver":
                        stem = os.path.splitext(os.path.basename(rel))[0]
                        dst = os.path.splitext(os.path.basename(target))[0]
                        if stem != dst:
                            driver_edges.setdefault(stem, set()).add(dst)
                    if not allowed(me, other, target):
                        violations.append(f"src/{rel}:{line_no}: {me} -> {other} ({inc})")

    subs = sorted({a for a, _ in edges} | {b for _, b in edges},
                  key=lambda s: (-RANK.get(s, 0), s))
    print("include lines between the subsystems of src/ (from -> to)")
    for a in subs:
        outs = [f"{b} ({edges[(a, b)]})" for b in subs if b != a and (a, b) in edges]
        print(f"  {a:7s} -> {', '.join(outs) if outs else '(nothing outside itself)'}")
    print("files of src/driver and the driver headers they include")
    for a in sorted(driver_edges):
        print(f"  {a} -> {', '.join(sorted(driver_edges[a]))}")
    if violations:
        print(f"{len(violations)} include(s) against the direction "
              "main -> driver -> output, source, greens -> io -> solver:")
        for v in violations:
            print("  " + v)
        return 1
    print("every include runs main -> driver -> output, source, greens -> io -> solver")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
