"""The Python module against the program: the same bytes, the same trees, the same
refusals, as the exceptions a Python user expects."""

import os
import random
import re
import struct
import subprocess
from pathlib import Path

import pytest

import kelx

KELX = os.environ.get("KELX_BINARY", "kel-x")
README = Path(__file__).resolve().parents[2] / "README.md"


def record(name: bytes, size: int = 0, flags: int = 0) -> bytes:
    return name.ljust(48, b"\0") + struct.pack("<II", size, flags)


def container(*parts: bytes, count: int = 0) -> bytes:
    return b"kElvo\0\0\0" + struct.pack("<IIII", count, 0, 0, 0) + b"".join(parts)


END = record(b"")


def run(cwd, *args):
    return subprocess.run([KELX, *args], cwd=cwd, capture_output=True).returncode


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): (None if p.is_dir() else p.read_bytes()) for p in sorted(root.rglob("*"))}


def random_tree(root: Path, seed: int) -> None:
    rng = random.Random(seed)
    folders = [root]
    root.mkdir()
    for _ in range(40):
        parent = rng.choice(folders)
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789._-") for _ in range(rng.randint(1, 48)))
        if name in (".", "..") or (parent / name).exists():
            continue
        if rng.random() < 0.25:
            (parent / name).mkdir()
            folders.append(parent / name)
        else:
            (parent / name).write_bytes(rng.randbytes(rng.choice([0, 1, 4095, 4096, 4097, rng.randint(0, 70000)])))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_trees_round_trip_and_match_the_program(tmp_path, seed):
    random_tree(tmp_path / "save", seed)
    kelx.pack(tmp_path / "save", tmp_path / "lib.kel")
    assert run(tmp_path, "a", "save") == 0
    assert (tmp_path / "lib.kel").read_bytes() == (tmp_path / "save.kel").read_bytes()

    with kelx.open(tmp_path / "lib.kel") as k:
        k.verify()
        k.extractall(tmp_path / "lib")
        names = k.getnames()
    (tmp_path / "save").rename(tmp_path / "original")
    assert run(tmp_path, "x", "save") == 0
    assert tree(tmp_path / "lib") == tree(tmp_path / "save") == tree(tmp_path / "original")
    assert sorted(names) == sorted(tree(tmp_path / "original"))


def test_reading_members_and_writing_entry_by_entry(tmp_path):
    icon_sys = b"P" + bytes(259) + b"a.ico" + bytes(964 - 265)
    (tmp_path / "a.ico").write_bytes(b"i" * 100)
    with kelx.open(tmp_path / "built.kel", "w") as k:
        k.writestr("icon.sys", icon_sys)
        k.add(tmp_path / "a.ico")
        k.writestr("sub/x.bin", b"0123456789")
    data = (tmp_path / "built.kel").read_bytes()
    assert len(data) == 1434
    assert struct.unpack_from("<III", data, 8) == (6, 80, 1100)

    with kelx.open(data) as k:
        members = list(k)
        assert [(m.name, m.is_dir(), m.size) for m in members] == [
            ("icon.sys", False, 964), ("a.ico", False, 100), ("sub", True, 0), ("sub/x.bin", False, 10)]
        assert members[1].offset == 1100
        assert k.read("sub/x.bin") == b"0123456789"
        k.extract("sub/x.bin", tmp_path / "one")
    assert tree(tmp_path / "one") == {"sub": None, "sub/x.bin": b"0123456789"}

    # A block that fails writes nothing.
    with pytest.raises(RuntimeError):
        with kelx.open(tmp_path / "never.kel", "w") as k:
            k.writestr("a", b"1")
            raise RuntimeError
    assert not (tmp_path / "never.kel").exists()
    with pytest.raises(kelx.UnsupportedNameError):
        kelx.open(tmp_path / "bad.kel", "w").writestr("n" * 49, b"")


HOSTILE = [
    ("not a container", b"PK\3\4" + bytes(40), kelx.FormatError),
    ("short header", b"kElvo\0\0\0", kelx.ReadError),
    ("no end record", container(record(b"f", 1), b"!"), kelx.CorruptedError),
    ("dot-dot", container(record(b"..", 1), b"!", END), kelx.CorruptedError),
    ("separator", container(record(b"a/b", 0, 0x20), END, END), kelx.CorruptedError),
    ("repeated name", container(record(b"a", 1), b"1", record(b"a", 0, 0x20), END, END), kelx.CorruptedError),
    ("cut contents", container(record(b"f", 5000), b"x" * 100), kelx.ReadError),
]


@pytest.mark.parametrize("label,data,error", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_containers_raise_what_the_program_exits_with(tmp_path, label, data, error):
    (tmp_path / "save.kel").write_bytes(data)
    status = run(tmp_path, "x", "save")
    with pytest.raises(error) as raised:
        with kelx.open(tmp_path / "save.kel") as k:
            k.extractall(tmp_path / "lib")
    assert raised.value.code & 0xFF == status
    assert raised.value.path == str(tmp_path / "save.kel")
    assert not (tmp_path / "lib").exists()


def test_extraction_refuses_links_and_writes_nothing_outside(tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "target").mkdir()
    (tmp_path / "target" / "sub").symlink_to(tmp_path / "outside")
    data = container(record(b"sub", 0, 0x20), record(b"x", 1), b"!", END, END)
    with kelx.open(data) as k:
        with pytest.raises(kelx.FolderError) as raised:
            k.extractall(tmp_path / "target")
    assert raised.value.path == str(tmp_path / "target" / "sub")
    assert list((tmp_path / "outside").iterdir()) == []

    with pytest.raises(kelx.ReadError) as missing:
        kelx.open(tmp_path / "none.kel")
    assert missing.value.system_message == "No such file or directory"


def test_the_readme_example_runs(tmp_path):
    example = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    save = tmp_path / "save"
    (save / "sub").mkdir(parents=True)
    (save / "sub" / "x.bin").write_bytes(b"0123456789")
    previous = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile(example, "README.md", "exec"), {})
    finally:
        os.chdir(previous)
    assert (tmp_path / "restored" / "sub" / "x.bin").read_bytes() == b"0123456789"
