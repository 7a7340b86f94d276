"""The binary wheel of ./run wheel: built from the sdist and repaired, then installed into a
fresh virtual environment, where it imports, fits exactly as the module built from this tree
does, and loads no Ceres, glog, gflags or BLAS/LAPACK library of the system.

Building the wheel compiles the module once more (a few minutes on two cores), so these tests
run where the CI variable is set and are skipped elsewhere; run them with
``CI=true python -m pytest tests/python/test_wheel.py``. With VORNAKE_WHEEL_DIR naming a
directory that ./run wheel has built into, they check that sdist and wheel instead of building.
"""

import json
import os
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
# The wheel is built for the Python of ./run's environment, which runs these tests.
PYTHON = f"{sys.version_info.major}{sys.version_info.minor}"

pytestmark = pytest.mark.skipif(
    not os.environ.get("CI"),
    reason="builds the wheel (minutes): runs on CI, or with CI=true",
)

# Libraries every Linux system has, which a manylinux wheel takes from the system.
SYSTEM = re.compile(r"^(linux-vdso|ld-linux|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl"
                    r"|librt)\.so")
# The libraries the module must never take from the system.
VENDORED = re.compile(r"ceres|glog|gflags|blas|lapack|atlas|cholmod|cxsparse|spqr"
                      r"|suitesparse|metis|gfortran|quadmath|gomp|unwind")


def environment(**extra):
    """The environment of a child process without the settings that would put another
    module ahead of the installed one, or a sanitizer runtime into the build."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    return env | extra


def run(*command, timeout=600, **kwargs):
    out = subprocess.run([str(c) for c in command], capture_output=True, text=True,
                         timeout=timeout, **kwargs)
    assert out.returncode == 0, f"{command}\n{out.stdout}\n{out.stderr}"
    return out


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The directory ./run wheel built the sdist and the wheel into."""
    if os.environ.get("VORNAKE_WHEEL_DIR"):
        return Path(os.environ["VORNAKE_WHEEL_DIR"])
    out = tmp_path_factory.mktemp("dist")
    run(ROOT / "run", "wheel", out, cwd=ROOT, env=environment(), timeout=3600)
    return out


