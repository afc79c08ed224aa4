"""Solitary wave on a conical island (BP6, laboratory).

The basin and island of the experiment, Froude-scaled by a factor lam (all
lengths times lam, times and velocities times sqrt(lam)), so that pelago's
fixed depth thresholds -- above all the 0.1 m water thickness that marks a
land node of the inundated-beach mask -- are small against the runup; the
results are scaled back to laboratory units. Lab coordinates: x along the
basin (waves travel towards +x), y across it, the still-water depth d.

The wave enters through a water-level series forced on the west edge (a
boundary-condition file): the solitary-wave elevation H sech^2(K (c t - x_s))
with the measured height H, K = sqrt(3H/(4d^3)), c = sqrt(g (d + H)). The
other three edges are walled by pelago itself; the domain is longer than the
basin towards the east so that the reflection off that wall reaches the
island only after the runup is over. After the series ends the west edge is
an open boundary.
"""

import math
import os

import numpy as np

import pelago_io as pio

LAB_D = 0.32                     # still-water depth, m
CONE = (12.96, 13.80)            # island centre, m
R_TOE, R_TOP, H_CONE = 3.6, 1.1, 0.625
BASIN_Y = 28.2

GAUGES = {  # lab positions (m); gauges 1-4 depend on the case
    "g6": (9.36, 13.80), "g9": (10.36, 13.80), "g16": (12.96, 11.22), "g22": (15.56, 13.80),
}
FRONT_X = {"A": 5.76, "B": 6.82, "C": 7.56}
INCIDENT_Y = {"g1": 16.05, "g2": 14.55, "g3": 13.05, "g4": 11.55}
ORDER = ["g1", "g2", "g3", "g4", "g6", "g9", "g16", "g22"]


def cone_elevation(x, y):
    """Lab bed elevation (m, positive up, still water at 0)."""
    r = np.hypot(x - CONE[0], y - CONE[1])
    hill = np.clip((R_TOE - r) / 4.0, 0.0, H_CONE)
    return hill - LAB_D


