"""The licence and the third-party notices: in the installed distribution (the source build's, or
the wheel's under scripts/test-wheel.sh), as the checkout has them, and the archive reader that
scripts/wheel.sh and scripts/test-wheel.sh run on every wheel and sdist."""
import glob
import importlib.metadata
import importlib.util
import io
import os
import tarfile
import zipfile

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def load_checker():
    spec = importlib.util.spec_from_file_location("notices", os.path.join(ROOT, "scripts", "notices.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


notices = load_checker()


def checkout_text(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def test_the_installed_distribution_carries_the_licence_and_every_notice():
    distribution = importlib.metadata.distribution("vekracore")
    assert notices.distribution_problems(distribution) == []
    assert "License :: OSI Approved :: BSD License" in distribution.metadata.get_all("Classifier")
    for name in notices.NOTICES:
        assert distribution.read_text(f"licenses/{name}") == checkout_text(name), name


def test_every_file_in_licenses_is_a_checked_notice():
    # pyproject.toml ships licenses/*.txt: a notice added there is added to NOTICES too
    shipped = {os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "licenses", "*.txt"))}
    assert shipped == {name for name in notices.NOTICES if name.startswith("licenses/")}


def make_wheel(path, files, license_field):
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr("vekracore.so", b"\x7fELF")
        wheel.writestr("vekracore-0.1.0.dist-info/METADATA",
                       f"Metadata-Version: 2.1\nName: vekracore\nLicense: {license_field}\n\nLicense: none\n")
        for name, text in files.items():
            wheel.writestr(f"vekracore-0.1.0.dist-info/licenses/{name}", text)


def make_sdist(path, files, license_field):
    files = dict(files, **{"PKG-INFO": f"Metadata-Version: 2.1\nName: vekracore\nLicense: {license_field}\n",
                           "src/types/Vector": "// a header"})
    with tarfile.open(path, "w:gz") as sdist:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(f"vekracore-0.1.0/{name}")
            info.size = len(data)
            sdist.addfile(info, io.BytesIO(data))


ARCHIVES = {"wheel": (make_wheel, notices.wheel_problems, "w.whl"),
            "sdist": (make_sdist, notices.sdist_problems, "s.tar.gz")}


@pytest.mark.parametrize("archive", ARCHIVES)
def test_an_archive_with_every_notice_passes(tmp_path, archive):
    make, check, name = ARCHIVES[archive]
    make(tmp_path / name, {n: checkout_text(n) for n in notices.NOTICES}, "BSD-3-Clause")
    assert check(str(tmp_path / name)) == []
    assert notices.main([str(tmp_path / name)]) == 0


@pytest.mark.parametrize("archive", ARCHIVES)
@pytest.mark.parametrize("fault, expected", [
    ("missing", "licenses/onnxruntime-ThirdPartyNotices.txt is missing"),
    ("cut", "licenses/scipy-openblas32-LICENSE.txt does not say 'GCC RUNTIME LIBRARY EXCEPTION'"),
    ("licence", "the metadata's License is 'MIT', not 'BSD-3-Clause'"),
])
def test_an_archive_without_a_notice_is_refused_by_name(tmp_path, archive, fault, expected):
    make, check, name = ARCHIVES[archive]
    files = {n: checkout_text(n) for n in notices.NOTICES}
    if fault == "missing":
        del files["licenses/onnxruntime-ThirdPartyNotices.txt"]
    elif fault == "cut":  # OpenBLAS's notice without the Fortran runtime's
        name_ = "licenses/scipy-openblas32-LICENSE.txt"
        files[name_] = files[name_].replace("GCC RUNTIME LIBRARY EXCEPTION", "")
    make(tmp_path / name, files, "MIT" if fault == "licence" else "BSD-3-Clause")
    assert check(str(tmp_path / name)) == [expected]
    assert notices.main([str(tmp_path / name)]) == 1
