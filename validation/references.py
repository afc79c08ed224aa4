"""Readers of the published benchmark data (analytical solution and
laboratory records). Most files have DOS line endings and ragged columns."""

import glob
import os

import numpy as np


def _lines(path):
    with open(path, encoding="latin-1") as f:
        return [ln.rstrip("\r\n").replace("\r", "") for ln in f]


def _numbers(fields):
    out = []
    for v in fields:
        try:
            out.append(float(v))
        except ValueError:
            return None
    return out


def bp01_profiles(root):
    """x/d and the columns eta/d at t/tau = 35 ... 70 (NaN = dry)."""
    path = os.path.join(root, "bp01_simple_beach_analytic", "canonical_profiles.txt")
    lines = _lines(path)
    times = [float(tok.split("=")[1]) for tok in lines[4].split() if tok.startswith("t/tau=")]
    rows = [r for r in (_numbers(ln.split()) for ln in lines[5:] if ln.strip()) if r]
    data = np.array(rows)
    return data[:, 0], times, data[:, 1:1 + len(times)]


def bp01_series(root):
    """Two (t/tau, eta/d) series: at x/d = 0.25 and at x/d = 9.95."""
    path = os.path.join(root, "bp01_simple_beach_analytic", "canonical_ts.txt")
    a, b = [], []
    for ln in _lines(path)[4:]:
        f = ln.split("\t")
        first = _numbers(f[:2]) if len(f) >= 2 and f[0].strip() and f[1].strip() else None
        if first:
            a.append(first)
        second = _numbers(f[2:4]) if len(f) >= 4 and f[2].strip() and f[3].strip() else None
        if second:
            b.append(second)
    return np.array(a), np.array(b)


def bp04_profiles(root, case):
    """{t/tau: array (x/d, eta/d)} of one laboratory case ('Case0_0185' or 'Case0_3')."""
    out = {}
    for path in glob.glob(os.path.join(root, "bp04_simple_beach_lab", "profs", case + ".t=*")):
        t = float(path.rsplit("=", 1)[1])
        rows = [r for r in (_numbers(ln.split()) for ln in _lines(path) if ln.strip()) if r]
        out[t] = np.array(rows)[:, :2]
    return dict(sorted(out.items()))


def bp04_runup(root):
    """Laboratory (H/d, R/d, d in cm) rows."""
    rows = []
    for ln in _lines(os.path.join(root, "bp04_simple_beach_lab", "Lab_runup.txt")):
        if ln.startswith("#") or not ln.strip():
            continue
        r = _numbers(ln.split())
        if r and len(r) >= 2:
            rows.append(r[:3])
    return np.array(rows)


def bp06_series(root, case):
    """Lab time (s) and the surface (m) at g1 g2 g3 g4 g6 g9 g16 g22."""
    name = {"A": "ts2a.txt", "B": "ts2b.txt", "C": "ts2cnew1.txt"}[case]
    rows = []
    for ln in _lines(os.path.join(root, "bp06_conical_island", name)):
        r = _numbers(ln.split()) if ln.strip() else None
        if r and len(r) == 9:
            rows.append(r)
    data = np.array(rows)
    return data[:, 0], data[:, 1:]


def bp06_paddle(root, case):
    """Lab time (s) and the wavemaker's paddle displacement (m) of one case."""
    col = {"A": 0, "B": 1, "C": 2}[case]
    rows = []
    for ln in _lines(os.path.join(root, "bp06_conical_island", "fdbk2abc.txt")):
        r = _numbers(ln.split()) if ln.strip() else None
        if r and len(r) == 4:
            rows.append(r)
    data = np.array(rows)
    return data[:, 0], data[:, 1 + col] / 100.0


def bp06_runup(root, case):
    """Angle (degrees; 0 = -y side, 90 = lee, 180 = +y side, 270 = front) and
    the maximum vertical runup (m)."""
    name = {"A": "run2a.txt", "B": "run2b.txt", "C": "run2c.txt"}[case]
    rows = []
    for ln in _lines(os.path.join(root, "bp06_conical_island", name)):
        r = _numbers(ln.split()) if ln.strip() else None
        if r and len(r) == 4:
            rows.append(r)
    data = np.array(rows)
    return data[:, 1], data[:, 2] / 100.0
