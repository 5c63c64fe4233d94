"""Read, extract and write kel containers.

A kel container (a ``.kel`` file) holds one folder tree: names, contents and the
folder structure. This module is a thin layer over libkelx, the library the kel-x
program is built on, with all of its rules: extraction never writes outside the
folder it is given, never through a link below it and only into regular files, and
a container being written takes its name only once it is whole.

    with kelx.open("save.kel") as k:
        for info in k:
            print(info.name, info.size)
        data = k.read("sub/x.bin")
        k.extractall("restored")

    kelx.pack("save", "save.kel")

    with kelx.open("new.kel", "w") as k:
        k.add("notes.txt")
        k.writestr("sub/hello.txt", b"hello")
"""

from __future__ import annotations

import os
import stat

from . import _kelx

__all__ = [
    "Error", "ReadError", "WriteError", "FormatError", "CorruptedError", "FolderError",
    "UnsupportedNameError", "TooLargeError", "OutOfMemoryError",
    "KelInfo", "KelFile", "open", "pack", "__version__",
]

__version__: str = _kelx.version


class Error(Exception):
    """A kel-x operation failed.

    ``code`` is the result code (as kel-x exits with it), ``message`` its text
    ("couldnt read file", ...), ``path`` the container, file or folder it struck, and
    ``system_message`` the operating system's own words, where it gave any.
    """

    code: int = 0

    def __init__(self, message: str, path: str = "", system_message: str = "", code: int | None = None):
        if code is not None:
            self.code = code
        self.message = message
        self.path = path
        self.system_message = system_message
        text = message + (f": {path}" if path else "") + (f" ({system_message})" if system_message else "")
        super().__init__(text)


class ReadError(Error):
    """A file could not be opened or read in full (-1)."""
    code = -1


class WriteError(Error):
    """A file could not be created, written or stored (-2)."""
    code = -2


class FormatError(Error):
    """The file is not a kel container (-3)."""
    code = -3


class CorruptedError(Error):
    """A record is missing or unusable, or names repeat (-4)."""
    code = -4


class FolderError(Error):
    """A folder could not be created, or a link stands at its name (-5)."""
    code = -5


class UnsupportedNameError(Error):
    """A name the container cannot hold (-6)."""
    code = -6


class TooLargeError(Error):
    """A file of 4 GiB or more (-7)."""
    code = -7


class OutOfMemoryError(Error):
    """Memory could not be had (-100)."""
    code = -100


_ERRORS = {cls.code: cls for cls in (ReadError, WriteError, FormatError, CorruptedError, FolderError,
                                     UnsupportedNameError, TooLargeError, OutOfMemoryError)}


def _error_for(code: int, message: str, path: str, system_message: str) -> Error:
    """The exception for a failed call of the compiled half."""
    cls = _ERRORS.get(code, Error)
    return cls(message, path, system_message, code=code)


class KelInfo:
    """One entry of a container: ``name`` (its path below the top folder, "/"
    between components), ``size`` (a file's content bytes) and ``offset`` (where
    those begin in the container)."""

    __slots__ = ("name", "size", "offset", "_folder")

    def __init__(self, name: str, folder: bool, size: int, offset: int):
        self.name = name
        self.size = size
        self.offset = offset
        self._folder = folder

    def is_dir(self) -> bool:
        return self._folder

    def is_file(self) -> bool:
        return not self._folder

    def __repr__(self) -> str:
        kind = "folder" if self._folder else f"{self.size} bytes"
        return f"<KelInfo {self.name!r} {kind}>"


