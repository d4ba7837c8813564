"""gemm throughput and end-to-end model runs of the installed wheel, as one JSON line.

Run by scripts/bench-wheel-compare.sh in fresh virtual environments, one per wheel, taken in
turns so that every wheel sees the same load on this shared machine. Argument: BLAS threads.
"""
import json
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

import vekracore as vk
import vekra_numpy as vn

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data")
GEMM = [(s, n) for s in "sd" for n in (512, 1024, 2048)]
MODELS = {"batch_mlp.onnx": {"dims": {"N": 256}}, "conv_bn.onnx": {}}


def best_seconds(fn, rounds=7, budget=0.1):
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - t0 > budget:
            break
        number *= 2
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def main(threads):
    result = {}
    rng = np.random.default_rng(0)
    with threadpool_limits(limits=threads):
        for suffix, n in GEMM:
            A, X, Y = (vn.matrix(rng.standard_normal((n, n)), dtype={"s": np.float32, "d": np.float64}[suffix])
                       for _ in range(3))
            seconds = best_seconds(lambda: vk.gemm(1.0, 0.0, A, X, Y))
            result[f"gemm {suffix} n={n} (GFLOP/s)"] = 2 * n ** 3 / seconds / 1e9
    for name, pinning in MODELS.items():
        m = vn.load_model(os.path.join(DATA, name), threads=1, **pinning)
        for x in vn.inputs(m):
            if x is not None and x.dtype.kind == "f":
                x[...] = rng.standard_normal(x.shape)
        result[f"{name} run (us)"] = best_seconds(m.run) * 1e6
    print(json.dumps(result))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
