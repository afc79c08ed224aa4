#!/usr/bin/env python3
"""The case of bench_dispersion as Surfer 6 binary grids in the current
directory, for a whole run with -d: a geographical level of 1500 x 1500 nodes
at 0.01 degrees from 140 E, 30 N, 4000 m of ocean over the western 70 %
rising linearly to 100 m at 90 % of the width, then land up to 200 m in the
east (b.grd, elevations), the surface 0.5 cos(2 pi i / 375) cos(2 pi j / 375)
m on the wet nodes (s.grd).

    python3 bench/dispersion_split_case.py [n]     (n = 1500 by default)
"""
import array, math, struct, sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else 1500
inc, x0, y0 = 0.01, 140.0, 30.0
def dsbb(path, f):
    zmin, zmax = 1e300, -1e300
    with open(path, 'wb') as o:
        o.write(b'DSBB' + struct.pack('<hh', n, n) +
                struct.pack('<6d', x0, x0 + (n - 1) * inc, y0, y0 + (n - 1) * inc, 0, 0))
        for j in range(n):
            row = array.array('f', (f(i, j) for i in range(n)))
            zmin = min(zmin, min(row)); zmax = max(zmax, max(row))
            o.write(row.tobytes())
    with open(path, 'r+b') as o:
        o.seek(40); o.write(struct.pack('<2d', zmin, zmax))
def depth(i):
    x = i / (n - 1)
    if x > 0.9: return 100 - (x - 0.9) / 0.1 * 300
    if x > 0.7: return 4000 - (x - 0.7) / 0.2 * 3900
    return 4000.0
depths = [depth(i) for i in range(n)]
dsbb('b.grd', lambda i, j: -depths[i])
def eta(i, j):
    e = 0.5 * math.cos(2 * math.pi * i / 375.0) * math.cos(2 * math.pi * j / 375.0)
    return e if depths[i] + e > 0 else 0.0
dsbb('s.grd', eta)
