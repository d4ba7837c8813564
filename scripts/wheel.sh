#!/usr/bin/env bash
# Builds the sdist and one self-contained binary wheel per CPython version into dist/: all of
# 3.9, 3.10, 3.11, 3.12 and 3.13, or the versions named on the command line (e.g. `3.9 3.13`).
# Each wheel is built by its own interpreter, in a virtual environment of that Python (the
# checkout's .venv or .venv-3.X where bootstrap made it, else a build-only build/wheel-venv-3.X),
# incrementally in that Python's wheel build tree, then repaired by auditwheel.
#
# manylinux_2_28 (the default; build/wheel for 3.9, build/wheel-3.X): the wheels run where glibc
# 2.28 or newer is, whatever this machine's. The extension modules are compiled by zig's C++
# compiler (the ziglang package) for x86_64-linux-gnu.2.28, with its own libc++ linked in
# statically, against the headers of glibc 2.28 that zig carries; Boost's headers are all it is
# given of /usr/include (build/zig-boost/boost links there). They call the OpenBLAS of the
# scipy-openblas32 package (CBLAS and LAPACKE, names prefixed `scipy_`, built for
# manylinux_2_28), which auditwheel copies into vekracore.libs/ beside ONNX Runtime (which the
# build installs there itself); the extension's RPATH points there. Both modules are built into
# vekracore's one shared object (VEKRA_ONE_LIBRARY), so that they share one libc++: the
# installed vekra_numpy is a Python module that initialises the bridge from that file. The
# extension unwinds with libgcc_s.so.1 (VEKRA_LIBGCC_UNWINDER), as glibc's pthread_exit does.
#
# VEKRA_WHEEL_TOOLCHAIN=system: this machine's compiler and Debian's OpenBLAS, in the build tree
# bootstrap uses (build/py-wheel for 3.9, build/py-wheel-3.X), so only what changed is rebuilt;
# auditwheel copies OpenBLAS, LAPACKE and their Fortran runtime into vekracore.libs/, and the
# wheel gets the manylinux tag that this machine's glibc allows (manylinux_2_35 on Debian 12).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
cd "$root"
. scripts/pythons.sh
log() { printf '[wheel] %s\n' "$*"; }

