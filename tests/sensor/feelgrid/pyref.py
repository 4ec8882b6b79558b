"""Reference answers from Python itself, for the differential tests.

  pyref.py float            stdin: one JSON string per line; out: repr(float(s)) or ERR
  pyref.py gauss ROWS COLS  stdin: ROWS*COLS numbers; out: scipy gaussian_filter, sigma 1
  pyref.py surface          stdin: 12 numbers (the calibrated 4 x 3 reading, row by row);
                            out: the 40 x 40 height field on a zero baseline, row by row
"""
import json
import sys


def main():
    mode = sys.argv[1]
    if mode == "float":
        for line in sys.stdin:
            s = json.loads(line)
            try:
                print(repr(float(s)))
            except ValueError:
                print("ERR")
        return
    import numpy as np
    from scipy.ndimage import gaussian_filter
    vals = np.array([float(x) for x in sys.stdin.read().split()])
    if mode == "gauss":
        rows, cols = int(sys.argv[2]), int(sys.argv[3])
        out = gaussian_filter(vals.reshape(rows, cols), sigma=1.0, mode="reflect", truncate=4.0)
    elif mode == "surface":
        vec = vals.reshape(4, 3)
        adc_full, n = 80.0, 40
        vec_total = vec.mean(axis=0)
        x_pos = np.clip(vec_total[0] / adc_full, -1, 1) * 1.2
        y_pos = -np.clip(vec_total[1] / adc_full, -1, 1) * 1.2
        e = np.linspace(-1.2, 1.2, n)
        X, Y = np.meshgrid(e, e)
        z_amp_raw = np.clip(abs(vec_total[2]) / adc_full, 0, 1)
        out = np.zeros((n, n))
        if z_amp_raw >= 0.01:
            z_amp = z_amp_raw ** 0.5
            z_base = (-z_amp * 0.9) * np.exp(-((X - x_pos) ** 2 + (Y - y_pos) ** 2) / (2 * 0.4 * 0.4))
            smooth = gaussian_filter(z_base, sigma=1.0)
            out = out + (smooth + 1.5 * (z_base - smooth))
    else:
        sys.exit("unknown mode " + mode)
    for v in out.ravel():
        print(repr(float(v)))


main()
