#!/usr/bin/env python3
"""Fetch the pinned source distributions of sources.lock, check their sha256 and unpack them.

    fetch.py [--dest DIR] [NAME ...]

Each sdist is downloaded with ``pip download --no-binary :all: --no-deps`` into DIR/sdist (default
third_party/.cache), verified against the hash in sources.lock and unpacked into DIR/src/<name>.
A mismatch removes the download and fails loudly. Already unpacked and verified packages are skipped.

The pip is the one of the interpreter that runs this script; inside the isolated environment of
`pip install .` or `pip wheel .` that is the build requirement of pyproject.toml. It finds the package
index through its own configuration (configuration files and PIP_* variables).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def read_lock():
    pins = {}
    for line in (HERE / "sources.lock").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version, sha = line.split()
            pins[name] = (version, sha)
    return pins


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def norm(name):
    return name.replace("-", "_").replace(".", "_").lower()


def find_sdist(folder, name, version):
    for p in folder.glob("*.tar.gz"):
        stem = p.name[: -len(".tar.gz")]
        if norm(stem) == norm(f"{name}-{version}"):
            return p
    return None


def fetch(name, version, sha, dest):
    sdists = dest / "sdist"
    unpacked = dest / "src" / norm(name)
    stamp = unpacked / ".lumetra-sha256"
    if stamp.is_file() and stamp.read_text().strip() == sha:
        return unpacked
    sdists.mkdir(parents=True, exist_ok=True)
    path = find_sdist(sdists, name, version)
    if path is None:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-binary", ":all:", "--no-deps",
             "-d", str(sdists), f"{name}=={version}"],
            check=True,
        )
        path = find_sdist(sdists, name, version)
        if path is None:
            sys.exit(f"fetch: pip did not leave an sdist of {name} {version} in {sdists}")
    got = sha256(path)
    if got != sha:
        path.unlink()
        sys.exit(f"fetch: SHA256 MISMATCH for {name} {version}: expected {sha}, got {got}; download removed")
    if unpacked.exists():
        shutil.rmtree(unpacked)
    tmp = unpacked.with_name(unpacked.name + ".tmp")
    if tmp.exists():
        shutil.rmtree(tmp)
    tmp.mkdir(parents=True)
    with tarfile.open(path) as tar:
        if hasattr(tarfile, "data_filter"):
            tar.extractall(tmp, filter="data")
        else:
            tar.extractall(tmp)
    (top,) = [p for p in tmp.iterdir()]
    top.rename(unpacked)
    tmp.rmdir()
    stamp.write_text(sha + "\n")
    return unpacked


def main(argv):
    dest = HERE / ".cache"
    names = []
    it = iter(argv)
    for a in it:
        if a == "--dest":
            dest = Path(next(it)).resolve()
        else:
            names.append(a)
    pins = read_lock()
    for name in names or list(pins):
        if name not in pins:
            sys.exit(f"fetch: {name} is not pinned in sources.lock")
        version, sha = pins[name]
        print(fetch(name, version, sha, dest))


if __name__ == "__main__":
    main(sys.argv[1:])