class KelFile:
    """A container opened for reading ("r") or writing ("w"); use :func:`open`."""

    def __init__(self, file: str | os.PathLike | bytes, mode: str = "r"):
        if mode not in ("r", "w"):
            raise ValueError("mode must be 'r' or 'w'")
        self.mode = mode
        self._reader = None
        self._writer = None
        if mode == "r":
            self._reader = _kelx.Reader(file if isinstance(file, bytes) else os.fspath(file))
            self._members = [KelInfo(*entry) for entry in self._reader.entries()]
            self._by_name = {info.name: info for info in self._members}
        else:
            self._writer = _kelx.Writer(os.fspath(file))

    # Reading

    def __iter__(self):
        return iter(self.getmembers())

    def getmembers(self) -> list[KelInfo]:
        """Every entry, in container order."""
        self._need("r")
        return list(self._members)

    def getnames(self) -> list[str]:
        return [info.name for info in self.getmembers()]

    def getmember(self, name: str) -> KelInfo:
        self._need("r")
        try:
            return self._by_name[name]
        except KeyError:
            raise KeyError(f"no entry {name!r} in the container") from None

    def read(self, name: str | KelInfo) -> bytes:
        """The contents of a file entry."""
        self._need("r")
        return self._reader.read(name.name if isinstance(name, KelInfo) else name)

    def extract(self, member: str | KelInfo, path: str | os.PathLike = ".") -> None:
        """Extracts one entry into the folder ``path``, with the folders that lead
        to it."""
        self._need("r")
        name = member.name if isinstance(member, KelInfo) else member
        self.getmember(name)
        self._reader.extract(os.fspath(path), {name})

    def extractall(self, path: str | os.PathLike = ".", members=None) -> None:
        """Extracts every entry (or those in ``members``) into the folder ``path``,
        under every rule of ``kel-x x``."""
        self._need("r")
        names = None if members is None else {m.name if isinstance(m, KelInfo) else m for m in members}
        self._reader.extract(os.fspath(path), names)

    def verify(self) -> None:
        """Checks what ``kel-x l`` checks; raises CorruptedError where the header
        disagrees with the records."""
        self._need("r")
        self._reader.verify()

    # Writing

    def writestr(self, name: str, data: bytes | str) -> None:
        """Adds a file ``name`` ("a/b.txt") holding ``data``."""
        self._need("w")
        self._writer.add_bytes(name, data.encode() if isinstance(data, str) else bytes(data))

    def add(self, path: str | os.PathLike, arcname: str | None = None) -> None:
        """Adds the file or folder ``path`` (a folder with everything in it) as
        ``arcname``, by default its own name. Links are followed, and entries are
        added in the byte order of their names, as ``kel-x a`` does."""
        self._need("w")
        path = os.fspath(path)
        name = arcname if arcname is not None else os.path.basename(os.path.normpath(path))
        self._add(path, name.strip("/"), ())

    def _add(self, path: str, name: str, ancestors: tuple) -> None:
        try:
            st = os.stat(path)
        except OSError as error:
            raise ReadError("couldnt read file", path, error.strerror or "") from None
        if stat.S_ISDIR(st.st_mode):
            here = (st.st_dev, st.st_ino)
            if here in ancestors:
                raise ReadError("couldnt read file", path, "a link leads back into a folder being added")
            if name:
                self._writer.add_folder(name)
            for child in sorted(os.listdir(os.fsencode(path))):
                child = os.fsdecode(child)
                self._add(os.path.join(path, child), f"{name}/{child}" if name else child, ancestors + (here,))
        elif stat.S_ISREG(st.st_mode):
            self._writer.add_file(name, path)
        else:
            raise ReadError("couldnt read file", path, "not a regular file or a folder")

    # Both

    def close(self) -> None:
        """Ends the work: a container being written is written and takes its name."""
        writer, self._writer = self._writer, None
        self._reader = None
        if writer is not None:
            writer.finish()

    def __enter__(self) -> "KelFile":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is None:
            self.close()
        else:
            # A failed block writes nothing: the name keeps what it held.
            self._writer = None
            self._reader = None

    def _need(self, mode: str) -> None:
        if self.mode != mode:
            raise ValueError(f"the container is open for {'reading' if self.mode == 'r' else 'writing'}")
        if (self._reader if mode == "r" else self._writer) is None:
            raise ValueError("the container is closed")


def open(file: str | os.PathLike | bytes, mode: str = "r") -> KelFile:
    """Opens a container: ``file`` is its path, or (for reading) its bytes."""
    return KelFile(file, mode)


def pack(folder: str | os.PathLike, container: str | os.PathLike) -> None:
    """Packs ``folder`` into ``container`` exactly as ``kel-x a`` would."""
    _kelx.pack(os.fspath(folder), os.fspath(container))
