"""The Python blocks of the README and the user's guide run as written: each
document's blocks in order, in one namespace, in a temporary directory, so
that a block may use what an earlier one made and the files it writes. The
guide's blocks import nothing but the standard library, numpy, pravol and
the packages of the `guide` group of pyproject.toml, which the guide tells
its readers to install; the README's import only numpy and pravol."""

import ast
import pathlib
import re
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
# What the README's main command installs: the package and its dependencies.
INSTALLED = {"pravol", *PROJECT["dependencies"]}
NEEDS = {"README.md": INSTALLED, "docs/guide.md": INSTALLED | set(PROJECT["optional-dependencies"]["guide"])}


def blocks(name):
    found = BLOCK.findall((ROOT / name).read_text(encoding="utf-8"))
    assert found, f"{name} has no python block"
    return found


def imported(source):
    """The top-level modules that a block imports, outside the standard library."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names - set(sys.stdlib_module_names)


@pytest.mark.parametrize("name", ["README.md", "docs/guide.md"])
def test_python_blocks_run(name, tmp_path, monkeypatch, capsys):
    # Each of these packages installs a module of its own name.
    assert set().union(*map(imported, blocks(name))) <= NEEDS[name]
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__guide__"}
    for k, source in enumerate(blocks(name)):
        # Number the blocks in tracebacks, so that a failure points at one.
        exec(compile(source, f"{name}, python block {k + 1}", "exec"), namespace)
    assert "pravol: " in capsys.readouterr().out
