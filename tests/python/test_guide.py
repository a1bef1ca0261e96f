"""The Python blocks of the README and the user's guide run as written: each
document's blocks in order, in one namespace, in a temporary directory, so
that a block may use what an earlier one made and the files it writes."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks(name):
    found = BLOCK.findall((ROOT / name).read_text(encoding="utf-8"))
    assert found, f"{name} has no python block"
    return found


@pytest.mark.parametrize("name", ["README.md", "docs/guide.md"])
def test_python_blocks_run(name, tmp_path, monkeypatch, capsys):
    if name == "docs/guide.md":
        # The guide finds pixel centres with healpy, reads products with astropy and
        # pandas and limits the threads with threadpoolctl.
        pytest.importorskip("healpy")
        pytest.importorskip("astropy")
        pytest.importorskip("pandas")
        pytest.importorskip("threadpoolctl")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__guide__"}
    for k, source in enumerate(blocks(name)):
        # Number the blocks in tracebacks, so that a failure points at one.
        exec(compile(source, f"{name}, python block {k + 1}", "exec"), namespace)
    assert "pravol: " in capsys.readouterr().out
