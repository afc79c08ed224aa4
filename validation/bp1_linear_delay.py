#!/usr/bin/env python3
"""How much frequency dispersion itself delays the BP1 wave on its way to the beach.

The BP1 reference solution is non-dispersive. This script asks what the
exact linear water-wave dispersion relation, omega^2 = g k tanh(k d), does to
the same initial wave over the flat bottom, from its start at X1 to the toe
of the slope at X0, and compares it with the two weakly dispersive forms:

    shallow water     omega = sqrt(g d) k
    Peregrine         omega = sqrt(g d) k / sqrt(1 + (k d)^2 / 3)
    Madsen-Sorensen   omega = sqrt(g d) k sqrt((1 + B (k d)^2) / (1 + (B + 1/3) (k d)^2)), B = 1/15

The wave eta = H sech^2(gamma (x - X1) / d), H/d = 0.019, runs towards the
shore (x decreasing) and is propagated exactly in Fourier space. Printed:
the time of the crest at the toe, its height, and the time series'
difference from the shallow-water one in % of H. Units: d = 1, g = 1, so
times are in tau = sqrt(d/g).

Usage: python3 validation/bp1_linear_delay.py
"""
import math

import numpy as np

H = 0.019
COT_BETA = 19.85
GAMMA = math.sqrt(0.75 * H)
X0 = COT_BETA
X1 = X0 + math.acosh(math.sqrt(20.0)) / GAMMA
B = 1.0 / 15.0


def omega(k, form):
    a = np.abs(k)
    if form == "shallow water":
        return a
    if form == "exact linear":
        return np.sqrt(a * np.tanh(a))
    if form == "Peregrine":
        return a / np.sqrt(1.0 + a * a / 3.0)
    if form == "Madsen-Sorensen":
        return a * np.sqrt((1.0 + B * a * a) / (1.0 + (B + 1.0 / 3.0) * a * a))
    raise ValueError(form)


def series_at(x_gauge, times, form, n=2 ** 14, length=1000.0):
    x = (np.arange(n) - n // 2) * (length / n)
    spec = np.fft.fft(H / np.cosh(GAMMA * (x - X1)) ** 2)
    k = 2.0 * np.pi * np.fft.fftfreq(n, length / n)
    # A component exp(i k x) moving towards -x has phase k x + sign(k) omega t.
    base = spec * np.exp(1j * k * (x_gauge - x[0]))
    w = np.sign(k) * omega(k, form)
    return np.array([np.real(np.sum(base * np.exp(1j * w * t))) / n for t in times])


def main():
    times = np.arange(12.0, 25.0, 0.005)
    forms = ["shallow water", "exact linear", "Peregrine", "Madsen-Sorensen"]
    s = {f: series_at(X0, times, f) for f in forms}
    ref = s["shallow water"]
    t_ref = times[np.argmax(ref)]
    print(f"BP1 wave, H/d = {H}, from X1 = {X1:.2f} d to the toe X0 = {X0:.2f} d over the flat bottom")
    print("| form | crest at the toe (t/tau) | delay (tau) | crest / H | max |difference| from shallow water (% of H) |")
    print("|---|---|---|---|---|")
    for f in forms:
        i = int(np.argmax(s[f]))
        diff = 100.0 * np.max(np.abs(s[f] - ref)) / H
        print(f"| {f} | {times[i]:.3f} | {times[i] - t_ref:.3f} | {s[f][i] / H:.4f} | {diff:.2f} |")
    d = 100.0 * np.max(np.abs(s["Peregrine"] - s["exact linear"])) / H
    print(f"max |Peregrine - exact linear| at the toe: {d:.3f} % of H")


if __name__ == "__main__":
    main()
