"""A solitary wave running up a plane beach in a narrow walled channel: the
set-up shared by the analytical (BP1) and the laboratory (BP4) simple beach.

Geometry, in metres, with pelago's x equal to the benchmark's x (increasing
seaward, x = 0 the initial shoreline): a plane beach of slope 1:cot_beta up to
the toe at X0 = cot_beta * d, then constant depth d out to the open east edge.
The channel is 1-D: one to three water rows between two thick strips of
inactive high land (elevation 100 m, far above the 50 m at which pelago stops
computing a node). The strips are ten rows wide on purpose: level 0 applies
its advection terms only ten or more cells away from every edge, so the water
rows must lie that far inside the grid to be computed with the full
non-linear equations. The grid's y starts at 1000 m, so that a short channel
is never taken for a geographic grid.

Initial state (Synolakis' canonical problem): eta = H sech^2(gamma (x - X1)/d),
gamma = sqrt(3H/(4d)), X1 = X0 + L, L = d arccosh(sqrt(20))/gamma, and
u = -sqrt(g/d) eta, given to pelago as a hot start: the x flux M = u (h + eta)
on each x face (between node c and c + 1), no y flux.

velocity="solitary" starts the same eta with u = -c eta/(d + eta), c =
sqrt(g (d + H)): the velocity under which this eta is a wave of permanent form
moving at the solitary wave's speed (mass conservation of a wave of permanent
form gives u (d + eta) = c eta whatever its shape). u = -sqrt(g/d) eta is the
same relation for eta << d; at the crest of H/d = 0.3 the flux differs by 12 %.
"""

import math
import os

import numpy as np

import pelago_io as pio

WALL_ROWS = 10     # inactive land rows on each side of the channel
WATER_ROWS = 3     # water rows of the channel
WALL_ELEV = 100.0  # m, above the 50 m limit of active land
Y_SOUTH = 1000.0   # m, y of the southern row


