"""Input and output files of pelago for the validation runs.

Surfer 6 grids ("DSBB": a 56-byte header -- the tag, int16 nx and ny, then
doubles x_min, x_max, y_min, y_max, z_min, z_max -- and float32 rows from the
south to the north), gauge location files, boundary-condition files, the
maregraph table, and a runner that times one pelago process.
"""

import os
import struct
import subprocess
import time

import numpy as np

G = 9.806199203  # gravity used by the solver, m/s^2


def write_dsbb(path, z, x_min, x_max, y_min, y_max):
    """Writes z (ny rows, south first; nx columns, west first) as a DSBB grid."""
    z = np.asarray(z, dtype=np.float32)
    ny, nx = z.shape
    if nx > 32767 or ny > 32767:
        raise ValueError("a Surfer 6 grid holds at most 32767 columns and rows")
    finite = z[np.isfinite(z)]
    header = struct.pack("<4shh6d", b"DSBB", nx, ny, x_min, x_max, y_min, y_max,
                         float(finite.min()), float(finite.max()))
    with open(path, "wb") as f:
        f.write(header)
        f.write(np.ascontiguousarray(z).astype("<f4").tobytes())


def read_dsbb(path):
    """Returns (z, x, y): values (ny, nx) and the node coordinates of a DSBB grid."""
    with open(path, "rb") as f:
        raw = f.read()
    tag, nx, ny, x0, x1, y0, y1, _, _ = struct.unpack("<4shh6d", raw[:56])
    if tag != b"DSBB":
        raise ValueError(f"{path}: not a Surfer 6 binary grid")
    z = np.frombuffer(raw[56:56 + 4 * nx * ny], dtype="<f4").reshape(ny, nx).astype(float)
    return z, np.linspace(x0, x1, nx), np.linspace(y0, y1, ny)


def write_gauges(path, points):
    """points: (x, y, name) triples, one gauge a line."""
    with open(path, "w") as f:
        f.write("# x y name\n")
        for x, y, name in points:
            f.write(f"{x:.6f} {y:.6f} {name}\n")


def write_bc_file(path, side, points, times, values):
    """A water-level series on one edge: side is 'W', 'E', 'S' or 'N'; points
    the (x, y) pairs along the edge; values (len(times), len(points)) in m."""
    values = np.asarray(values, dtype=float).reshape(len(times), len(points))
    with open(path, "w") as f:
        f.write(f"# B:{side}\n")
        f.write(" ".join(f"{x:.6f} {y:.6f}" for x, y in points) + "\n")
        for t, row in zip(times, values):
            f.write(f"{t:.6f} " + " ".join(f"{v:.8f}" for v in row) + "\n")


def read_maregraphs(path):
    """Reads the maregraph text table: returns (names, x, y, times, eta) with
    eta shaped (samples, gauges). The times are those the table prints."""
    names = xs = ys = None
    rows = []
    with open(path) as f:
        header = [f.readline() for _ in range(7)]
        names = header[0].split()[1:]
        xs = np.array([float(v) for v in header[1].split()[1:]])
        ys = np.array([float(v) for v in header[2].split()[1:]])
        data = np.loadtxt(f, ndmin=2)
    if data.size == 0:
        raise ValueError(f"{path}: no samples")
    rows = data
    return names, xs, ys, rows[:, 0], rows[:, 1:]


class run_failed(Exception):
    pass


def run_pelago(pelago, args, cwd, log_name="pelago.log"):
    """Runs pelago with args in cwd; returns the wall time in seconds. Its
    standard error goes to cwd/log_name. A non-zero exit raises run_failed."""
    t0 = time.monotonic()
    with open(os.path.join(cwd, log_name), "w") as log:
        proc = subprocess.run([pelago] + list(args), cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=log)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        with open(os.path.join(cwd, log_name)) as log:
            tail = log.read()[-2000:]
        raise run_failed(f"pelago {' '.join(args)} exited with {proc.returncode}:\n{tail}")
    return wall
