#!/usr/bin/env python3
"""The benchmark case of a decomposed run, as Surfer 6 binary grids in the
current directory: level 0 of 4000 x 4000 nodes 1000 m apart, 4000 m deep
(p.grd), a hump of 1 m at its centre (s.grd), and a child of ratio 3 over
parent cells 1801 .. 2200 in both directions, 1200 x 1200 nodes (c.grd).

    python3 bench/decomposed_case.py     (about 7 s, 134 MB of grids)
"""
import struct, math, array
def dsbb(path, nx, ny, x0, x1, y0, y1, f):
    zmin, zmax = 1e300, -1e300
    with open(path, 'wb') as o:
        o.write(b'DSBB' + struct.pack('<hh', nx, ny) + struct.pack('<6d', x0, x1, y0, y1, 0, 0))
        for r in range(ny):
            row = array.array('f', (f(c, r) for c in range(nx)))
            zmin = min(zmin, min(row)); zmax = max(zmax, max(row))
            o.write(row.tobytes())
    with open(path, 'r+b') as o:
        o.seek(40); o.write(struct.pack('<2d', zmin, zmax))
N, dx = 4000, 1000.0
dsbb('p.grd', N, N, 0, (N-1)*dx, 0, (N-1)*dx, lambda c, r: -4000.0)
cx = 2000
dsbb('s.grd', N, N, 0, (N-1)*dx, 0, (N-1)*dx, lambda c, r: (math.exp(-((c-cx)**2 + (r-cx)**2)/400.0) if abs(c-cx) < 60 and abs(r-cx) < 60 else 0.0))
ratio, ll, cells = 3, 1800, 400
inc = dx / ratio
x0 = ll*dx + dx/2 + inc/2
n = cells*ratio
dsbb('c.grd', n, n, x0, x0 + (n-1)*inc, x0, x0 + (n-1)*inc, lambda c, r: -4000.0)
