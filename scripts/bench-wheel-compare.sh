#!/usr/bin/env bash
# gemm and end-to-end model runs of two Python 3.9 wheels side by side: a baseline wheel (the
# first argument, e.g. one built before a change) and the one in dist/ (scripts/wheel.sh). Each
# goes into a fresh virtual environment outside the checkout with numpy and threadpoolctl (the
# pins of requirements.txt); bench/wheel_speed.py runs in the two in turn, ROUNDS times (5), and
# the best figure of each is kept. Replaces the comparison section of bench/results-wheel.md.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
baseline="$(realpath "${1:?usage: scripts/bench-wheel-compare.sh BASELINE.whl}")"
wheels=(dist/vekracore-*-cp39-cp39-manylinux_*.whl)
[ -f "${wheels[0]}" ] || { echo "no Python 3.9 wheel in dist/: run scripts/wheel.sh first" >&2; exit 1; }
current="$root/${wheels[0]}"
. "$root/scripts/python39.sh"
work="$(mktemp -d /tmp/vekracore-wheel-compare.XXXXXX)"
trap 'rm -rf "$work"' EXIT
grep -E '^(numpy|threadpoolctl)==' requirements.txt >"$work/requirements.txt"
for side in baseline current; do
  "$py39" -m venv "$work/$side"
  "$work/$side/bin/python" -m pip install -q --disable-pip-version-check "${!side}" -r "$work/requirements.txt" \
    >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
done
for ((round = 0; round < ${ROUNDS:-5}; round++)); do
  for side in baseline current; do
    (cd "$work" && env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$work/$side/bin/python" "$root/bench/wheel_speed.py" 1) \
      >>"$work/$side.jsonl"
  done
done
"$py39" - "$work" "$(basename "$baseline")" "$(basename "$current")" <<'PY'
import json, sys
work, old_name, new_name = sys.argv[1:]
def best(side):
    runs = [json.loads(line) for line in open(f"{work}/{side}.jsonl")]
    # the best of the rounds: highest throughput, lowest time
    return {k: (max if "GFLOP" in k else min)(r[k] for r in runs) for k in runs[0]}, len(runs)
old, rounds = best("baseline")
new, _ = best("current")
lines = ["## The current wheel against a baseline wheel", "",
         f"Baseline `{old_name}`, current `{new_name}`; best of {rounds} rounds taken in turns "
         "(scripts/bench-wheel-compare.sh, bench/wheel_speed.py), 1 BLAS thread, one intra-op thread. "
         "Ratio: current's speed over the baseline's (above 1: faster).", "",
         "| measure | baseline | current | ratio |", "|---|---|---|---|"]
worst = 9.0
for k in old:
    ratio = new[k] / old[k] if "GFLOP" in k else old[k] / new[k]
    worst = min(worst, ratio)
    lines.append(f"| {k} | {old[k]:.1f} | {new[k]:.1f} | {ratio:.3f} |")
lines += ["", f"Lowest ratio: {worst:.3f}.", ""]
text = "\n".join(lines)
path = "bench/results-wheel.md"
try:
    body = open(path, encoding="utf-8").read()
except FileNotFoundError:
    body = ""
body = body.split("## The current wheel against a baseline wheel")[0].rstrip("\n")
open(path, "w", encoding="utf-8").write((body + "\n\n" if body else "") + text)
print(text)
PY
