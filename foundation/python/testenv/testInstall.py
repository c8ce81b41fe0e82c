"""cmake --install puts the package where python3 finds it for the prefix,
and a moved prefix still works: the modules load the installed libraries
through their run path, not copies."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

COMPONENTS = ["lqFoundationRuntime", "vxRuntime", "lqtoolkitPython"]

PROBE = r"""
import lqtoolkit.foundation as foundation, lqtoolkit.vx as vx
names = vx.Instancer.GetBuiltinPrimvarNames()
assert [str(n) for n in names] == ["translate", "rotate", "scale", "instanceTransform"]
assert names[0] is vx.InstancerTokens.translate
print(foundation.__file__)
print(vx._vx.__file__)
for line in open("/proc/self/maps"):
    if "liblqFoundation" in line or "libvx" in line:
        print(line.split()[-1])
"""


def Install(prefix: Path) -> Path:
    for component in COMPONENTS:
        subprocess.run(
            [os.environ["LQ_CMAKE"], "--install", os.environ["LQ_BUILD_DIR"], "--prefix", str(prefix),
             "--component", component],
            check=True, capture_output=True, timeout=120,
        )
    (package,) = prefix.glob("lib/python3*/*-packages/lqtoolkit")
    return package.parent


def Probe(packages: Path) -> list[str]:
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(packages)
    result = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=60,
                            env=environment, cwd="/")
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_an_installed_and_moved_prefix_imports(tmp_path: Path) -> None:
    first = tmp_path / "first"
    packages = Install(first)
    # Only Python files and the two extension modules: the libraries stay
    # where they were installed.
    shipped = sorted(p.relative_to(packages).as_posix() for p in packages.rglob("*") if p.is_file())
    libraries = [p for p in shipped if ".so" in p]
    assert len(libraries) == 2 and libraries[0].startswith("lqtoolkit/foundation/_foundation.")
    assert libraries[1].startswith("lqtoolkit/vx/_vx.")
    assert "lqtoolkit/py.typed" in shipped and "lqtoolkit/vx/_vx.pyi" in shipped
    for place in (first, tmp_path / "moved"):
        if place != first:
            shutil.move(str(first), str(place))
            packages = place / packages.relative_to(first)
        loaded = Probe(packages)
        assert all(path.startswith(str(place)) for path in loaded), loaded
        assert any("liblqFoundation.so" in path for path in loaded[2:])
        assert any("libvx.so" in path for path in loaded[2:])