class channel:
    """Builds, runs and reads one channel case.

    d: depth (m); H: wave height over d (H/d); res: nodes per depth; x_west,
    x_east: domain ends in units of d; t_end: simulated time in units of
    tau = sqrt(d/g); manning: Manning's n (s/m^(1/3)); sample: gauge sampling
    interval in units of tau; profile: (x_lo, x_hi) range of the profile
    gauges in units of d; points: extra gauge positions in units of d.
    """

    def __init__(self, name, d, H, res, x_west, x_east, t_end, manning=0.0, sample=0.1,
                 profile=(-2.5, 20.5), points=(), cot_beta=19.85, courant=0.5, water_rows=WATER_ROWS,
                 velocity="linear"):
        if velocity not in ("linear", "solitary"):
            raise ValueError(f"channel: unknown initial velocity {velocity!r}")
        self.name, self.d, self.H, self.res = name, d, H, res
        self.velocity = velocity
        self.extra = []  # further pelago options (-d)
        self.cot_beta, self.manning = cot_beta, manning
        self.tau = math.sqrt(d / pio.G)
        self.dx = d / res
        self.c_west = int(round(x_west * res))
        self.nx = int(round(x_east * res)) - self.c_west + 1
        self.water_rows = water_rows
        self.ny = 2 * WALL_ROWS + water_rows
        self.row = WALL_ROWS + water_rows // 2  # the row the gauges sit on
        self.x = (self.c_west + np.arange(self.nx)) * self.dx
        # y starts at 1000 m: a small channel must not pass for longitude and
        # latitude (pelago takes a grid inside -180..360 by -90..90 for one).
        self.y = Y_SOUTH + np.arange(self.ny) * self.dx
        # Time step: Courant number sqrt(9.8 d) dt / dx = courant, with dt a
        # whole fraction of tau so that every tau is a cycle boundary.
        self.k_tau = int(math.ceil(res / courant * math.sqrt(9.8 / pio.G)))
        self.dt = self.tau / self.k_tau
        self.n_cycles = int(round(t_end * self.k_tau))
        self.every = max(1, int(round(sample * self.k_tau)))
        # Gauge columns: a profile line of at most 1000 nodes, and the points.
        lo = max(int(math.ceil(profile[0] * res)) - self.c_west, 0)
        hi = min(int(math.floor(profile[1] * res)) - self.c_west, self.nx - 1)
        stride = max(1, int(math.ceil((hi - lo + 1) / 1000.0)))
        self.profile_cols = np.arange(lo, hi + 1, stride)
        self.point_cols = [int(round(p * res)) - self.c_west for p in points]
        gamma = math.sqrt(0.75 * H)
        self.gamma = gamma
        self.X0 = cot_beta
        self.X1 = self.X0 + math.acosh(math.sqrt(20.0)) / gamma

    # -- geometry and initial state, all in metres
    def ground(self, x):
        """Elevation of the bed (m, positive up) at x."""
        return np.maximum(-x / self.cot_beta, -self.d)

    def eta0(self, x):
        return self.H * self.d / np.cosh(self.gamma * (x / self.d - self.X1)) ** 2

    def build(self, wd):
        d = self.d
        water = slice(WALL_ROWS, WALL_ROWS + self.water_rows)
        z = np.full((self.ny, self.nx), WALL_ELEV)
        z[water, :] = self.ground(self.x)
        eta = np.zeros_like(z)
        e = self.eta0(self.x)
        g = self.ground(self.x)
        eta[water, :] = np.where(g > 0, g, e)  # a dry node's surface is its ground
        xf = self.x + 0.5 * self.dx            # x faces east of each node
        ef = self.eta0(xf)
        hf = -self.ground(xf)
        if self.velocity == "solitary":
            u = -math.sqrt(pio.G * (d + self.H * d)) * ef / (d + ef)
        else:
            u = -math.sqrt(pio.G / d) * ef
        mf = np.where(hf > 0, u * (hf + ef), 0.0)
        mx = np.zeros_like(z)
        mx[water, :] = mf
        mx[:, -1] = 0.0
        my = np.zeros_like(z)
        ext = (self.x[0], self.x[-1], self.y[0], self.y[-1])
        pio.write_dsbb(os.path.join(wd, "bathy.grd"), z, *ext)
        pio.write_dsbb(os.path.join(wd, "eta0.grd"), eta, *ext)
        pio.write_dsbb(os.path.join(wd, "mx.grd"), mx, *ext)
        pio.write_dsbb(os.path.join(wd, "my.grd"), my, *ext)
        # Gauges on the middle row: the profile line and the extra points.
        yrow = self.y[self.row]
        pts = [(self.x[c], yrow, f"p{i}") for i, c in enumerate(self.profile_cols)]
        pts += [(self.x[c], yrow, f"x{i}") for i, c in enumerate(self.point_cols)]
        pio.write_gauges(os.path.join(wd, "gauges.txt"), pts)

    def args(self):
        a = ["bathy.grd", "eta0.grd", "-Hmx.grd,my.grd", f"-t{self.dt:.10g}",
             f"-N{self.n_cycles}", f"-T{self.every},gauges.txt,gauges.dat", "-M",
             f"-Gout,{self.n_cycles + 1}", "-x1"]
        if self.manning > 0:
            a.append(f"-X{self.manning:g}")
        return a + self.extra

    def run(self, pelago, wd):
        os.makedirs(wd, exist_ok=True)
        self.build(wd)
        self.wall = pio.run_pelago(pelago, self.args(), wd)
        self.read(wd)
        return self

    def read(self, wd):
        names, gx, _, t, eta = pio.read_maregraphs(os.path.join(wd, "gauges.dat"))
        # The table labels a sample t_n + dt/2; the surface it holds is the
        # one after the cycle's mass step, at t_n + dt.
        self.t = (t + 0.5 * self.dt) / self.tau
        npro = len(self.profile_cols)
        self.prof_x = self.x[self.profile_cols] / self.d
        self.prof_eta = eta[:, :npro] / self.d
        self.point_eta = eta[:, npro:] / self.d
        wmax, _, _ = pio.read_dsbb(os.path.join(wd, "out_max.grd"))
        self.wmax = wmax[self.row] / self.d

    # -- derived quantities, in units of d and tau
    def profile_at(self, t, xq):
        """Surface over d at time t (tau) and positions xq (d), interpolated
        in time between samples and in space between gauge nodes."""
        i = int(np.searchsorted(self.t, t))
        i = min(max(i, 1), len(self.t) - 1)
        f = (t - self.t[i - 1]) / (self.t[i] - self.t[i - 1])
        row = (1 - f) * self.prof_eta[i - 1] + f * self.prof_eta[i]
        return np.interp(xq, self.prof_x, row)

    def series_at(self, k, tq):
        return np.interp(tq, self.t, self.point_eta[:, k])

    def runup(self, eps=1.0e-4):
        """Maximum runup over d: the elevation of the highest land node of the
        gauge row whose maximum water thickness exceeded eps (in d)."""
        zg = self.ground(self.x) / self.d
        wet = (zg > 0) & (self.wmax > eps)
        return float(zg[wet].max()) if wet.any() else 0.0


def rms(a):
    a = np.asarray(a, dtype=float)
    return float(np.sqrt(np.mean(a * a))) if a.size else float("nan")
