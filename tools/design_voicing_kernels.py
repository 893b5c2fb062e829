#!/usr/bin/python3
"""Designs the four real-time voicing kernels and writes them as raw little-endian float32 files.

One magnitude response, realised for each sample-rate family as a minimum-phase FIR: the response
starts at tap 0 with no delay, its tail is faded so the last tap is exactly 0, and the taps are
scaled so they sum to the response's gain at 0 Hz.

Usage: design_voicing_kernels.py [output folder, default: resources/ beside this script's folder]
"""

import os
import sys

import numpy as np
from scipy.interpolate import PchipInterpolator

# Magnitude of the voicing in dB at the listed frequencies (Hz).
RESPONSE_POINTS = [
    (20.0, 1.07), (50.0, 1.07), (100.0, 0.17), (200.0, -0.11), (500.0, 0.09), (1000.0, -0.38),
    (2000.0, -0.14), (3000.0, 2.12), (5000.0, 1.88), (8000.0, 1.12), (10000.0, 4.60),
    (12000.0, 4.00), (15000.0, -0.58), (18000.0, -1.30), (20000.0, -1.30),
]
DC_GAIN = 1.1316  # sum of the taps
KERNELS = [(44100, 4096), (48000, 4096), (88200, 8192), (96000, 8192)]
TAPER_FRACTION = 0.25  # share of the kernel's tail faded out
TOLERANCE_DB = 0.3


def target_db(freqs):
    """The response in dB on a frequency grid: flat at the DC gain below the first point,
    monotone cubic in log frequency through the points, flat above the last."""
    f = np.array([p[0] for p in RESPONSE_POINTS])
    db = np.array([p[1] for p in RESPONSE_POINTS])
    curve = PchipInterpolator(np.log(f), db)
    dc_db = 20.0 * np.log10(DC_GAIN)
    out = np.empty_like(freqs)
    low = freqs <= f[0]
    high = freqs >= f[-1]
    mid = ~(low | high)
    # Below the first point the gain moves from the DC gain to the first point's value.
    out[low] = dc_db + (db[0] - dc_db) * (freqs[low] / f[0])
    out[mid] = curve(np.log(freqs[mid]))
    out[high] = db[-1]
    return out


def minimum_phase_kernel(rate, taps):
    n_fft = 1 << int(np.ceil(np.log2(taps * 32)))
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    log_mag = target_db(freqs) * (np.log(10.0) / 20.0)
    # Real cepstrum of the log magnitude, folded onto positive quefrencies.
    cepstrum = np.fft.irfft(log_mag, n_fft)
    folded = np.zeros(n_fft)
    folded[0] = cepstrum[0]
    folded[1:n_fft // 2] = 2.0 * cepstrum[1:n_fft // 2]
    folded[n_fft // 2] = cepstrum[n_fft // 2]
    spectrum = np.exp(np.fft.rfft(folded))
    h = np.fft.irfft(spectrum, n_fft)[:taps]

    fade = int(taps * TAPER_FRACTION)
    h[taps - fade:] *= 0.5 + 0.5 * np.cos(np.pi * np.arange(1, fade + 1) / fade)
    h[-1] = 0.0
    h *= DC_GAIN / h.sum()

    kernel = h.astype('<f4')
    # Put float rounding of the sum on tap 0, the largest one.
    kernel[0] = np.float32(kernel[0] + (DC_GAIN - kernel.astype(np.float64).sum()))
    return kernel


def response_db(kernel, rate, freq):
    n = np.arange(len(kernel))
    return 20.0 * np.log10(abs(np.sum(kernel.astype(np.float64) * np.exp(-2j * np.pi * freq * n / rate))))


def check(kernel, rate, taps):
    problems = []
    if len(kernel) != taps:
        problems.append(f"{len(kernel)} taps")
    if np.argmax(np.abs(kernel)) != 0 or kernel[0] <= 0:
        problems.append("tap 0 is not the largest")
    if kernel[-1] != 0.0:
        problems.append("last tap is not 0")
    total = kernel.astype(np.float64).sum()
    if abs(total - DC_GAIN) > 1e-6:
        problems.append(f"taps sum to {total:.7f}")
    worst = max(abs(response_db(kernel, rate, f) - db) for f, db in RESPONSE_POINTS)
    if worst > TOLERANCE_DB:
        problems.append(f"response off by {worst:.3f} dB")
    return problems, worst


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, os.pardir, "resources")
    os.makedirs(out_dir, exist_ok=True)
    failed = False
    for rate, taps in KERNELS:
        kernel = minimum_phase_kernel(rate, taps)
        problems, worst = check(kernel, rate, taps)
        name = f"u87_fir_{rate}.f32"
        if problems:
            print(f"{name}: " + ", ".join(problems), file=sys.stderr)
            failed = True
            continue
        kernel.tofile(os.path.join(out_dir, name))
        print(f"{name}: {taps} taps, worst deviation {worst:.4f} dB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
