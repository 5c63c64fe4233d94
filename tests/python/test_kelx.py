"""The Python module against the program: the same bytes, the same trees, the same
refusals, as the exceptions a Python user expects."""

import array
import contextlib
import errno
import gc
import importlib.metadata
import io
import json
import os
import pickle
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import threading
import time
import types
import zipfile
from builtins import open as builtins_open
from pathlib import Path

import pytest

import kelx

KELX = os.environ.get("KELX_BINARY", "kel-x")
LIBRARY_GUIDE = Path(__file__).resolve().parents[2] / "docs" / "library.md"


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

    with kelx.open(data=data) as k:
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


def test_a_backslash_in_a_name_is_refused_only_where_it_would_be_made(tmp_path):
    # 表.txt as the Windows program packs it under code page 932 (95 5C): whole here,
    # with a name this platform does not make.
    data = container(record(b"f", 1), b"1", record(b"\x95\\.txt", 1), b"2", END, count=3)
    (tmp_path / "save.kel").write_bytes(data)
    assert run(tmp_path, "l", "save") == 0
    status = run(tmp_path, "x", "save")
    with kelx.open(tmp_path / "save.kel") as k:
        k.verify()
        assert len(k.getmembers()) == 2
        assert k.read("f") == b"1"
        with pytest.raises(kelx.CorruptedError) as raised:
            k.extractall(tmp_path / "lib")
    assert raised.value.code & 0xFF == status
    assert raised.value.system_message == "record at offset 81: a backslash in the name"
    assert (tmp_path / "lib" / "f").read_bytes() == b"1"


def test_extraction_refuses_links_and_writes_nothing_outside(tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "target").mkdir()
    (tmp_path / "target" / "sub").symlink_to(tmp_path / "outside")
    data = container(record(b"sub", 0, 0x20), record(b"x", 1), b"!", END, END)
    with kelx.open(data=data) as k:
        with pytest.raises(kelx.FolderError) as raised:
            k.extractall(tmp_path / "target")
    assert raised.value.path == str(tmp_path / "target" / "sub")
    assert list((tmp_path / "outside").iterdir()) == []

    with pytest.raises(kelx.ReadError) as missing:
        kelx.open(tmp_path / "none.kel")
    assert missing.value.system_message == "No such file or directory"


def test_the_guides_example_runs(tmp_path):
    example = re.search(r"```python\n(.*?)```", LIBRARY_GUIDE.read_text(), re.S).group(1)
    save = tmp_path / "save"
    (save / "sub").mkdir(parents=True)
    (save / "sub" / "x.bin").write_bytes(b"0123456789")
    previous = os.getcwd()
    os.chdir(tmp_path)
    try:
        exec(compile(example, "docs/library.md", "exec"), {})
    finally:
        os.chdir(previous)
    assert (tmp_path / "restored" / "sub" / "x.bin").read_bytes() == b"0123456789"


def mypy(*args: str) -> subprocess.CompletedProcess:
    """mypy (or its stubtest) run on the kelx this suite imports: an installed one, with
    its py.typed, where the interpreter finds it; one in a build folder through
    MYPYPATH, which may not name site-packages."""
    if subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (apt-get install mypy)")
    package = Path(kelx.__file__).resolve().parent.parent
    env = dict(os.environ)
    if package.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env)


