"""The licence and the third-party notices that every wheel and the sdist must carry.

    python scripts/notices.py dist/vekracore-*.whl dist/vekracore-*.tar.gz

reads each archive and exits 1, naming what is missing, unless it carries every file of
NOTICES (in a wheel under <name>.dist-info/licenses/, in the sdist at the top of its tree)
with the words that identify it, and metadata that names the licence. tests/python/test_notices.py
checks an installed distribution (the source build or a wheel) the same way.
"""
import io
import sys
import tarfile
import zipfile

# Each file, as pyproject.toml's wheel.license-files takes it from the checkout, and words it
# must hold: the licence of the software it covers, and whose it is.
NOTICES = {
    "LICENSE": ["BSD 3-Clause License", "The vekracore developers"],
    "LICENSES_bundled.txt": ["ONNX Runtime", "OpenBLAS", "libgfortran", "libc++", "libunwind", "pybind11"],
    "licenses/onnxruntime-LICENSE.txt": ["MIT License", "Copyright (c) Microsoft Corporation"],
    "licenses/onnxruntime-ThirdPartyNotices.txt": ["THIRD PARTY SOFTWARE NOTICES"],
    "licenses/scipy-openblas32-LICENSE.txt": ["Name: OpenBLAS", "Name: LAPACK", "GCC RUNTIME LIBRARY EXCEPTION"],
    "licenses/LGPL-2.1.txt": ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 2.1"],
    "licenses/llvm-libcxx-LICENSE.txt": ["Apache License", "LLVM Exceptions"],
    "licenses/llvm-libcxxabi-LICENSE.txt": ["Apache License", "LLVM Exceptions"],
    "licenses/llvm-libunwind-LICENSE.txt": ["Apache License", "LLVM Exceptions"],
    "licenses/zig-LICENSE.txt": ["MIT License", "Zig contributors"],
    "licenses/pybind11-LICENSE.txt": ["Wenzel Jakob"],
    "licenses/boost-LICENSE_1_0.txt": ["Boost Software License - Version 1.0"],
}
# The package metadata's licence field: an SPDX expression.
LICENSE_EXPRESSION = "BSD-3-Clause"


def problems(texts, license_field):
    """What is wrong, given each notice's text (None when the file is absent) and the metadata's
    License field: a list of messages, empty when every notice is there."""
    out = []
    if license_field != LICENSE_EXPRESSION:
        out.append(f"the metadata's License is {license_field!r}, not {LICENSE_EXPRESSION!r}")
    for name, words in NOTICES.items():
        text = texts.get(name)
        if text is None:
            out.append(f"{name} is missing")
            continue
        out += [f"{name} does not say {word!r}" for word in words if word not in text]
    return out


def _license_field(metadata_text):
    for line in metadata_text.splitlines():
        if not line.strip():
            break  # the headers end at the first blank line; the description follows
        if line.startswith("License:"):
            return line.partition(":")[2].strip()
    return None


def wheel_problems(path):
    """problems() of a built wheel, read from the archive."""
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        dist_info = {n.split("/", 1)[0] for n in names if n.split("/", 1)[0].endswith(".dist-info")}
        if len(dist_info) != 1:
            return [f"{path}: {len(dist_info)} .dist-info folders"]
        (dist_info,) = dist_info
        texts = {name: wheel.read(f"{dist_info}/licenses/{name}").decode("utf-8", "replace")
                 for name in NOTICES if f"{dist_info}/licenses/{name}" in names}
        return problems(texts, _license_field(wheel.read(f"{dist_info}/METADATA").decode("utf-8", "replace")))


def sdist_problems(path):
    """problems() of a built sdist, read from the archive."""
    with tarfile.open(path) as sdist:
        members = {m.name: m for m in sdist.getmembers() if m.isfile()}
        tops = {name.split("/", 1)[0] for name in members}
        if len(tops) != 1:
            return [f"{path}: {len(tops)} top folders"]
        (top,) = tops

        def read(name):
            member = members.get(f"{top}/{name}")
            return member and io.TextIOWrapper(sdist.extractfile(member), encoding="utf-8", errors="replace").read()

        texts = {name: read(name) for name in NOTICES}
        return problems({k: v for k, v in texts.items() if v is not None}, _license_field(read("PKG-INFO") or ""))


def distribution_problems(distribution):
    """problems() of an installed distribution (importlib.metadata.Distribution)."""
    texts = {name: distribution.read_text(f"licenses/{name}") for name in NOTICES}
    return problems({k: v for k, v in texts.items() if v is not None}, distribution.metadata["License"])


def main(paths):
    if not paths:
        print(__doc__.strip().split("\n\n")[0], file=sys.stderr)
        return 2
    failed = False
    for path in paths:
        found = sdist_problems(path) if path.endswith(".tar.gz") else wheel_problems(path)
        for problem in found:
            print(f"{path}: {problem}", file=sys.stderr)
        failed = failed or bool(found)
        if not found:
            print(f"{path}: the licence and all {len(NOTICES) - 1} third-party notice files are there")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