@pytest.fixture(scope="module")
def wheel(dist):
    (found,) = dist.glob("vornake-*.whl")
    return found


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    """A fresh virtual environment with NumPy from the package index and the wheel."""
    where = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", where)
    pip = [where / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    run(*pip, "numpy>=1.26", env=environment())
    run(*pip, wheel, env=environment())
    return where


def site_packages(venv):
    (found,) = (venv / "lib").glob("python3.*/site-packages")
    return found


def test_dist_holds_the_sdist_and_a_manylinux_wheel(dist, wheel):
    assert sorted(p.name for p in dist.iterdir()) == sorted(
        [f"vornake-{VERSION}.tar.gz", wheel.name])
    # The policy is the oldest one the wheel's symbols allow, at most the build machine's.
    tag = re.fullmatch(rf"vornake-{re.escape(VERSION)}-cp{PYTHON}-cp{PYTHON}-(\S+)\.whl",
                       wheel.name)
    assert tag, wheel.name
    policy = re.fullmatch(r"manylinux_2_(\d+)_x86_64(\..*)?", tag.group(1))
    assert policy, tag.group(1)
    glibc = os.confstr("CS_GNU_LIBC_VERSION")
    assert int(policy.group(1)) <= int(glibc.split()[1].split(".")[1])
    assert wheel.stat().st_size <= 60 * 2**20

    names = zipfile.ZipFile(wheel).namelist()
    libraries = [n for n in names if n.startswith("vornake.libs/")]
    # Ceres is linked into the module; the libraries it calls come with the wheel.
    assert any("glog" in n for n in libraries) and any("lapack" in n for n in libraries)
    assert not any("ceres" in n for n in libraries)
    for name in ["_vornake.pyi", "_vornake-stubs/__init__.pyi", "vornake/__init__.py",
                 "vornake/py.typed", f"vornake-{VERSION}.dist-info/METADATA"]:
        assert name in names
    assert sum(re.fullmatch(rf"_vornake\.cpython-{PYTHON}-x86_64-linux-gnu\.so", n) is not None
               for n in names) == 1

    # The sdist is the source tree as git knows it, without build trees or environments.
    with tarfile.open(dist / f"vornake-{VERSION}.tar.gz") as sdist:
        members = {m.split("/", 1)[1] for m in sdist.getnames() if "/" in m}
    for name in ["pyproject.toml", "CMakeLists.txt", "README.md", "run", "python/module.cpp",
                 "python/vornake/__init__.py", "src/estimators/frame.cpp",
                 "include/vornake/estimators.hpp"]:
        assert name in members, name
    top = {m.split("/")[0] for m in members}
    assert not top & {"build", "dist", ".git"} and not [t for t in top if t.startswith(".venv")]


# Fits of a few series by every estimator, with the simulated series themselves, written
# as hexadecimal floats (exact), and where the modules came from.
FIXTURES = """
import json, sys
import numpy as np
import _vornake, vornake as vk

def exact(values):
    return [float(v).hex() for v in np.atleast_1d(values)]

out = {"version": vk.__version__, "module": _vornake.__file__, "package": vk.__file__,
       "fits": {}}
series = {
    "arma11": vk.simulate(phi=[0.7], theta=[0.3], mu=20.0, n=300, seed=42),
    "ar2": vk.simulate(phi=[0.5, -0.3], mu=-3.0, n=250, seed=7),
    "ma2": vk.simulate(theta=[0.4, 0.25], n=200, seed=11),
}
series["arma11 with outliers"] = series["arma11"].copy()
series["arma11 with outliers"][[40, 120, 121, 250]] += [15.0, -12.0, 20.0, 9.0]
orders = {"arma11": (1, 1), "ar2": (2, 0), "ma2": (0, 2), "arma11 with outliers": (1, 1)}
for name, y in series.items():
    out["fits"][name + " series"] = exact(y)
    model = vk.arma_model(y, *orders[name])
    for estimator in vk.ESTIMATORS:
        fit = getattr(vk, estimator)(model)
        out["fits"][f"{name} {estimator}"] = {
            "phi": exact(fit.params.phi), "theta": exact(fit.params.theta),
            "mu": exact(fit.params.mu), "final_cost": exact(fit.result.final_cost),
            "convergence": fit.result.convergence, "method": fit.result.method.name,
        }
json.dump(out, sys.stdout)
"""


def fixtures(python, *flags, cwd):
    return json.loads(run(python, *flags, "-c", FIXTURES, cwd=cwd, env=environment()).stdout)


def test_wheel_fits_as_the_source_build_to_the_last_bit(venv, tmp_path):
    # -I: the interpreter of the fresh environment sees nothing but its own site-packages.
    installed = fixtures(venv / "bin" / "python", "-I", cwd=tmp_path)
    source = json.loads(run(sys.executable, "-c", FIXTURES, cwd=tmp_path).stdout)
    site = site_packages(venv)
    assert Path(installed["module"]).parent == site
    assert Path(installed["package"]).parent.parent == site
    assert Path(source["module"]).parent != site
    assert installed["version"] == source["version"] == VERSION
    assert len(installed["fits"]) == 4 * (1 + 6)
    assert installed["fits"] == source["fits"]


def test_installed_module_resolves_and_loads_its_libraries_from_the_wheel(venv, tmp_path):
    site = site_packages(venv)
    (module,) = site.glob(f"_vornake.cpython-{PYTHON}-*.so")
    resolved = {}
    for line in run("ldd", module).stdout.splitlines():
        if "=>" in line:
            name, _, path = line.strip().partition(" => ")
            resolved[name] = path.split(" (")[0]
    assert resolved and not [n for n, p in resolved.items() if p == "not found"], resolved
    outside = {n: p for n, p in resolved.items()
               if not SYSTEM.match(n) and not Path(p).is_relative_to(site)}
    assert not outside
    assert any(VENDORED.search(n) for n in resolved)

    # What the process maps once it has imported the module and fitted.
    probe = ("import vornake as vk; y = vk.simulate(phi=[0.5], n=200, seed=3); "
             "vk.bip_mm(vk.arma_model(y, 1, 0)); vk.mle(vk.arma_model(y, 1, 0)); "
             "print(open('/proc/self/maps').read())")
    maps = run(venv / "bin" / "python", "-I", "-c", probe, cwd=tmp_path,
               env=environment()).stdout
    # Lines of /proc/self/maps: address, permissions, offset, device, inode, path.
    mapped = {fields[5] for fields in map(str.split, maps.splitlines())
              if len(fields) == 6 and ".so" in fields[5]}
    libraries = {p for p in mapped if VENDORED.search(Path(p).name)}
    assert libraries and all(Path(p).is_relative_to(site) for p in libraries), libraries


def test_installed_command_line_and_version(venv, tmp_path):
    out = run(venv / "bin" / "vornake", "--version", cwd=tmp_path, env=environment())
    assert out.stdout.split() == ["vornake", VERSION]
    simulated = run(venv / "bin" / "vornake", "simulate", "--phi", "0.6", "-n", "200",
                    "--seed", "5", cwd=tmp_path, env=environment()).stdout
    fit = run(venv / "bin" / "vornake", "fit", "-", "-p", "1", "-q", "0", "--method", "mm",
              "--json", input=simulated, cwd=tmp_path, env=environment())
    assert json.loads(fit.stdout)["convergence"] is True
