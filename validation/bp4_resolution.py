#!/usr/bin/env python3
"""BP4 H/d = 0.3 (the breaking solitary wave on the simple beach) at other
grid spacings than the table's 80 nodes per depth, with or without -d.

Each run is the table's case (the problem's start, the laboratory's Manning
n scaled to d = 50 m, Courant number 0.5) with only the spacing changed; it
prints the RMS error of the four laboratory profiles (t/tau = 15, 20, 25, 30)
in % of H and the runup against the laboratory's.

Usage: python3 validation/bp4_resolution.py PELAGO WORKDIR [-d] RES [RES ...]
"""
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import channel as chan  # noqa: E402
import references as refs  # noqa: E402
import validate as V  # noqa: E402


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    pelago, work = os.path.abspath(args[0]), args[1]
    disp = "-d" in args[2:]
    resolutions = [int(a) for a in args[2:] if a != "-d"]
    root = next(p for p in (os.path.join(HERE, "..", "..", "shared", "benchmarks"), "/work/shared/benchmarks")
                if os.path.isdir(p))
    table = [c for c in V.bp04_cases() if c.name == "bp04_b"][0]
    lab = refs.bp04_runup(root)
    r_lab, _ = V.lab_runup_reference(lab, table.H)
    profiles = refs.bp04_profiles(root, "Case0_3")
    for res in resolutions:
        c = chan.channel(f"bp04_b_res{res}", d=table.d, H=table.H, res=res, x_west=-15, x_east=60, t_end=60,
                         manning=table.manning, profile=(-14, 21))
        if disp:
            c.extra = ["-d"]
        t0 = time.time()
        c.run(pelago, os.path.join(work, f"res{res}{'_d' if disp else ''}"))
        errs = []
        for t, a in sorted(profiles.items()):
            p = c.profile_at(t, a[:, 0])
            errs.append(f"{100 * np.sqrt(np.mean((p - a[:, 1]) ** 2)) / c.H:.1f}")
        r = c.runup(V.RUNUP_EPS)
        print(f"{res} nodes per d{' -d' if disp else ''}: profiles {' / '.join(errs)} % of H, "
              f"runup {100 * (r - r_lab) / r_lab:+.1f} %, {time.time() - t0:.0f} s", flush=True)


if __name__ == "__main__":
    main()