def test_the_guides_example_and_the_package_type_check_strictly(tmp_path):
    example = re.search(r"```python\n(.*?)```", LIBRARY_GUIDE.read_text(), re.S).group(1)
    (tmp_path / "example.py").write_text(example)
    strict = ["mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull]
    done = mypy(*strict, str(tmp_path / "example.py"))
    assert done.returncode == 0, done.stdout
    # The whole package as it ships, __main__ too, and the stub against what it stubs.
    done = mypy(*strict, "-p", "kelx")
    assert done.returncode == 0, done.stdout
    done = mypy("mypy.stubtest", "kelx")
    assert done.returncode == 0, done.stdout


def example(tmp_path) -> Path:
    """The worked example's tree packed into example.kel."""
    save = tmp_path / "save"
    (save / "sub").mkdir(parents=True)
    (save / "icon.sys").write_bytes(b"P" + bytes(259) + b"a.ico" + bytes(964 - 265))
    (save / "a.ico").write_bytes(b"i" * 100)
    (save / "sub" / "x.bin").write_bytes(b"0123456789")
    kelx.pack(save, tmp_path / "example.kel")
    return tmp_path / "example.kel"


def test_a_reader_keeps_its_container_when_the_name_is_replaced(tmp_path):
    path = example(tmp_path)
    with kelx.open(path) as k:
        (tmp_path / "save" / "sub" / "x.bin").write_bytes(b"zz")
        kelx.pack(tmp_path / "save", path)  # the name now holds another container
        assert k.read("sub/x.bin") == b"0123456789"
        k.extractall(tmp_path / "out")
    assert (tmp_path / "out" / "sub" / "x.bin").read_bytes() == b"0123456789"


def test_every_kind_of_source_opens(tmp_path):
    path = example(tmp_path)
    data = path.read_bytes()
    with builtins_open(path, "rb") as file:
        sources = [
            kelx.open(str(path)), kelx.open(os.fsencode(path)), kelx.open(path), kelx.open(file),
            kelx.open(io.BytesIO(data)), kelx.open(data=data), kelx.open(data=bytearray(data)),
            kelx.open(data=memoryview(data)),
        ]
        for k in sources:
            assert k.namelist() == ["a.ico", "icon.sys", "sub", "sub/x.bin"]
            assert len(k) == 4 and "sub/x.bin" in k and "nope" not in k
            assert [i.name for i in k.infolist()] == k.getnames()
            assert k.read("a.ico") == b"i" * 100
            assert repr(k).startswith("<kelx.KelFile ")
            k.close()
    # A buffer read in place cannot change size under the reader.
    buffer = bytearray(data)
    k = kelx.open(data=buffer)
    with pytest.raises(BufferError):
        buffer.append(0)
    k.close()


def test_names_that_are_not_utf8_round_trip(tmp_path):
    save = tmp_path / "save"
    save.mkdir()
    name = os.fsdecode(b"\xfe.bin")
    (save / name).write_bytes(b"x")
    kelx.pack(save, tmp_path / "a.kel")
    with kelx.open(tmp_path / "a.kel") as k:
        assert k.getnames() == [name]
        assert k.read(name) == b"x"
        k.extractall(tmp_path / "out")
    with kelx.open(tmp_path / "b.kel", "w") as k:
        k.add(save)
    assert os.listdir(os.fsencode(tmp_path / "out")) == [b"\xfe.bin"]
    with kelx.open(tmp_path / "b.kel") as k:
        assert k.getnames() == ["save", "save/" + name]


def test_errors_are_oserrors_where_the_system_failed(tmp_path):
    path = example(tmp_path)
    with pytest.raises(FileNotFoundError) as missing:
        kelx.open(tmp_path / "none.kel")
    assert isinstance(missing.value, kelx.ReadError)
    assert missing.value.errno == errno.ENOENT and missing.value.filename == str(tmp_path / "none.kel")
    assert missing.value.strerror == missing.value.system_message == "No such file or directory"

    with pytest.raises(FileNotFoundError) as no_folder:
        kelx.open(tmp_path / "no" / "such" / "x.kel", "w")
    assert isinstance(no_folder.value, kelx.WriteError)
    if os.geteuid() != 0:
        (tmp_path / "locked").mkdir(mode=0o500)
        with pytest.raises(PermissionError):
            kelx.open(tmp_path / "locked" / "x.kel", "w")

    with kelx.open(path) as k:
        for call in (k.read, k.open, k.extract, k.getmember, lambda n: k.extractall(tmp_path / "o", [n])):
            with pytest.raises(KeyError):
                call("missing")
    assert not (tmp_path / "o").exists()

    # What the container itself decides is no OSError.
    (tmp_path / "bad.kel").write_bytes(b"PK\3\4" + bytes(40))
    with pytest.raises(kelx.FormatError) as bad:
        kelx.open(tmp_path / "bad.kel")
    assert not isinstance(bad.value, OSError)


@pytest.mark.parametrize("call,parameter", [
    (lambda: kelx.open(42), "file"),
    (lambda: kelx.open(data="text"), "data"),
    (lambda: kelx.pack(1, "x.kel"), "folder"),
    (lambda: kelx.open(os.devnull, "w").writestr(3, b""), "name"),
    (lambda: kelx.open(os.devnull, "w").writestr("a", 3), "data"),
    (lambda: kelx.open(os.devnull, "w").addfile(kelx.KelInfo("a", size=3.0), io.BytesIO(b"abc")), "size"),
])
def test_wrong_types_say_which_parameter(call, parameter):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith(parameter)


def test_zero_bytes_in_names_are_refused_and_nothing_is_written(tmp_path):
    """A zero byte in a path or a member's name is refused as open() refuses it, never
    taken for the shorter name the library's strings would end at."""
    (tmp_path / "save" / "sub").mkdir(parents=True)
    (tmp_path / "save" / "a.ico").write_bytes(b"icon")
    (tmp_path / "save" / "sub" / "x.bin").write_bytes(b"0123456789")
    kelx.pack(tmp_path / "save", tmp_path / "save.kel")
    reading = kelx.open(tmp_path / "save.kel")
    writing = kelx.open(tmp_path / "n.kel", "w")
    calls = [
        lambda: kelx.open(str(tmp_path / "made.kel") + "\0.txt", "w"),
        lambda: kelx.open(str(tmp_path / "save.kel") + "\0.txt"),
        lambda: reading.extractall(str(tmp_path / "inside") + "\0/../../elsewhere"),
        lambda: reading.getmember("sub/x.bin\0.exe"),
        lambda: reading.read(b"sub/x.bin\0.exe"),
        lambda: reading.extract("a.ico", str(tmp_path / "one") + "\0x"),
        lambda: writing.writestr("sub/\0", b"x"),
        lambda: writing.writestr("a\0b", b"x"),
        lambda: writing.addfile(kelx.KelInfo("c\0d", size=0), io.BytesIO()),
        lambda: writing.add(tmp_path / "save.kel", arcname="e\0f"),
        lambda: kelx.pack(str(tmp_path / "save") + "\0x", tmp_path / "p.kel"),
        lambda: kelx.unpack(tmp_path / "save.kel", str(tmp_path / "u") + "\0"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    assert "sub/x.bin\0.exe" not in reading
    writing.close()
    reading.close()
    with kelx.open(tmp_path / "n.kel") as k:
        assert k.getnames() == []
    assert sorted(os.listdir(tmp_path)) == ["n.kel", "save", "save.kel"]


def test_a_failing_add_adds_nothing_and_absolute_names_are_refused(tmp_path):
    tree = tmp_path / "tree"
    (tree / "a").mkdir(parents=True)
    (tree / "a" / "f").write_bytes(b"1")
    os.mkfifo(tree / "z-pipe")
    (tmp_path / "g").write_bytes(b"2")
    with kelx.open(tmp_path / "x.kel", "w") as k:
        with pytest.raises(kelx.ReadError):
            k.add(tree)
        with pytest.raises(kelx.UnsupportedNameError):
            k.add(tmp_path / "g", arcname="/abs")
        with pytest.raises(kelx.UnsupportedNameError):
            k.writestr("/abs", b"")
        k.add(tmp_path / "g")
    with kelx.open(tmp_path / "x.kel") as k:
        assert k.getnames() == ["g"]


def test_an_unclosed_writer_warns_and_writes_nothing(tmp_path):
    k = kelx.open(tmp_path / "w.kel", "w")
    k.writestr("a", b"1")
    with pytest.warns(ResourceWarning):
        del k
        gc.collect()
    assert not (tmp_path / "w.kel").exists()


def test_extraction_makes_missing_parents_and_reports_progress(tmp_path):
    path = example(tmp_path)
    events = []
    with kelx.open(path) as k:
        k.extractall(tmp_path / "deep" / "a" / "b", progress=events.append)
    assert (tmp_path / "deep" / "a" / "b" / "sub" / "x.bin").read_bytes() == b"0123456789"
    # Each event names its entry and gives its size, before a byte of it moves, and
    # each file's bytes are told once they have moved, however few.
    assert ("file", "sub/x.bin", 10, 0, 0) in [event[:5] for event in events]
    assert ("transfer", "sub/x.bin", 10, 10, 10) in [event[:5] for event in events]
    assert kelx.Progress("folder", "", 0, 0, 0, 0, 0) in events
    (tmp_path / "save" / "big").write_bytes(b"b" * 3000000)
    packed = []
    kelx.pack(tmp_path / "save", tmp_path / "again.kel", progress=packed.append)
    assert ("file", "a.ico", 100) in [event[:3] for event in packed]
    assert ("transfer", "big", 3000000, 3000000, 3000000) in [event[:5] for event in packed]
    # One pass, as kel-x x makes it, into the folder kel-x x would make.
    unpacked = []
    kelx.unpack(tmp_path / "again.kel", progress=unpacked.append, threads=1)
    assert (tmp_path / "again" / "big").read_bytes() == b"b" * 3000000
    transfers = [event for event in unpacked if event.kind == "transfer"]
    assert "big" in [event.path for event in transfers]
    assert {event.container_total for event in transfers} == {(tmp_path / "again.kel").stat().st_size}
    # A container that names no folder is refused as kel-x x refuses it, before
    # anything is made.
    for named, reason in [("", "an empty name names no folder or container"), (".", "a folder, not a container"),
                          (str(tmp_path / "..."), "no folder name before its last dot")]:
        with pytest.raises(kelx.ReadError) as refused:
            kelx.unpack(named)
        assert (refused.value.path, refused.value.system_message) == (named, reason)


def test_members_stream_in_bounded_memory(tmp_path):
    save = tmp_path / "save"
    save.mkdir()
    size = 256 << 20
    with builtins_open(save / "big", "wb") as out:
        out.truncate(size)
        out.seek(size - 5)
        out.write(b"tail!")
    kelx.pack(save, tmp_path / "big.kel")
    with kelx.open(tmp_path / "big.kel") as k:
        with k.open("big") as member:
            assert isinstance(member, io.BufferedIOBase) and member.seekable()
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            total = 0
            while chunk := member.read(1 << 20):
                total += len(chunk)
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            member.seek(-5, io.SEEK_END)
            assert member.read() == b"tail!"
        assert k.extractfile("big").read(3) == bytes(3)
    assert total == size
    assert grown < 32 << 10  # KiB


def test_a_deep_container_opens_in_bounded_memory(tmp_path):
    # 8,000 nested folders of 20 files each: their paths would take 1.3 GB.
    depth = 8000
    level = b"".join(record(b"f%d" % i) for i in range(20)) + record(b"d", 0, 0x20)
    (tmp_path / "deep.kel").write_bytes(container(level * depth + END * (depth + 1), count=21 * depth + depth + 1))
    deepest = "d/" * (depth - 1) + "f19"
    probe = (
        "import resource, sys, kelx\n"
        "resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))\n"
        "k = kelx.open(sys.argv[1])\n"
        f"assert len(k) == {21 * depth}\n"
        f"assert k.getmember({deepest!r}).name == {deepest!r}\n"
        f"assert {deepest!r} in k and {deepest + 'x'!r} not in k\n"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(tmp_path / "deep.kel")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


WAITING_READS = [
    ("unpack", lambda pipe, out: kelx.unpack(pipe, out)),
    ("unpack with progress", lambda pipe, out: kelx.unpack(pipe, out, progress=lambda event: None)),
    ("open", lambda pipe, out: kelx.open(pipe)),
    ("open a file object", lambda pipe, out: kelx.open(builtins_open(pipe, "rb"))),
]


@pytest.mark.parametrize("call", [case[1] for case in WAITING_READS], ids=[case[0] for case in WAITING_READS])
def test_ctrl_c_stops_a_read_that_waits_on_a_fifo(tmp_path, call):
    path = example(tmp_path)
    fifo = tmp_path / "paused.kel"
    os.mkfifo(fifo)
    go_on, resumed = threading.Event(), threading.Event()

    def write():
        data = path.read_bytes()
        with builtins_open(fifo, "wb") as pipe:
            pipe.write(data[:100])
            pipe.flush()
            if go_on.wait(30):
                return
            resumed.set()
            pipe.write(data[100:])

    writer = threading.Thread(target=write)
    writer.start()
    # The call cannot end before its writer goes on, so the signal comes while it waits.
    interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(fifo, tmp_path / "out")
        assert not resumed.is_set()
    finally:
        interrupt.join()
        go_on.set()
        writer.join()


class Interrupted(Exception):
    """What the tests' SIGINT handler raises, so that a signal that comes once the call
    is over fails the test, not the whole session."""


def raise_interrupted(signum, frame):
    raise Interrupted


def interrupt_when(ready):
    """Sends SIGINT once ready() holds, from a thread of its own; stopped by the Event
    returned."""
    stop = threading.Event()

    def watch():
        while not stop.wait(0.001):
            if ready():
                os.kill(os.getpid(), signal.SIGINT)
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    return stop, watcher


@pytest.mark.parametrize("threads", [1, 8])
def test_ctrl_c_cancels_a_long_call_cleanly(tmp_path, threads):
    # Two versions of a tree of many small files, which extraction replaces file by
    # file, and packs of them, one of which a pack replaces.
    versions = {}
    for version, fill in (("old", b"o"), ("new", b"n")):
        for folder in range(20):
            (tmp_path / version / f"d{folder:02}").mkdir(parents=True)
            for index in range(150):
                (tmp_path / version / f"d{folder:02}" / f"f{index:03}").write_bytes(fill * (100 + index))
        kelx.pack(tmp_path / version, tmp_path / f"{version}.kel")
        versions[version] = tree(tmp_path / version), (tmp_path / f"{version}.kel").read_bytes()
    target = tmp_path / "target"
    shutil.copytree(tmp_path / "old", target)
    wholes = {name: {versions["old"][0][name], versions["new"][0][name]} for name in versions["old"][0]}
    files = [path for path in sorted(target.rglob("*")) if path.is_file()]
    previous = signal.signal(signal.SIGINT, raise_interrupted)
    cut = {False: 0, True: 0}  # extractions cut short, by whether a callable was given
    try:
        for progress in (None, lambda event: None):
            # Extractions, interrupted once a folder early on, midway or late has its
            # first file replaced.
            for version, folder in (("new", "d02"), ("old", "d06"), ("new", "d10")):
                nodes = [os.stat(path).st_ino for path in files]
                first, node = target / folder / "f000", nodes[files.index(target / folder / "f000")]
                stop, watcher = interrupt_when(lambda: os.stat(first).st_ino != node)
                try:
                    try:
                        kelx.unpack(tmp_path / f"{version}.kel", target, progress=progress, threads=threads)
                    finally:
                        stop.set()
                        watcher.join()
                except Interrupted:
                    pass
                # Each file is replaced by a new one: a file that is still the one it
                # was shows that the call stopped before it.
                cut[progress is not None] += any(os.stat(path).st_ino == node for path, node in zip(files, nodes))
                # No temporary, and every file whole: as it was, or as extracted.
                left = tree(target)
                assert not [name for name in left if "kel-x-partial" in name]
                assert all(left[name] in both for name, both in wholes.items())
            # A pack over the old container, interrupted at spread moments: the
            # container stands whole, old or new, and nothing beside it.
            for delay in (0.002, 0.01, 0.03):
                (tmp_path / "box.kel").write_bytes(versions["old"][1])
                start = time.monotonic()
                try:
                    # On a loaded machine the signal may come before the watcher's
                    # start returns: that too is an interrupted call.
                    stop, watcher = interrupt_when(lambda: time.monotonic() >= start + delay)
                    try:
                        kelx.pack(tmp_path / "new", tmp_path / "box.kel", progress=progress, threads=threads)
                    finally:
                        stop.set()
                        watcher.join()
                except Interrupted:
                    pass
                assert (tmp_path / "box.kel").read_bytes() in (versions["old"][1], versions["new"][1])
                assert sorted(os.listdir(tmp_path)) == ["box.kel", "new", "new.kel", "old", "old.kel", "target"]
    finally:
        signal.signal(signal.SIGINT, previous)
    # The extractions were cut short, with a callable to call and without. On a
    # loaded machine the watcher's signal may land only after an extraction is done,
    # so one of each three is enough: what holds for every run is asserted above.
    assert cut[False] >= 1 and cut[True] >= 1


def io_read(path: Path) -> int:
    for line in path.read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError("no rchar")


def test_opening_reads_the_records_not_the_contents(tmp_path):
    save = tmp_path / "save"
    save.mkdir()
    with builtins_open(save / "big", "wb") as out:
        out.truncate(256 << 20)
    (save / "small").write_bytes(b"s")
    kelx.pack(save, tmp_path / "big.kel")
    me = Path("/proc/self/io")
    before = io_read(me)
    with kelx.open(tmp_path / "big.kel") as k:
        k.verify()
        assert k.getnames() == ["big", "small"]
    assert io_read(me) - before < 8 << 20


@pytest.mark.parametrize("args,status", [
    (["-c", "m.kel", "save"], 0), (["-l", "m.kel"], 0), (["-t", "m.kel"], 0), (["-e", "m.kel", "out"], 0),
    (["-e", "m.kel"], 0), (["-l", "none.kel"], 1), (["-q", "m.kel"], 2),
])
def test_the_module_runs_as_a_command(tmp_path, args, status):
    example(tmp_path)
    if args[0] != "-c":
        subprocess.run([sys.executable, "-m", "kelx", "-c", "m.kel", "save"], cwd=tmp_path, check=True)
    done = subprocess.run([sys.executable, "-m", "kelx", *args], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == status, done.stderr
    if args[0] == "-l" and status == 0:
        assert done.stdout == "100\ta.ico\n964\ticon.sys\n-\tsub/\n10\tsub/x.bin\n"
    if args[0] == "-e":
        # Into the folder named, or where kel-x x would: m.kel into m.
        into = args[2] if len(args) > 2 else "m"
        assert (tmp_path / into / "sub" / "x.bin").read_bytes() == b"0123456789"
    if status == 1:
        assert done.stderr.startswith("python -m kelx: ")


# Failures as the program states them: the same class for its code, the same reason,
# and the same again once pickled (as ProcessPoolExecutor hands errors back).
READ_FAILURES = [
    ("missing", None, kelx.ReadError),
    ("a folder", "folder", kelx.ReadError),
    ("empty", b"", kelx.ReadError),
    ("junk", b"PK\3\4" + bytes(40), kelx.FormatError),
    ("header only", container(), kelx.CorruptedError),
    ("cut", container(record(b"f", 5000), b"x" * 100), kelx.ReadError),
    ("repeated name", container(record(b"a", 1), b"1", record(b"a", 1), b"2", END), kelx.CorruptedError),
]


def detail_of(stderr: bytes) -> str:
    """The reason on the program's "kel-x: PATH: REASON" line."""
    line = next(line for line in stderr.decode().splitlines() if line.startswith("kel-x: "))
    return line.split(": ", 2)[2]


def same_after_pickling(error: kelx.Error) -> None:
    again = pickle.loads(pickle.dumps(error))
    assert type(again).__name__ == type(error).__name__ and isinstance(again, type(error).__mro__[1])
    assert (again.code, again.message, again.path, again.system_message, str(again)) == \
        (error.code, error.message, error.path, error.system_message, str(error))
    assert (again.further, again.further_unlisted) == (error.further, error.further_unlisted)
    assert getattr(again, "errno", None) == getattr(error, "errno", None)


@pytest.mark.parametrize("label,data,error", READ_FAILURES, ids=[case[0] for case in READ_FAILURES])
def test_read_failures_match_the_program_and_pickle(tmp_path, label, data, error):
    if data == "folder":
        (tmp_path / "save.kel").mkdir()
    elif data is not None:
        (tmp_path / "save.kel").write_bytes(data)
    done = subprocess.run([KELX, "l", "save"], cwd=tmp_path, capture_output=True)
    with pytest.raises(error) as raised:
        with kelx.open(tmp_path / "save.kel") as k:
            k.verify()
            k.read("f")
    assert raised.value.code & 0xFF == done.returncode
    assert raised.value.system_message == detail_of(done.stderr)
    same_after_pickling(raised.value)


@pytest.mark.parametrize("label,adds,reason", [
    ("repeated name", [("a.txt", b"1"), ("a.txt", b"2")], "a repeated name"),
    ("49-byte name", [("n" * 49, b"")], "name longer than 48 bytes (49)"),
    ("backslash", [("a\\b", b"")], "a backslash in the name"),
])
def test_refused_names_say_why_as_the_program_does(tmp_path, label, adds, reason):
    with pytest.raises(kelx.UnsupportedNameError) as raised:
        with kelx.open(tmp_path / "w.kel", "w") as k:
            for name, data in adds:
                k.writestr(name, data)
    assert raised.value.system_message == reason
    assert not (tmp_path / "w.kel").exists()
    same_after_pickling(raised.value)
    if label == "49-byte name":
        (tmp_path / "save").mkdir()
        (tmp_path / "save" / adds[0][0]).write_bytes(b"")
        done = subprocess.run([KELX, "a", "save"], cwd=tmp_path, capture_output=True)
        assert detail_of(done.stderr) == reason


def test_every_entry_that_cannot_be_stored_is_named_as_the_program_names_it(tmp_path):
    save = tmp_path / "save"
    (save / "sub").mkdir(parents=True)
    (save / "a.txt").write_bytes(b"a")
    (save / ("n" * 49)).write_bytes(b"")
    os.mkfifo(save / "sub" / "pipe")
    os.symlink("../gone", save / "sub" / "gone")
    done = subprocess.run([KELX, "a", "save"], cwd=tmp_path, capture_output=True)
    lines = [line.split(": ", 2)[1:] for line in done.stderr.decode().splitlines() if line.startswith("kel-x: ")]
    assert len(lines) == 3
    with pytest.raises(kelx.UnsupportedNameError) as packed:
        kelx.pack(save, tmp_path / "p.kel")
    with kelx.open(tmp_path / "w.kel", "w") as k:
        with pytest.raises(kelx.UnsupportedNameError) as added:
            k.add(save)
        k.writestr("kept", b"")
    for raised in (packed.value, added.value):
        named = [(raised.path, raised.system_message), *raised.further]
        assert [(os.path.relpath(path, tmp_path), reason) for path, reason in named] == \
            [(os.path.normpath(path), reason) for path, reason in lines]
        assert raised.further_unlisted == 0
        same_after_pickling(raised)
    assert not (tmp_path / "p.kel").exists()
    with kelx.open(tmp_path / "w.kel") as k:
        assert k.getnames() == ["kept"]


def test_x_refuses_what_stands_and_a_adds_to_it_whole(tmp_path):
    path = example(tmp_path)
    before = path.read_bytes()
    with pytest.raises(FileExistsError):
        kelx.open(path, "x")
    assert path.read_bytes() == before
    with kelx.open(tmp_path / "fresh.kel", "x") as k:
        k.writestr("f", b"1")
    with kelx.open(path, "a") as k:
        k.writestr("more/new.txt", b"new")
        k.addfile(kelx.KelInfo("from-object", size=3), io.BytesIO(b"obj"))
        k.writestr("from-file", io.BytesIO(b"whole"))
    # As if written in one go: the old members first, as they were, then the new.
    with kelx.open(tmp_path / "once.kel", "w") as k:
        with kelx.open(data=before) as old:
            for info in old:
                if info.is_file():
                    k.writestr(info.name, old.read(info))
        k.writestr("more/new.txt", b"new")
        k.writestr("from-object", b"obj")
        k.writestr("from-file", b"whole")
    assert path.read_bytes() == (tmp_path / "once.kel").read_bytes()
    # A failed block leaves the container as it was.
    appended = path.read_bytes()
    with pytest.raises(RuntimeError):
        with kelx.open(path, "a") as k:
            k.writestr("never", b"")
            raise RuntimeError
    assert path.read_bytes() == appended


TAKEN = "something else took this name while the pack ran, so it is left as it is"


def test_x_takes_the_name_at_once_and_close_replaces_only_that(tmp_path):
    path = tmp_path / "new.kel"
    first = kelx.open(path, "x")
    first.writestr("f", b"first")
    # The name is taken now, as zipfile's "x" takes it: a second writer fails at once.
    assert path.read_bytes() == b""
    with pytest.raises(FileExistsError) as second:
        kelx.open(path, "x")
    assert isinstance(second.value, kelx.WriteError) and second.value.filename == str(path)
    first.close()
    with kelx.open(path) as k:
        assert k.read("f") == b"first"

    # What takes the name after the open is left as it is, and close() fails, leaving
    # nothing beside it.
    def document(name):
        name.with_suffix(".doc").write_bytes(b"")
        os.replace(name.with_suffix(".doc"), name)

    takers = {"document": document, "folder": os.mkdir, "link": lambda name: os.symlink(path, name),
              "nothing": lambda name: None}
    for label, takes in takers.items():
        (tmp_path / label).mkdir()
        name = tmp_path / label / "taken.kel"
        k = kelx.open(name, "x")
        k.writestr("f", b"mine")
        os.unlink(name)
        takes(name)
        before = [(st.st_ino, st.st_mode, st.st_size) for st in map(os.lstat, (tmp_path / label).iterdir())]
        with pytest.raises(kelx.WriteError) as raised:
            k.close()
        assert raised.value.system_message == TAKEN, label
        after = [(st.st_ino, st.st_mode, st.st_size) for st in map(os.lstat, (tmp_path / label).iterdir())]
        assert after == before, label
    assert path.read_bytes()[:5] == b"kElvo"

    # An unclosed writer, or one whose block failed, gives back the name it took.
    k = kelx.open(tmp_path / "dropped.kel", "x")
    with pytest.warns(ResourceWarning):
        del k
        gc.collect()
    with pytest.raises(RuntimeError):
        with kelx.open(tmp_path / "failed.kel", "x") as k:
            raise RuntimeError
    assert not os.path.lexists(tmp_path / "dropped.kel") and not os.path.lexists(tmp_path / "failed.kel")


class WriteOnly(io.RawIOBase):
    """A pipe's end as a file object: written front to back, never sought, taking at
    most `most` bytes a write, as a raw file may."""

    def __init__(self, most=None):
        super().__init__()
        self.written = bytearray()
        self.most = most

    def writable(self):
        return True

    def write(self, data):
        taken = bytes(data)[:self.most]
        self.written += taken
        return len(taken)


def test_a_container_is_written_into_a_file_object_front_to_back(tmp_path):
    with kelx.open(tmp_path / "named.kel", "w") as k:
        k.writestr("icon.sys", b"P" + bytes(259) + b"a.ico" + bytes(699))
        k.writestr("a.ico", b"i" * 100)
    for into in (io.BytesIO(), WriteOnly(), WriteOnly(most=100)):
        with kelx.open(into, "w") as k:
            k.writestr("icon.sys", b"P" + bytes(259) + b"a.ico" + bytes(699))
            k.writestr("a.ico", b"i" * 100)
        written = into.getvalue() if isinstance(into, io.BytesIO) else bytes(into.written)
        assert written == (tmp_path / "named.kel").read_bytes()
    # A raw file that can take nothing now (a full non-blocking pipe) fails the close,
    # rather than dropping what it did not take.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with builtins_open(read_end, "rb") as pipe, builtins_open(write_end, "wb", buffering=0) as full:
        k = kelx.open(full, "w")
        k.writestr("big", bytes(1 << 20))
        with pytest.raises(BlockingIOError):
            k.close()
    into = WriteOnly()
    with pytest.raises(RuntimeError):
        with kelx.open(into, "w") as k:
            k.writestr("a", b"1")
            raise RuntimeError
    assert into.written == b""


class Trickle(io.RawIOBase):
    """A stream of `data` with no descriptor, that gives a few bytes a read and may not
    seek."""

    def __init__(self, data, seekable=False):
        super().__init__()
        self.data, self.at, self.can_seek = data, 0, seekable

    def readable(self):
        return True

    def seekable(self):
        return self.can_seek

    def readinto(self, buffer):
        part = self.data[self.at:self.at + min(len(buffer), 1000)]
        buffer[:len(part)] = part
        self.at += len(part)
        return len(part)

    def seek(self, offset, whence=io.SEEK_SET):
        if not self.can_seek:
            raise io.UnsupportedOperation("seek")
        self.at = {io.SEEK_SET: 0, io.SEEK_CUR: self.at, io.SEEK_END: len(self.data)}[whence] + offset
        return self.at

    def tell(self):
        return self.seek(0, io.SEEK_CUR)


def test_file_objects_are_handed_over_and_read_through_their_own_calls(tmp_path):
    # A member from a file object goes in a part at a time; one that gives less than
    # it said is refused, and the writer goes on.
    contents = random.Random(3).randbytes(300000)
    with kelx.open(tmp_path / "parts.kel", "w") as k:
        k.addfile(kelx.KelInfo("sub/parts", size=len(contents)), Trickle(contents))
        with pytest.raises(kelx.ReadError) as short:
            k.addfile(kelx.KelInfo("short", size=10), Trickle(b"12345"))
        assert short.value.system_message == "the file object gave 5 of 10 bytes"
        k.writestr("after", b"!")
    data = (tmp_path / "parts.kel").read_bytes()
    # A stream with no descriptor is read through its calls: at offsets where it can
    # seek (from where it stands), else once.
    for source in (Trickle(data), Trickle(b"junk" + data, seekable=True)):
        source.at = 0 if not source.can_seek else 4
        with kelx.open(source) as k:
            assert k.namelist() == ["sub", "sub/parts", "after"]
            assert k.read("sub/parts") == contents
    # What a file object's write raises comes out of close().
    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError(errno.ENOSPC, "No space left on device")

    k = kelx.open(Full(), "w")
    k.writestr("a", b"1")
    with pytest.raises(OSError) as full:
        k.close()
    assert full.value.errno == errno.ENOSPC


def test_file_objects_are_read_from_where_they_stand(tmp_path):
    data = example(tmp_path).read_bytes()
    (tmp_path / "at0").write_bytes(data)
    (tmp_path / "atN").write_bytes(b"junk" * 5 + data)
    with builtins_open(tmp_path / "at0", "rb") as at0, builtins_open(tmp_path / "atN", "rb") as atN:
        atN.seek(20)
        first, later = io.BytesIO(data), io.BytesIO(b"junk" * 5 + data)
        later.seek(20)
        for source in (at0, atN, first, later):
            assert kelx.is_kelfile(source)
            with kelx.open(source) as k:
                assert k.read("sub/x.bin") == b"0123456789"
    # A pipe too, where a buffered file object read past what comes first holds more
    # of it than it gave; and a raw one, which holds none.
    for skipped, buffering in ((b"", -1), (b"junk", -1), (b"junk", 0)):
        read_end, write_end = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(write_end, skipped + data), os.close(write_end)))
        feeder.start()
        with builtins_open(read_end, "rb", buffering=buffering) as pipe:
            assert pipe.read(len(skipped)) == skipped
            with kelx.open(pipe) as k:
                assert k.read("sub/x.bin") == b"0123456789"
        feeder.join()
    assert not kelx.is_kelfile(tmp_path / "atN") and not kelx.is_kelfile(tmp_path / "none")


PIPE_READER = """
import sys, kelx
source = sys.stdin.buffer if sys.argv[1] == "-" else sys.argv[1]
try:
    with kelx.open(source) as k:
        assert k.namelist() == ["a.ico", "icon.sys", "sub", "sub/x.bin"]
        assert k.read("sub/x.bin") == b"0123456789"
        k.verify()
        for _ in range(2):
            k.extractall(sys.argv[2])
        print("read")
except kelx.FormatError:
    print("no container")
"""


@pytest.mark.parametrize("named", ["stdin", "fifo", "<(...)"])
@pytest.mark.parametrize("contents", ["text", "container"])
def test_a_pipe_is_judged_by_its_header_and_read_once(tmp_path, named, contents):
    """A pipe of text fails at once, its writer still open; a container read from one,
    by descriptor, as a FIFO by path, or as <(...), serves every later call from the
    copy kept of it, without waiting for the pipe's end or for another writer."""
    data = example(tmp_path).read_bytes() if contents == "container" else b"y\n" * 1000
    out = tmp_path / "out"
    reader = [sys.executable, "-c", PIPE_READER]
    if named == "<(...)":
        (tmp_path / "fed").write_bytes(data)
        done = subprocess.run(["bash", "-c", '"$@" <(cat fed) out', "bash", *reader], cwd=tmp_path,
                              capture_output=True, timeout=60)
    elif named == "stdin":
        child = subprocess.Popen([*reader, "-", out], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        child.stdin.write(data)
        child.stdin.flush()  # and kept open until the reader is done
        done = subprocess.CompletedProcess(child.args, child.wait(timeout=20), child.stdout.read())
        child.stdin.close()
        child.stdout.close()
    else:
        os.mkfifo(tmp_path / "c.fifo")
        child = subprocess.Popen([*reader, tmp_path / "c.fifo", out], stdout=subprocess.PIPE)
        with builtins_open(tmp_path / "c.fifo", "wb") as fifo:
            fifo.write(data)
            fifo.flush()
            done = subprocess.CompletedProcess(child.args, child.wait(timeout=20), child.stdout.read())
        child.stdout.close()
    assert done.returncode == 0, done
    if contents == "text":
        assert done.stdout == b"no container\n"
    else:
        assert done.stdout == b"read\n"
        assert tree(out) == tree(tmp_path / "save")


def test_members_answer_to_the_forms_a_listing_shows(tmp_path):
    with kelx.open(example(tmp_path)) as k:
        assert k.getmember("sub/").is_dir() and k.getmember(b"sub").is_dir()
        assert b"sub/x.bin" in k and "sub/" in k and "sub/x.bin/" not in k
        with k.open("sub/x.bin", "r") as member:
            assert member.read() == b"0123456789"
        with pytest.raises(ValueError):
            k.open("sub/x.bin", "w")
    with pytest.raises(TypeError, match="data="):
        kelx.open(container(END))


def test_the_listing_reads_back_to_each_name(tmp_path):
    names = [b"caf\xc3\xa9", b"caf\xe9", b"a\nb", b"a?b", b"tab\there"]
    (tmp_path / "odd.kel").write_bytes(container(*[record(n, 0) for n in names], END, count=len(names) + 1))
    program = subprocess.run([KELX, "l", "odd"], cwd=tmp_path, capture_output=True, check=True).stdout
    module = subprocess.run([sys.executable, "-m", "kelx", "-l", "odd.kel"], cwd=tmp_path, capture_output=True,
                            check=True).stdout
    assert module == program
    listed = [line.split(b"\t", 1)[1] for line in program.splitlines()]
    assert len(set(listed)) == len(names)
    decoded = [re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), line) for line in listed]
    assert decoded == names


# The first habits of tarfile and zipfile users, each run on a container and on an
# equivalent tar or zip of the same tree, opened alike: the same call (or, where the
# formats differ, the call its users know) must give the same answer. A row is (what,
# the module it is compared with, the mode, the call on the open archive, and the
# call on the tar or zip where it differs).
def habits_tree(root: Path) -> Path:
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_bytes(b"alpha")
    (root / "sub" / "b.bin").write_bytes(b"beta!")
    return root


def printed(call) -> str:
    out = io.StringIO()
    call(out)
    return out.getvalue()


def shown(line: str) -> str:
    """The name a line of a listing shows: kelx's last field, zipfile's first."""
    return line.split("\t")[-1] if "\t" in line else line.split()[0]


def new_info(archive, name, size):
    info = kelx.KelInfo(name) if isinstance(archive, kelx.KelFile) else tarfile.TarInfo(name)
    info.size = size
    return info


# Where this Python's tarfile has no filters yet, its extraction is what "data" is to
# kelx: the tree a plain extraction of a trusted tar gives.
DATA = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}

HABITS = [
    ("getnames", "tar", "r", lambda a, c: a.getnames(), None),
    ("TarInfo.isdir, isfile, isreg", "tar", "r",
     lambda a, c: [(m.name, m.isdir(), m.isfile(), m.isreg()) for m in a.getmembers()], None),
    ("getmember, .size", "tar", "r", lambda a, c: a.getmember("sub/b.bin").size, None),
    ("extractfile", "tar", "r", lambda a, c: a.extractfile("sub/b.bin").read(), None),
    ("next", "tar", "r", lambda a, c: [a.next().name, a.next().name, a.next().name, a.next()], None),
    ("list(verbose=False)", "tar", "r",
     lambda a, c: printed(lambda out: contextlib_stdout(out, a.list, False)).replace(" \n", "\n"), None),
    ("'r:*'", "tar", "r:*", lambda a, c: a.getnames(), None),
    ("open(fileobj=...)", "tar", "fileobj r", lambda a, c: a.getnames(), None),
    ("extractall(filter='data')", "tar", "r", lambda a, c: tree(c.extracted(lambda out: a.extractall(
        out, filter="data"))), lambda a, c: tree(c.extracted(lambda out: a.extractall(out, **DATA)))),
    ("extract(member, path, filter='data')", "tar", "r", lambda a, c: tree(c.extracted(lambda out: a.extract(
        "a.txt", out, filter="data"))), lambda a, c: tree(c.extracted(lambda out: a.extract("a.txt", out, **DATA)))),
    ("addfile(info, fileobj)", "tar", "w", lambda a, c: a.addfile(new_info(a, "d/new", 3), io.BytesIO(b"new")),
     None),
    ("add(folder, arcname)", "tar", "w", lambda a, c: a.add(c.tree / "sub", arcname="s"), None),
    ("namelist", "zip", "r", lambda a, c: a.namelist(), None),
    ("ZipInfo.filename, file_size, is_dir", "zip", "r",
     lambda a, c: [(i.filename, i.file_size, i.is_dir()) for i in a.infolist()], None),
    ("getinfo", "zip", "r", lambda a, c: a.getinfo("sub/b.bin").file_size, None),
    ("read", "zip", "r", lambda a, c: a.read("a.txt"), None),
    ("open(name)", "zip", "r", lambda a, c: a.open("sub/b.bin").read(), None),
    ("printdir", "zip", "r", lambda a, c: [shown(line) for line in printed(a.printdir).splitlines()],
     lambda a, c: [shown(line) for line in printed(a.printdir).splitlines()[1:]]),
    ("testzip", "zip", "r", lambda a, c: a.testzip(), None),
    ("extractall(path)", "zip", "r", lambda a, c: tree(c.extracted(a.extractall)), None),
    ("writestr", "zip", "w", lambda a, c: a.writestr("w/x.txt", "text"), None),
    ("writestr of a memoryview of ints", "zip", "w",
     lambda a, c: a.writestr("w/ints", memoryview(array.array("i", [1, 2, 3]))), None),
    ("write(path, arcname)", "zip", "w", lambda a, c: a.write(c.tree / "a.txt", "renamed.txt"), None),
    ("write(folder, arcname), as tarfile's add", "tar", "w", lambda a, c: a.write(c.tree / "sub", "s"),
     lambda a, c: a.add(c.tree / "sub", "s")),
    ("mkdir", "zip", "w", lambda a, c: a.mkdir("empty"), None),
    ("mode 'a'", "zip", "a", lambda a, c: a.writestr("c.txt", b"gamma"), None),
    ("mode 'a' on a seekable file object", "zip", "fileobj a", lambda a, c: a.writestr("c.txt", b"gamma"), None),
    ("mode 'a' on an empty file", "zip", "empty a", lambda a, c: a.writestr("c.txt", b"gamma"), None),
]


def contextlib_stdout(out, call, *args):
    with contextlib.redirect_stdout(out):
        call(*args)


def make_archive(kind: str, tree_root: Path, path: Path) -> None:
    files = sorted(str(p.relative_to(tree_root)) for p in tree_root.rglob("*"))
    if kind == "kel":
        kelx.pack(tree_root, path)
    elif kind == "tar":
        with tarfile.open(path, "w") as t:
            for name in files:
                t.add(tree_root / name, arcname=name, recursive=False)
    else:
        with zipfile.ZipFile(path, "w") as z:
            for name in files:
                z.write(tree_root / name, arcname=name)


def opened(kind: str, mode: str, path: Path, files: list):
    """The archive at `path`, opened as the row says: by path, or through a file object."""
    how, _, mode = mode.rpartition(" ")
    if how == "empty":
        path.write_bytes(b"")
    if how == "fileobj":
        file = builtins_open(path, "rb" if mode.startswith("r") else "r+b")
        files.append(file)
        if kind == "zip":
            return zipfile.ZipFile(file, mode)
        return (kelx if kind == "kel" else tarfile).open(fileobj=file, mode=mode)
    if kind == "zip":
        return zipfile.ZipFile(path, mode)
    return (kelx if kind == "kel" else tarfile).open(path, mode)


def contents(kind: str, path: Path) -> list:
    """What an archive holds, as (name, bytes or None for a folder), folders without
    zipfile's "/"; but for a folder something else lies in, which a container holds
    whether or not it was added, as a tar or zip need not."""
    if kind == "kel":
        with kelx.open(path) as k:
            held = [(i.name, None if i.is_dir() else k.read(i)) for i in k]
    elif kind == "tar":
        with tarfile.open(path) as t:
            held = [(m.name, None if m.isdir() else t.extractfile(m).read()) for m in t]
    else:
        with zipfile.ZipFile(path) as z:
            held = [(i.filename.rstrip("/"), None if i.is_dir() else z.read(i)) for i in z.infolist()]
    return [(name, data) for name, data in held
            if data is not None or not any(other.startswith(name + "/") for other, _ in held)]


@pytest.mark.parametrize("what,ref,mode,call,ref_call", HABITS, ids=[row[0] for row in HABITS])
def test_the_habits_of_tarfile_and_zipfile_users(tmp_path, what, ref, mode, call, ref_call):
    root = habits_tree(tmp_path / "tree")
    answers = {}
    for kind in ("kel", ref):
        here = tmp_path / kind
        here.mkdir()
        path = here / f"archive.{kind}"
        if not mode.endswith("w"):
            make_archive(kind, root, path)
        made = iter(range(100))
        c = types.SimpleNamespace(tree=root, extracted=lambda extract: (
            lambda out: (extract(out), out)[1])(here / f"out{next(made)}"))
        files: list = []
        try:
            archive = opened(kind, mode, path, files)
            answer = (call if kind == "kel" or ref_call is None else ref_call)(archive, c)
            archive.close()
        finally:
            for file in files:
                file.close()
        if not mode.startswith("r") and not mode.endswith(" r"):
            answer = (answer, contents(kind, path))
        answers[kind] = answer
    ours, theirs = answers["kel"], answers[ref]
    if ref == "zip":  # zipfile names a folder "sub/", and a listing shows it so
        theirs, ours = (json.loads(json.dumps(answer, default=bytes.decode).replace('/"', '"'))
                        for answer in (theirs, ours))
    assert ours == theirs


MEMORY_PROBE = r"""
import io, resource, sys, kelx

class Zeros(io.RawIOBase):
    def __init__(self, size):
        self.left = size
    def readable(self):
        return True
    def readinto(self, buffer):
        count = min(len(buffer), self.left)
        self.left -= count
        memoryview(buffer)[:count] = bytes(count)
        return count

class Counted(io.RawIOBase):
    written = 0
    def writable(self):
        return True
    def write(self, data):
        self.written += len(data)
        return len(data)

how, source = sys.argv[1:]
out = Counted()
with kelx.open(out, "w") as copy:
    if how == "addfile":
        copy.addfile(kelx.KelInfo("big", size=1 << 30), Zeros(1 << 30))
    else:
        with kelx.open(source) as k:
            for info in k:
                if how == "streamed":
                    with k.open(info) as member:
                        copy.addfile(info, member)
                elif how == "as zipfile users copy":
                    copy.writestr(info, k.read(info))
                else:
                    copy.copy(k, info)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10, out.written)
"""


def test_a_gibibyte_is_written_and_copied_in_bounded_memory(tmp_path):
    # A sparse container of 64 members of 16 MiB, and each way of writing 1 GiB, in a
    # process of its own whose peak is its own: the writer holds no member whole.
    members, size = 64, 16 << 20
    with builtins_open(tmp_path / "big.kel", "wb") as out:
        out.write(container(count=members + 1))
        for i in range(members):
            out.write(record(b"m%02d" % i, size))
            out.seek(size, io.SEEK_CUR)
        out.write(END)
    whole = (tmp_path / "big.kel").stat().st_size
    ways = {"addfile": 24 + 56 + (1 << 30) + 56, "streamed": whole, "as zipfile users copy": whole, "copy": whole}
    children = {how: subprocess.Popen([sys.executable, "-c", MEMORY_PROBE, how, tmp_path / "big.kel"],
                                      stdout=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(tmp_path)})
                for how in ways}
    for how, child in children.items():
        peak, written = map(int, child.communicate(timeout=120)[0].split())
        assert child.returncode == 0, how
        assert written == ways[how], how
        assert peak <= 64, how  # MiB