class island:
    """One case (A, B or C) of the conical island.

    H: measured wave height over d; dx: lab grid spacing (m); x_east: lab x of
    the east edge; t_end: lab seconds simulated; manning_lab: Manning's n at
    the laboratory scale (scaled by lam^(1/6) for pelago).
    """

    def __init__(self, case, H, dx=0.025, lam=100.0, x_east=40.0, t_end=30.0,
                 manning_lab=0.01, courant=0.5, workers=None, nest=None, forcing="sech2",
                 record=None):
        self.case, self.H, self.dx_lab, self.lam = case, H, dx, lam
        # forcing "sech2": the solitary wave of the measured height; "measured":
        # the wave recorded at gauges 1-4 (record = (lab t, surfaces of g1..g4));
        # "paddle": the wave the wavemaker made (record = (lab t, paddle
        # displacement in m)).
        self.forcing, self.record = forcing, record
        self.extra = []  # further pelago options (-d)
        self.manning_lab = manning_lab
        self.manning = manning_lab * lam ** (1.0 / 6.0) if manning_lab > 0 else 0.0
        self.tscale = math.sqrt(lam)
        self.nx = int(round(x_east / dx)) + 1
        self.ny = int(round(BASIN_Y / dx)) + 1
        self.x_lab = np.arange(self.nx) * dx
        self.y_lab = np.arange(self.ny) * dx
        d = LAB_D * lam
        dxs = dx * lam
        self.dt = courant * dxs / math.sqrt(9.8 * d)  # pelago seconds
        self.n_cycles = int(math.ceil(t_end * self.tscale / self.dt))
        self.every = max(1, int(round(0.04 * self.tscale / self.dt)))  # the lab's 0.04 s
        self.workers = workers or max(1, min(os.cpu_count() or 1, 16))
        # Optional nested level around the island and the gauges: (ratio, x0,
        # x1, y0, y1) in lab metres, rounded outwards to whole parent cells.
        # Its outer cell edges lie on parent cell edges: it covers the parent
        # cells i0+1 .. i1 (columns) and j0+1 .. j1 (rows), ratio nodes each.
        self.nest = None
        if nest:
            ratio, x0, x1, y0, y1 = nest
            i0, i1 = int(math.floor(x0 / dx)), int(math.ceil(x1 / dx))
            j0, j1 = int(math.floor(y0 / dx)), int(math.ceil(y1 / dx))
            dc = dx / ratio
            self.nest = ratio
            self.x_nest = (i0 + 0.5) * dx + 0.5 * dc + np.arange(ratio * (i1 - i0)) * dc
            self.y_nest = (j0 + 0.5) * dx + 0.5 * dc + np.arange(ratio * (j1 - j0)) * dc
        self.gauges = dict(GAUGES)
        for g, y in INCIDENT_Y.items():
            self.gauges[g] = (FRONT_X[case], y)

    def bc_series(self):
        """Times (pelago s) and the edge elevation (pelago m) of the incident wave."""
        if self.forcing == "measured":
            return self.measured_series()
        if self.forcing == "paddle":
            return self.paddle_series()
        d = LAB_D * self.lam
        Hm = self.H * d
        K = math.sqrt(0.75 * Hm / d ** 3)
        c = math.sqrt(pio.G * (d + Hm))
        t_peak = math.acosh(math.sqrt(200.0)) / (K * c)  # 0.5 % of H at the start
        t = np.linspace(0.0, 2.0 * t_peak, 401)
        return t, Hm / np.cosh(K * c * (t - t_peak)) ** 2

    def measured_series(self):
        """The incident wave as gauges 1-4 recorded it, brought back to the west
        edge: their mean, less its zero offset (the first 2 s of record), over
        the first wave only (from 1.5 s before it reaches 5 % of its crest to
        2.5 s after the crest, with cosine tapers of 0.5 s at both ends, so
        that what the island reflects back to the gauges is not sent in
        again). Pelago time 0 is the start of the window; the edge lies 18 to
        24 depths before the gauges, and the analysis aligns the arrival at
        gauges 1-4 as it does for the sech^2 wave."""
        tl, el = self.record
        e = el.mean(axis=1)
        e = e - e[tl < tl[0] + 2.0].mean()
        ip = int(np.argmax(e))
        i0 = int(np.argmax(e >= 0.05 * e[ip]))
        t0, t1 = tl[i0] - 1.5, tl[ip] + 2.5
        sel = (tl >= t0) & (tl <= t1)
        t, w = tl[sel] - t0, e[sel].copy()
        ramp = 0.5
        w *= np.clip(t / ramp, 0, 1) ** 2 * (3 - 2 * np.clip(t / ramp, 0, 1))
        tail = np.clip((t[-1] - t) / ramp, 0, 1)
        w *= tail ** 2 * (3 - 2 * tail)
        t_edge = np.append(t, t[-1] + 1.0)
        w_edge = np.append(w, 0.0)
        return t_edge * self.tscale, w_edge * self.lam

    def paddle_series(self):
        """The incident wave as the wavemaker made it: the surface at a piston
        that moves with the recorded paddle displacement X(t), from its
        velocity by the solitary-wave generation law of a piston wavemaker,
        dX/dt = c eta / (d + eta) with c = sqrt(g (d + H)), H the largest
        surface of the series (iterated to a fixed point). The paddle stroke
        lies around x = 0, where the forced edge is; over the 6 to 8 m to
        gauges 1-4 the wave then changes as the model carries it, instead of
        being imposed there as recorded. Pelago time 0 is 1 s before the
        paddle reaches 1 % of its top speed; the series ends 1 s after the
        stroke, with a cosine taper of 0.5 s at the start."""
        tl, X = self.record
        u = np.gradient(X, tl)
        u = np.where(u > 0, u, 0.0)  # the stroke pushes; its last, slower samples stop
        d = LAB_D
        H = 0.0
        for _ in range(100):
            c = math.sqrt(pio.G * (d + H))
            eta = d * u / np.maximum(c - u, 1e-9)
            H_new = float(eta.max())
            if abs(H_new - H) < 1e-12:
                break
            H = H_new
        um = u.max()
        i0 = int(np.argmax(u >= 0.01 * um))
        i1 = len(u) - 1 - int(np.argmax(u[::-1] >= 0.01 * um))
        t0, t1 = tl[i0] - 1.0, tl[i1] + 1.0
        sel = (tl >= t0) & (tl <= t1)
        t, w = tl[sel] - t0, eta[sel].copy()
        ramp = 0.5
        w *= np.clip(t / ramp, 0, 1) ** 2 * (3 - 2 * np.clip(t / ramp, 0, 1))
        t_edge = np.append(t, t[-1] + 1.0)
        w_edge = np.append(w, 0.0)
        return t_edge * self.tscale, w_edge * self.lam

    def build(self, wd):
        lam = self.lam
        X, Y = np.meshgrid(self.x_lab, self.y_lab)
        z = cone_elevation(X, Y) * lam
        ext = (0.0, self.x_lab[-1] * lam, 0.0, self.y_lab[-1] * lam)
        pio.write_dsbb(os.path.join(wd, "bathy.grd"), z, *ext)
        if self.nest:
            Xn, Yn = np.meshgrid(self.x_nest, self.y_nest)
            zn = cone_elevation(Xn, Yn) * lam
            pio.write_dsbb(os.path.join(wd, "bathy1.grd"), zn, self.x_nest[0] * lam,
                           self.x_nest[-1] * lam, self.y_nest[0] * lam, self.y_nest[-1] * lam)
        t, eta = self.bc_series()
        pio.write_bc_file(os.path.join(wd, "wave.bc"), "W", [(0.0, 0.5 * ext[3])], t, eta)
        pio.write_gauges(os.path.join(wd, "gauges.txt"),
                         [(self.gauges[g][0] * lam, self.gauges[g][1] * lam, g) for g in ORDER])

    def args(self):
        a = ["bathy.grd", "-Bwave.bc", f"-t{self.dt:.10g}", f"-N{self.n_cycles}",
             f"-T{self.every},gauges.txt,gauges.dat", "-M", "-M+short_beach.grd",
             f"-Gout,{self.n_cycles + 1}", f"-x{self.workers}"]
        if self.manning > 0:
            a.append(f"-X{self.manning:.6g}")
        if self.nest:  # gauges, grids and masks then come from the nested level
            a.append("-1bathy1.grd")
        return a + self.extra

    def run(self, pelago, wd):
        os.makedirs(wd, exist_ok=True)
        self.build(wd)
        self.wall = pio.run_pelago(pelago, self.args(), wd)
        self.read(wd)
        return self

    def read(self, wd):
        names, _, _, t, eta = pio.read_maregraphs(os.path.join(wd, "gauges.dat"))
        # The sample of cycle n holds the surface at t_n + dt; the table prints t_n + dt/2.
        self.t = (t + 0.5 * self.dt) / self.tscale
        self.eta = {g: eta[:, i] / self.lam for i, g in enumerate(names)}
        mask, xm, ym = pio.read_dsbb(os.path.join(wd, "short_beach.grd"))
        wmax, _, _ = pio.read_dsbb(os.path.join(wd, "out_max.grd"))
        self.mask = mask > 0.5
        self.wmax_lab = wmax / self.lam
        # Node coordinates (lab) of the level the masks describe.
        self.Xm, self.Ym = np.meshgrid(xm / self.lam, ym / self.lam)
        self.z_lab = cone_elevation(self.Xm, self.Ym)
        self.angle = np.degrees(np.arctan2(self.Xm - CONE[0], -(self.Ym - CONE[1]))) % 360.0

    def runup(self, deg, half_width=2.5, source="mask", eps=1.0e-4):
        """Maximum vertical runup (lab m) in the direction deg (0 = -y side,
        90 = lee, 180 = +y side, 270 = front): the highest land node within
        half_width degrees of that direction that the inundated-beach mask
        marked (source 'mask'), or whose maximum water thickness exceeded eps
        lab metres (source 'max')."""
        dang = np.abs((self.angle - deg + 180.0) % 360.0 - 180.0)
        land = self.z_lab > 0
        wet = self.mask if source == "mask" else self.wmax_lab > eps
        sel = land & wet & (dang <= half_width)
        return float(self.z_lab[sel].max()) if sel.any() else 0.0