versions=("$@")
((${#versions[@]})) || versions=("${VEKRA_PYTHONS[@]}")
for v in "${versions[@]}"; do vekra_check_python "$v"; done
toolchain="${VEKRA_WHEEL_TOOLCHAIN:-zig}"
case "$toolchain" in zig | system) ;; *) echo "VEKRA_WHEEL_TOOLCHAIN is zig or system, not '$toolchain'" >&2; exit 2 ;; esac

raw="$(mktemp -d)"
trap 'rm -rf "$raw"' EXIT
mkdir -p dist
rm -f dist/vekracore-*.tar.gz
for v in "${versions[@]}"; do
  tag="cp${v/./}"
  rm -f dist/vekracore-*-"$tag"-"$tag"-*.whl
done

# The build tools of requirements.txt: its sections whose heading starts with "# build", "# wheel"
# or "# tests and build" (pybind11, which the tests compile a probe module against too).
awk '/^#/ { keep = ($0 ~ /^# (build|wheel|tests and build)/); next } keep && NF' requirements.txt >"$raw/build-requirements.txt"
build_hash="$(sha256sum "$raw/build-requirements.txt" | cut -d' ' -f1)"

build_venv() {
  local v="$1" venv
  venv="$(vekra_venv_for "$v")"
  # The checkout's venv of that Python where bootstrap made one (always .venv for 3.9): the
  # build tree is the one bootstrap builds in, so only what changed is rebuilt.
  if [ -x "$venv/bin/python" ]; then echo "$venv"; return; fi
  venv="build/wheel-venv-$v"
  if [ ! -x "$venv/bin/python" ]; then
    "$(vekra_python_for "$v")" -m venv "$venv" >&2
  fi
  if [ "$(cat "$venv/.requirements.sha" 2>/dev/null || true)" != "$build_hash" ]; then
    log "installing the build tools into $venv" >&2
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$raw/build-requirements.txt" >&2
    echo "$build_hash" >"$venv/.requirements.sha"
  fi
  echo "$venv"
}

# Boost's headers alone, for a compiler that must not see the rest of /usr/include.
mkdir -p build/zig-boost
[ -e build/zig-boost/boost ] || ln -sfn /usr/include/boost build/zig-boost/boost

# Writes the compiler wrappers for the ziglang of the Python running $1 into directory $2: `c++`
# and `cc`, each zig's compiler for glibc 2.28. Rewritten only when they change, so that the
# build tree's compiler stays the same between runs.
zig_wrappers() {
  local py="$1" dir="$2" zig tool text
  zig="$("$py" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
  [ -x "$zig" ] || { echo "no zig in the ziglang package of $py" >&2; exit 1; }
  mkdir -p "$dir"
  for tool in c++ cc; do
    text="$(printf '#!/bin/sh\n# zig%s for glibc 2.28 (scripts/wheel.sh)\nexec "%s" %s -target x86_64-linux-gnu.2.28 "$@"' \
      "'s $tool" "$zig" "$tool")"
    if [ "$(cat "$dir/$tool" 2>/dev/null || true)" != "$text" ]; then
      printf '%s\n' "$text" >"$dir/$tool"
      chmod +x "$dir/$tool"
    fi
  done
}

all_start=$SECONDS
for v in "${versions[@]}"; do
  start=$SECONDS
  venv="$(build_venv "$v")"
  py="$root/$venv/bin/python"
  suffix=""
  [ "$v" == 3.9 ] || suffix="-$v"
  what=(--wheel)
  [ "$v" != "${versions[0]}" ] || what+=(--sdist)  # the sdist once, with the first wheel
  log "building the Python $v wheel${what[1]:+ and the sdist} with $venv"
  mkdir -p "$raw/$v"
  if [ "$toolchain" == zig ]; then
    zig_wrappers "$py" "$root/build/zig$suffix"
    settings=(-C build-dir="build/wheel$suffix"
      -C cmake.define.CMAKE_CXX_COMPILER="$root/build/zig$suffix/c++"
      -C cmake.define.CMAKE_C_COMPILER="$root/build/zig$suffix/cc"
      -C cmake.define.VEKRA_BLAS=scipy-openblas32
      -C cmake.define.VEKRA_ONE_LIBRARY=ON
      -C cmake.define.VEKRA_LIBGCC_UNWINDER=ON
      -C cmake.define.VEKRA_BOOST_INCLUDE_DIR="$root/build/zig-boost")
  else
    settings=(-C build-dir="build/py-wheel$suffix")
  fi
  PATH="$root/$venv/bin:$PATH" "$py" -m build --no-isolation "${what[@]}" --outdir "$raw/$v" "${settings[@]}" . \
    >"$raw/build.log" 2>&1 || { cat "$raw/build.log" >&2; exit 1; }
  if [ -f "$raw/$v"/vekracore-*.tar.gz ]; then
    "$py" scripts/notices.py "$raw/$v"/vekracore-*.tar.gz  # the licence and the third-party notices
    mv "$raw/$v"/vekracore-*.tar.gz dist/
  fi

  log "repairing the Python $v wheel with auditwheel"
  repair=(--wheel-dir "$raw/$v/repaired")
  blas_lib=""
  if [ "$toolchain" == zig ]; then
    repair+=(--plat manylinux_2_28_x86_64)
    # The installed modules' RPATH names vekracore.libs/ only: auditwheel finds scipy-openblas32's
    # library, to copy it there, in the package's folder.
    blas_lib="$("$py" -c 'import scipy_openblas32; print(scipy_openblas32.get_lib_dir())')"
  fi
  PATH="$root/$venv/bin:$PATH" LD_LIBRARY_PATH="$blas_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$py" -m auditwheel repair "${repair[@]}" "$raw/$v"/vekracore-*.whl >"$raw/repair.log" 2>&1 \
    || { cat "$raw/repair.log" >&2; exit 1; }
  wheel="$(ls "$raw/$v/repaired"/vekracore-*-manylinux_*.whl)"

  # After the repair, auditwheel must see nothing outside the policy's own system libraries.
  PATH="$root/$venv/bin:$PATH" "$py" -m auditwheel show "$wheel" >"$raw/show.log"
  if grep -q "external shared libraries are required" "$raw/show.log"; then
    cat "$raw/show.log" >&2
    echo "the Python $v wheel still needs libraries from outside it" >&2
    exit 1
  fi
  "$py" scripts/notices.py "$wheel"  # the licence and the third-party notices, in the archive
  platform="$(grep -o 'consistent with the following platform tag: "[^"]*"' <(tr '\n' ' ' <"$raw/show.log" | tr -s ' ') \
    | sed 's/.*"\(.*\)"/\1/')"
  mv "$wheel" dist/
  log "$(basename "$wheel") ($(du -h "dist/$(basename "$wheel")" | cut -f1), platform tag $platform), $((SECONDS - start)) s"
done
log "${#versions[@]} wheel(s) in dist/, $((SECONDS - all_start)) s"
