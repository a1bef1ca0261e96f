"""Fixtures that several test files share."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import pravol


@pytest.fixture(scope="session")
def table():
    """A flat cosmology tabulated finely up to z = 2."""
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=20000)


@pytest.fixture(scope="session")
def flat():
    """A flat cosmology tabulated up to z = 3, beyond the bias tables of the
    correction tests."""
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=3.0, n_samples=3000)


class OutOfRoom:
    """A folder where writes run out of room, and a way to write there: Python
    code run in a child process, on a small tmpfs mounted over the folder when
    the tests run as root, else under a file size limit (as with ulimit -f)."""

    def __init__(self, folder):
        self.folder = folder
        self.mounted = False
        folder.mkdir()
        if os.geteuid() == 0 and shutil.which("mount"):
            self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(folder)],
                                          capture_output=True).returncode == 0

    def limit(self):
        if not self.mounted:
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    def run(self, code):
        """Runs code with numpy as np, pravol and pravol.io as io imported; the
        child prints the pravol.Error it raises and exits 0, or exits 1 when
        no error is raised."""
        script = "import sys\nimport numpy as np\nimport pravol\nfrom pravol import io\ntry:\n" + \
            textwrap.indent(textwrap.dedent(code), "    ") + \
            "\nexcept pravol.Error as error:\n    print(error)\n    sys.exit(0)\nsys.exit(1)\n"
        # Python ignores SIGXFSZ, so a write past the limit fails instead of ending the
        # child; -P keeps the source tree off the path, so the installed package is used.
        return subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                              preexec_fn=self.limit)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.folder)], capture_output=True)


@pytest.fixture
def out_of_room(tmp_path):
    if sys.platform != "linux":
        pytest.skip("neither a small file system nor a file size limit can be had here")
    room = OutOfRoom(tmp_path / "full")
    yield room
    room.close()
