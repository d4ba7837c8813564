"""gemm throughput of the installed wheel against numpy, side by side in one process.

    python wheel_gemm.py THREADS PEER OUT.md

Run by scripts/bench-wheel.sh in a fresh virtual environment holding only the wheel, numpy
and threadpoolctl, once with the newest numpy (PEER "newest") and once with the oldest the
project pins ("oldest"); writes its section of bench/results-wheel.md to OUT.md. The wheel's
BLAS is the OpenBLAS it carries in vekracore.libs/; numpy's is the OpenBLAS its own wheel
carries. threadpoolctl reports which library and which kernel (architecture) each one runs: an
old OpenBLAS that does not know the CPU falls back to an older kernel, which the section says.
"""
import os
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

import vekracore as vk

SIZES = (256, 512, 1024, 2048)
TYPES = {"s": np.float32, "d": np.float64}


def batch_size(fn, budget=0.05):
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        if time.perf_counter() - t0 > budget:
            return number
        number *= 2


def best_seconds(fns, rounds=15):
    """Best seconds per call of each function, the functions' batches taken in turn in each
    round, so that both see the same load on this shared machine."""
    numbers = [batch_size(fn) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for k, (fn, number) in enumerate(zip(fns, numbers)):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best[k] = min(best[k], (time.perf_counter() - t0) / number)
    return best


# numpy 2 moved numpy.core to numpy._core
MULTIARRAY = (np._core if hasattr(np, "_core") else np.core).multiarray
PEERS = {"newest": "numpy's newest release", "oldest": "the oldest numpy the project pins"}


def operands(rng, n, dtype, huge_pages):
    """numpy's operands for one product, allocated with or without its huge-page advice."""
    MULTIARRAY._set_madvise_hugepage(huge_pages)
    try:
        a = np.asfortranarray(rng.standard_normal((n, n)).astype(dtype))
        b = np.asfortranarray(rng.standard_normal((n, n)).astype(dtype))
        return a, b, np.empty((n, n), dtype=dtype, order="F")
    finally:
        MULTIARRAY._set_madvise_hugepage(True)


def blas_libraries():
    """(path relative to site-packages, version, kernel, threading) of each BLAS loaded."""
    site = os.path.dirname(os.path.dirname(np.__file__))
    return [(os.path.relpath(info["filepath"], site), info.get("version"), info.get("architecture"),
             info.get("threading_layer")) for info in threadpool_info() if info.get("user_api") == "blas"]


def main(threads, peer, out_path):
    libraries = blas_libraries()
    kernels = {("numpy" if path.startswith("numpy") else "vekracore"): kernel for path, _, kernel, _ in libraries}
    lines = [f"## numpy {np.__version__}, {PEERS[peer]} (Python {sys.version.split()[0]})", "",
             f"- vekracore from {os.path.basename(vk.__file__)}; the wheel's OpenBLAS ran the "
             f"{kernels.get('vekracore')} kernel, numpy's the {kernels.get('numpy')} kernel",
             f"- {os.cpu_count()} CPUs",
             "- OPENBLAS_CORETYPE=" + os.environ.get("OPENBLAS_CORETYPE", "(unset)") +
             ", OPENBLAS_L2_SIZE=" + os.environ.get("OPENBLAS_L2_SIZE", "(unset)"),
             f"- {threads} BLAS thread(s) for both (threadpoolctl)", "",
             "| BLAS loaded | version | kernel | threading |", "|---|---|---|---|"]
    for path, version, kernel, layer in libraries:
        lines.append(f"| `{path}` | {version} | {kernel} | {layer} |")
    lines += ["", "GFLOP/s (best of 15 interleaved batches), square matrices. numpy asks the kernel for "
              "transparent huge pages on its large arrays (madvise), vekracore's buffers do not; the last two "
              "columns take numpy's arrays allocated without that, which leaves the two BLAS libraries alone "
              "to compare.", "",
              "| type | n | vekracore | numpy | ratio | numpy, 4 KiB pages | ratio |",
              "|---|---|---|---|---|---|---|"]
    rng = np.random.default_rng(0)
    worst = None
    with threadpool_limits(limits=threads):
        for suffix, dtype in TYPES.items():
            for n in SIZES:
                a, b, out = operands(rng, n, dtype, huge_pages=True)
                a4k, b4k, out4k = operands(rng, n, dtype, huge_pages=False)
                A, X, Y = (getattr(vk, "mat" + suffix)(n, n) for _ in range(3))
                times = best_seconds([lambda: vk.gemm(1.0, 0.0, A, X, Y),
                                      lambda: np.matmul(a, b, out=out),
                                      lambda: np.matmul(a4k, b4k, out=out4k)])
                g_vk, g_np, g_4k = (2 * n ** 3 / t / 1e9 for t in times)
                if n >= 512:
                    worst = min(worst or 9.0, g_vk / g_4k)
                lines.append(f"| {suffix} | {n} | {g_vk:.1f} | {g_np:.1f} | {g_vk / g_np:.2f} | "
                             f"{g_4k:.1f} | {g_vk / g_4k:.2f} |")
    lines += ["", f"Lowest ratio to numpy on 4 KiB pages at n >= 512: {worst:.2f}.", ""]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[2] not in PEERS:
        sys.exit(__doc__.strip().split("\n\n")[1])
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