def test_the_faults_tarfile_and_zipfile_users_met(tmp_path):
    path = example(tmp_path)
    # threads below 0 is a ValueError that says so, wherever it is taken.
    for call in (lambda: kelx.pack(tmp_path / "save", tmp_path / "p.kel", threads=-1),
                 lambda: kelx.unpack(path, tmp_path / "u", threads=-1),
                 lambda: kelx.open(path).extractall(tmp_path / "e", threads=-1)):
        with pytest.raises(ValueError, match="threads must be 0"):
            call()
    # Mode "a" writes the new container over the old one, which a file opened for
    # appending cannot do: each write lands at its end, past the old container that is
    # read back. It is refused, and the file left as it was.
    shutil.copy(path, tmp_path / "appending.kel")
    with builtins_open(tmp_path / "appending.kel", "a+b") as appending:
        appending.seek(0)
        with pytest.raises(ValueError, match="appending"):
            kelx.open(appending, "a")
    assert (tmp_path / "appending.kel").read_bytes() == path.read_bytes()
    # So is a size below 0, as tarfile's addfile refuses one.
    with kelx.open(tmp_path / "n.kel", "w") as k, pytest.raises(ValueError, match="size must be 0 or more"):
        k.addfile(kelx.KelInfo("a", size=-1), io.BytesIO())
    # A filter tarfile does not know is refused; one it knows is kelx's own rules.
    with kelx.open(path) as k:
        with pytest.raises(ValueError, match="unknown filter 'safe'"):
            k.extractall(tmp_path / "f", filter="safe")
        with pytest.raises(TypeError, match="filter must be one of"):
            k.extractall(tmp_path / "f", filter=lambda member, path: member)
        assert not (tmp_path / "f").exists()
    # A pipe is no container, as is_zipfile says, and is not read.
    read_end, write_end = os.pipe()
    with builtins_open(read_end, "rb") as pipe:
        with builtins_open(write_end, "wb") as writer:
            writer.write(path.read_bytes())
        assert not kelx.is_kelfile(pipe) and not zipfile.is_zipfile(pipe)
        assert pipe.read() == path.read_bytes()
    # A closed member lets go of the container's descriptor with its KelFile's, not
    # when it is collected.
    def holding() -> int:
        return sum(os.readlink(f"/proc/self/fd/{fd}") == str(path) for fd in os.listdir("/proc/self/fd")
                   if os.path.exists(f"/proc/self/fd/{fd}"))
    k = kelx.open(path)
    member = k.open("a.ico")
    # A whence a stream does not know (SEEK_DATA, which the buffer passes on) is a
    # ValueError, as an io.BytesIO gives it.
    for stream in (member, io.BytesIO(b"i" * 100)):
        with pytest.raises(ValueError):
            stream.seek(0, 3)
    k.close()
    assert member.read(3) == b"iii" and holding() == 1
    member.close()
    assert holding() == 0
    # A file object that gives more than its KelInfo says is refused, as one giving
    # fewer is, and the writer goes on.
    with kelx.open(tmp_path / "more.kel", "w") as k:
        with pytest.raises(kelx.ReadError) as more:
            k.addfile(kelx.KelInfo("more", size=3), io.BytesIO(b"four"))
        assert more.value.system_message == "the file object gave more than 3 bytes"
        # A view that is not one run of bytes is refused, as zipfile refuses it.
        with pytest.raises(BufferError):
            k.writestr("every other", memoryview(b"abcdef")[::2])
        k.writestr("after", Trickle(b"unseekable"))
    with kelx.open(tmp_path / "more.kel") as k:
        assert [(i.name, k.read(i)) for i in k] == [("after", b"unseekable")]


