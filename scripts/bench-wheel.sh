#!/usr/bin/env bash
# gemm throughput of the wheels in dist/ (scripts/wheel.sh) against numpy, each with the OpenBLAS
# its own wheel carries, in a fresh virtual environment outside the checkout per peer:
#   the newest numpy: the wheel of the newest CPython in dist/, with the numpy pip picks for it;
#   the oldest numpy the project pins: the Python 3.9 wheel, with requirements.txt's numpy for 3.9.
# Each runs bench/wheel_gemm.py, which times both libraries and names the OpenBLAS kernel each ran
# (threadpoolctl); bench/results-wheel.md gets both sections, newest first, and keeps the section
# of scripts/bench-wheel-compare.sh. Argument: BLAS threads (1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. "$root/scripts/pythons.sh"
threads="${1:-1}"
work="$(mktemp -d /tmp/vekracore-wheel-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The wheel of CPython $1 in dist/, or nothing.
wheel_for() {
  local tag="cp${1/./}"
  ls dist/vekracore-*-"$tag"-"$tag"-manylinux_*.whl 2>/dev/null | head -1
}

newest=""
for v in "${VEKRA_PYTHONS[@]}"; do [ -z "$(wheel_for "$v")" ] || newest="$v"; done
[ -n "$newest" ] || { echo "no wheel in dist/: run scripts/wheel.sh first" >&2; exit 1; }
[ -n "$(wheel_for 3.9)" ] || { echo "no Python 3.9 wheel in dist/: run scripts/wheel.sh 3.9 first" >&2; exit 1; }
oldest_numpy="$(sed -n 's/^numpy==\([0-9.]*\); python_version < "3.10"$/\1/p' requirements.txt)"
[ -n "$oldest_numpy" ] || { echo "requirements.txt pins no numpy for Python 3.9" >&2; exit 1; }
threadpoolctl="$(grep -E '^threadpoolctl==' requirements.txt)"

# measure NAME PYTHON NUMPY-REQUIREMENT: one section, into $work/NAME.md.
measure() {
  local name="$1" version="$2" numpy="$3" venv="$work/venv-$1"
  "$(vekra_python_for "$version")" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$root/$(wheel_for "$version")" \
    "$numpy" "$threadpoolctl" >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
  # Some machines set these for older OpenBLAS builds; they would hold both libraries to one
  # kernel. Unset for this measurement only: threadpoolctl's table shows the kernel each runs.
  (cd "$work" && env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
    "$venv/bin/python" "$root/bench/wheel_gemm.py" "$threads" "$name" "$work/$name.md")
}

measure newest "$newest" numpy
measure oldest 3.9 "numpy==$oldest_numpy"

"$work/venv-oldest/bin/python" - "$work/newest.md" "$work/oldest.md" <<'PY'
import sys
path = "bench/results-wheel.md"
compare = "## The current wheel against a baseline wheel"
try:
    kept = open(path, encoding="utf-8").read().partition(compare)
except FileNotFoundError:
    kept = ("", "", "")
head = ["# gemm: the installed wheel against numpy", "",
        "scripts/bench-wheel.sh: each wheel installed in a fresh virtual environment with numpy and "
        "threadpoolctl only, gemm against numpy.matmul in one process, each on the OpenBLAS its own "
        "wheel carries. The peer is numpy's newest release; the oldest numpy the project pins follows.", ""]
sections = [open(p, encoding="utf-8").read().strip("\n") + "\n" for p in sys.argv[1:]]
text = "\n".join(head) + "\n" + "\n".join(sections)
if kept[1]:
    text += "\n" + kept[1] + kept[2]
open(path, "w", encoding="utf-8").write(text)
print(text)
PY
