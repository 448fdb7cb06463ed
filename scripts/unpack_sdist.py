"""unpack_sdist.py SDIST DEST: makes DEST hold exactly the files of the sdist.

Used by scripts/envs.py, which builds the tested wheel from DEST with a
persistent CMake build directory. A file is written only when it is new or
its content changed (so only it gets a new modification time and only what
depends on it is recompiled), and files the sdist no longer has are removed.
Unpacking over the old tree would not do: an sdist's members all carry one
fixed time, so changed sources would look older than their objects.
"""

import shutil
import sys
import tarfile
import tempfile
from pathlib import Path


def sync(source: Path, dest: Path) -> None:
    wanted = set()
    for path in sorted(source.rglob("*")):
        if path.is_dir():
            continue
        rel = path.relative_to(source)
        wanted.add(rel)
        target = dest / rel
        if target.is_file() and target.read_bytes() == path.read_bytes():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_symlink() or target.exists():
            target.unlink()
        shutil.copyfile(path, target)
        shutil.copymode(path, target)
    for path in sorted(dest.rglob("*"), reverse=True):  # children before their folders
        rel = path.relative_to(dest)
        if path.is_dir() and not path.is_symlink():
            if not any(path.iterdir()):
                path.rmdir()
        elif rel not in wanted:
            path.unlink()


def main(sdist: str, dest: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        with tarfile.open(sdist) as archive:
            # The "data" filter where this Python has it (3.11.4 and later).
            safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            archive.extractall(tmp, **safe)
        (top,) = Path(tmp).iterdir()  # velkor-<version>/
        Path(dest).mkdir(parents=True, exist_ok=True)
        sync(top, Path(dest))


if __name__ == "__main__":
    main(*sys.argv[1:])
