"""The Python blocks of README.md and docs/*.md run as shown: each file's blocks, in order, as
one script in a child interpreter, in an empty working directory (the blocks write the models
they load there), with a timeout. A block that cannot run as written fails here."""
import glob
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCS = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
FENCE = re.compile(r"^```", re.M)


def blocks(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return BLOCK.findall(f.read())


def test_every_document_is_found_with_its_blocks():
    with_code = ("README.md", "docs/reference.md", "docs/serving.md", "docs/dask.md")
    assert set(with_code) | {"docs/building.md"} <= set(DOCS)
    assert all(blocks(name) for name in with_code)


@pytest.mark.parametrize("name", DOCS)
def test_fences_pair_up(name):
    # an unclosed or mislabelled fence would hide a block from the test below
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        text = f.read()
    assert len(FENCE.findall(text)) % 2 == 0
    assert not re.search(r"^```(py|python3|pycon)\s*$", text, re.M), "label Python blocks ```python"


@pytest.mark.parametrize("name", DOCS)
def test_the_python_blocks_run_as_one_script(name, tmp_path):
    code = blocks(name)
    script = tmp_path / "blocks.py"
    # each block keeps its own line numbers in a traceback's "line N" (a comment marks its start)
    script.write_text("".join(f"# ---- {name}, block {i + 1}\n{block}" for i, block in enumerate(code)))
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600, env=env)
    assert done.returncode == 0, f"{name}:\n{done.stdout[-3000:]}\n{done.stderr[-6000:]}"
