#!/usr/bin/env bash
# Tests the Python 3.9 wheel in dist/ (scripts/wheel.sh) on an older system than this one:
# a Debian 11 (bullseye) root, glibc 2.31, made by debootstrap from Debian's mirror into
# .deps/debian11-root (kept between runs; VEKRA_DEBIAN11_ROOT names another folder), with
# that system's own CPython 3.9 and its venv. The wheel goes alone into a fresh venv there
# (pip picks numpy for it), then the test requirements held to that numpy, then the bridge,
# model and module tests run from a copy of tests/. /proc is mounted in the root for the
# run (ONNX Runtime reads /proc/cpuinfo) and unmounted on exit. Needs root. Extra arguments
# go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
log() { printf '[debian11] %s\n' "$*"; }
fail() { printf '[debian11] %s\n' "$*" >&2; exit 1; }
start=$SECONDS

wheels=(dist/vekracore-*-cp39-cp39-manylinux_*.whl)
[ -f "${wheels[0]}" ] || fail "no Python 3.9 wheel in dist/: run scripts/wheel.sh 3.9 first"
((${#wheels[@]} == 1)) || fail "more than one Python 3.9 wheel in dist/: ${wheels[*]}"
wheel="${wheels[0]}"
((EUID == 0)) || fail "debootstrap and chroot need root"

if ! command -v debootstrap >/dev/null 2>&1; then
  log "installing debootstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq debootstrap >/dev/null
fi

# The root, made once: a minimal bullseye with python3 and its venv module. A root whose
# making did not finish (no marker) is made again.
sysroot="${VEKRA_DEBIAN11_ROOT:-$root/.deps/debian11-root}"
mirror="${VEKRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
if [ ! -f "$sysroot/.vekra-complete" ]; then
  if mountpoint -q "$sysroot/proc" 2>/dev/null; then umount "$sysroot/proc"; fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  log "making a Debian 11 root in $sysroot (debootstrap, $mirror)"
  debootstrap --variant=minbase --include=python3,python3-venv,ca-certificates bullseye "$sysroot" "$mirror" \
    >"$sysroot.log" 2>&1 || { tail -n 30 "$sysroot.log" >&2; fail "debootstrap failed (the whole log: $sysroot.log)"; }
  touch "$sysroot/.vekra-complete"
  log "root made in $((SECONDS - start)) s"
fi

# The run's own folder in the root, its /proc, and their removal however the script ends.
work_in="/tmp/vekracore-wheel-test"
work="$sysroot$work_in"
cleanup() {
  if mountpoint -q "$sysroot/proc"; then umount "$sysroot/proc" || umount -l "$sysroot/proc"; fi
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/src/python" "$work/src/scripts"
mountpoint -q "$sysroot/proc" || mount -t proc proc "$sysroot/proc"
# pip reaches PyPI as this machine does: its name servers and its certificate authorities.
cp /etc/resolv.conf "$sysroot/etc/resolv.conf"
cp /etc/ssl/certs/ca-certificates.crt "$work/ca-certificates.crt"

cp "$wheel" "$work/"
# The test requirements but the HTTP client's (the HTTP tests do not run here, and its gevent has
# no wheel that Debian 11's pip takes, nor builds there).
awk '/^#/ { tests = ($0 ~ /^# tests/ && $0 !~ /HTTP server/); next } tests && NF' requirements.txt \
  >"$work/test-requirements.txt"
cp -r tests examples pyproject.toml "$work/src/"
cp python/*.pyi "$work/src/python/"
cp scripts/stubs.py "$work/src/scripts/"
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +

glibc="$(chroot "$sysroot" /usr/bin/ldd --version | sed -n "1s/.* //p")"  # sed reads it all: head would end ldd with SIGPIPE
python="$(chroot "$sysroot" /usr/bin/python3 -c 'import platform; print(platform.python_version())')"
log "Debian $(cat "$sysroot/etc/debian_version"), glibc $glibc, Python $python: installing $(basename "$wheel") alone"

# Inside the root: a clean environment, then the venv, the wheel, the tests' requirements.
in_root() {
  chroot "$sysroot" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    PIP_CERT="$work_in/ca-certificates.crt" PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 "$@"
}
in_root /usr/bin/python3 -m venv "$work_in/venv"
py="$work_in/venv/bin/python"
in_root "$py" -m pip install -q "$work_in/$(basename "$wheel")" >"$work/pip.log" 2>&1 \
  || { cat "$work/pip.log" >&2; fail "pip of Debian 11 did not install $(basename "$wheel")"; }
numpy="$(in_root "$py" -c 'import numpy; print(numpy.__version__)')"
log "pip picked numpy $numpy for it"
echo "numpy==$numpy" >"$work/constraints.txt"
in_root "$py" -m pip install -q -r "$work_in/test-requirements.txt" -c "$work_in/constraints.txt" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "the test requirements did not install"; }

# The modules come from the installed wheel, and load nothing from outside it and the system.
found="$(in_root /bin/sh -c "cd $work_in/src && $py -c 'import vekracore, vekra_numpy; print(vekracore.__file__)'")"
[[ "$found" == "$work_in/venv/"* ]] || fail "import vekracore found $found, not the installed wheel"
log "set up in $((SECONDS - start)) s; running the bridge, model and module tests (Debian 11, Python $python, numpy $numpy)"
set +e
in_root /bin/sh -c "cd $work_in/src && exec $py -m pytest -p no:cacheprovider \"\$@\" tests/python/test_numpy_bridge.py \
  tests/python/test_model.py tests/python/test_module.py" pytest "$@"
rc=$?
log "$((SECONDS - start)) s in all"
exit $rc