def test_members_are_copied_from_container_to_container(tmp_path):
    path = example(tmp_path)
    data = path.read_bytes()
    with kelx.open(tmp_path / "copy.kel", "w") as out:
        with kelx.open(path) as k, kelx.open(data=bytearray(data)) as borrowed:
            out.copy(k)
            out.copy(borrowed, "sub/x.bin", "again/x.bin")
            out.copy(k, "sub/", "empty")
    with kelx.open(tmp_path / "copy.kel") as k:
        assert [(i.name, None if i.is_dir() else k.read(i)) for i in k] == [
            ("a.ico", b"i" * 100), ("icon.sys", (tmp_path / "save" / "icon.sys").read_bytes()),
            ("sub", None), ("sub/x.bin", b"0123456789"), ("again", None), ("again/x.bin", b"0123456789"),
            ("empty", None)]
    # testzip names the first file that no longer reads in full.
    with kelx.open(path) as k:
        assert k.testzip() is None
        os.truncate(path, len(data) - 56 - 56 - 3)  # past the end records, into x.bin
        assert k.testzip() == "sub/x.bin"


def library_version() -> str:
    header = (LIBRARY_GUIDE.parents[1] / "include" / "kelx" / "c.h").read_text()
    return ".".join(re.search(rf"^#define KELX_VERSION_{part} ([0-9]+)$", header, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def test_the_version_is_the_librarys_and_an_install_tells_it():
    version = library_version()
    assert kelx.__version__ == version
    # A build folder on PYTHONPATH has no dist-info; pip's install (scripts/pip) has.
    if os.environ.get("KELX_PIP_INSTALLED") != "1":
        pytest.skip("not run on a pip install")
    assert importlib.metadata.version("kelx") == version
    assert Path(kelx.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())


def test_an_sdist_holds_what_its_build_reads(tmp_path):
    """pip builds a wheel from the sdist as from the source: the sdist, made without
    touching the source, configures with the project's CMake build as setup.py runs it."""
    root = LIBRARY_GUIDE.parents[1]
    if subprocess.run([sys.executable, "-c", "import setuptools"], capture_output=True).returncode != 0:
        pytest.skip("setuptools is not installed (apt-get install python3-setuptools)")
    # From a copy: sdist gathers its tree beside setup.py, where two runs at once (the
    # suite and the pip install's) would trip over each other's.
    copy = tmp_path / "copy"
    shutil.copytree(root, copy, ignore=shutil.ignore_patterns("build*", ".git", "*.egg-info", "node_modules"))
    made = subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", tmp_path, "sdist",
                           "--dist-dir", tmp_path], cwd=copy, capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    version = library_version()
    with tarfile.open(tmp_path / f"kelx-{version}.tar.gz") as sdist:
        sdist.extractall(tmp_path, **DATA)
    source = tmp_path / f"kelx-{version}"
    configured = subprocess.run(["cmake", "-S", source, "-B", tmp_path / "build", "-DKELX_TESTS=OFF",
                                 "-DKELX_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                                capture_output=True, text=True)
    assert configured.returncode == 0, configured.stderr
