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

    with kelx.open("new.kel", "a") as k:      # a whole new container replaces it
        k.writestr("more.txt", b"more")
"""

from __future__ import annotations

import errno
import fcntl
import io
import os
import shutil
import stat
import tempfile
import warnings
from typing import NamedTuple

from . import _kelx

__all__ = [
    "Error", "ReadError", "WriteError", "FormatError", "CorruptedError", "FolderError",
    "UnsupportedNameError", "TooLargeError", "OutOfMemoryError",
    "KelInfo", "KelFile", "Progress", "open", "pack", "unpack", "is_kelfile", "listable", "__version__",
]

# The first eight bytes of every container.
_MAGIC: bytes = _kelx.magic

__version__: str = _kelx.version


class Error(Exception):
    """A kel-x operation failed.

    ``code`` is the result code (as kel-x exits with it), ``message`` its text
    ("couldnt read file", ...), ``path`` the container, file or folder it struck, and
    ``system_message`` the operating system's own words, where it gave any. A failure
    of the operating system is also the ``OSError`` it gave (``FileNotFoundError``,
    ``PermissionError``, ...), with ``errno``, ``strerror`` and ``filename`` set.

    A pack that meets entries the container cannot hold (a name longer than 48 bytes,
    a FIFO, a link that leads nowhere) names them all: ``path`` and
    ``system_message`` are the first, ``further`` the ones after it as ``(path,
    reason)`` pairs, in the order met (at most 99), and ``further_unlisted`` how many
    more there were past those.
    """

    code: int = 0

    def __init__(self, message: str, path: str = "", system_message: str = "", code: int | None = None):
        self._fill(message, path, system_message, code)
        text = message + (f": {path}" if path else "") + (f" ({system_message})" if system_message else "")
        super().__init__(text)

    def _fill(self, message: str, path: str, system_message: str, code: int | None,
              further: list[tuple[str, str]] | None = None, further_unlisted: int = 0) -> None:
        if code is not None:
            self.code = code
        self.message = message
        self.path = path
        self.system_message = system_message
        self.further = further or []
        self.further_unlisted = further_unlisted

    def __reduce__(self):
        # Made again as it was made, so that a class that is also an OSError (made as
        # it is first needed) comes back as such in another process.
        return _rebuilt, (self.code, self.message, self.path, self.system_message,
                          getattr(self, "errno", 0) or 0, self.further, self.further_unlisted)


class ReadError(Error):
    """A file could not be opened or read in full (-1)."""
    code = _kelx.READ_FAILED


class WriteError(Error):
    """A file could not be created, written or stored (-2)."""
    code = _kelx.WRITE_FAILED


class FormatError(Error):
    """The file is not a kel container (-3)."""
    code = _kelx.UNKNOWN_FORMAT


class CorruptedError(Error):
    """A record is missing or unusable, or names repeat (-4)."""
    code = _kelx.CORRUPTED


class FolderError(Error):
    """A folder could not be created, or a link stands at its name (-5)."""
    code = _kelx.FOLDER_FAILED


class UnsupportedNameError(Error):
    """A name the container cannot hold (-6)."""
    code = _kelx.BAD_NAME


class TooLargeError(Error):
    """A file of 4 GiB or more (-7)."""
    code = _kelx.TOO_LARGE


class OutOfMemoryError(Error):
    """Memory could not be had (-100)."""
    code = _kelx.OUT_OF_MEMORY


_ERRORS = {cls.code: cls for cls in (ReadError, WriteError, FormatError, CorruptedError, FolderError,
                                     UnsupportedNameError, TooLargeError, OutOfMemoryError)}


# The codes whose failures the operating system reports, and the classes that are
# both one of ours and the OSError it gave, made as they are first needed.
_SYSTEM_CODES = (ReadError.code, WriteError.code, FolderError.code)
_WITH_OS: dict[tuple[type, type], type] = {}


def _error_for(code: int, message: str, path: bytes | str, system_message: str, errno: int = 0,
               further=(), further_unlisted: int = 0) -> Error:
    """The exception for a failed call of the compiled half."""
    path = os.fsdecode(path)
    named = [(os.fsdecode(entry), reason) for entry, reason in further]
    cls = _ERRORS.get(code, Error)
    if not errno or code not in _SYSTEM_CODES:
        error = cls(message, path, system_message, code=code)
    else:
        os_class = type(OSError(errno, system_message))
        both = _WITH_OS.get((cls, os_class))
        if both is None:
            both = type(cls.__name__, (cls, os_class), {"__module__": __name__, "__doc__": cls.__doc__})
            _WITH_OS[cls, os_class] = both
        error = both.__new__(both)
        OSError.__init__(error, errno, system_message, path)
    error._fill(message, path, system_message, code, named, further_unlisted)
    return error


def _read_error(path: bytes | str, system_message: str, errno: int = 0) -> Error:
    """A ReadError, in the library's words, of `path`."""
    return _error_for(ReadError.code, _kelx.message(ReadError.code), path, system_message, errno)


def _rebuilt(code: int, message: str, path: str, system_message: str, errno: int,
             further=(), further_unlisted: int = 0) -> Error:
    """An error as it was pickled."""
    return _error_for(code, message, path, system_message, errno, further, further_unlisted)


def _whole(name):
    """`name` itself, refused as open() refuses it where it holds a zero byte: the
    library's strings end there, and would name something shorter."""
    if ("\0" if isinstance(name, str) else b"\0") in name:
        raise ValueError("embedded null byte")
    return name


def _name(value: object, parameter: str) -> bytes:
    """A name or path as the compiled half takes it: bytes, as os.fsencode makes them."""
    if isinstance(value, (str, bytes)) or isinstance(value, os.PathLike):
        return _whole(os.fsencode(value))
    raise TypeError(f"{parameter} must be str, bytes or os.PathLike, not {type(value).__name__}")


def _bytes_of(data) -> memoryview:
    """The bytes of a buffer, in place, as one run: a view of items wider than a byte
    (a memoryview of an array of ints) is its bytes, as a file's write takes them; a
    view that is no single run (every other byte) is refused, as zipfile refuses it."""
    view = memoryview(data)
    if not view.c_contiguous:
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B")


def _member_name(value: object, parameter: str = "name") -> str:
    """A member's name as given: a KelInfo, str or bytes, a folder also as "sub/", the
    form a listing shows it in."""
    if isinstance(value, KelInfo):
        return _whole(value.name)
    if isinstance(value, bytes):
        value = os.fsdecode(value)
    if isinstance(value, str):
        return _whole(value)
    raise TypeError(f"{parameter} must be str, bytes or KelInfo, not {type(value).__name__}")


class Progress(NamedTuple):
    """What ``progress`` is told as the work goes: ``kind`` ("folder", "file" or
    "transfer"), the entry's ``path`` below the top and its ``size`` (a transfer names
    the file it moves), the file's bytes ``done`` of ``total`` in a transfer, and, where
    a container of known size is read, how far through it (``container_done`` of
    ``container_total``; 0 otherwise)."""
    kind: str
    path: str
    size: int
    done: int
    total: int
    container_done: int
    container_total: int


def _threads(threads: object) -> int:
    """``threads`` as the library takes it: 0 for its own choice, more than it starts
    taken as the most it starts."""
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 (the library's choice) or more, not {threads}")
    return min(threads, 0xFFFFFFFF)


# The filters tarfile's extraction knows by name. None loosens kelx's rules: nothing is
# written outside the folder, through a link or as anything but a plain file or
# folder, and no mode or owner is taken from the container, which holds none.
_FILTERS = ("data", "tar", "fully_trusted")


def _filter(filter: object) -> None:
    if filter is None or filter in _FILTERS:
        return
    if not isinstance(filter, str):
        raise TypeError(f"filter must be one of {', '.join(map(repr, _FILTERS))}, not {type(filter).__name__}: "
                        "kelx's own rules are always on")
    raise ValueError(f"unknown filter {filter!r}: tarfile's are {', '.join(map(repr, _FILTERS))}")


def _progress(progress: object):
    """The compiled half's callback for a caller's ``progress(event)``. The library
    tells a file's size at its own event, before any byte moves."""
    if progress is None:
        return None
    if not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    current = ["", 0]
    through = [0, 0]

    def told(kind: str, path: bytes, done: int, total: int, container_done: int, container_total: int,
             disk: bytes) -> None:
        if kind == "transfer":
            current[1] = total
            through[:] = [container_done, container_total]
        else:
            current[:] = [os.fsdecode(path), total if kind == "file" else 0]
            done = total = 0
        progress(Progress(kind, current[0], current[1], done, total, through[0], through[1]))
    return told


def _reader_on_calls(file, name: str):
    """A reader through a file object's own read, and where it can seek, its seek: at
    offsets from where it stands, else once, kept by the library on disk."""
    if not isinstance(file.read(0), bytes):
        raise TypeError("file must be opened in binary mode")
    try:
        seekable = file.seekable()
    except (AttributeError, OSError, ValueError):
        seekable = False
    if not seekable:
        # read1 gives what is there, where read would wait for all it asks for: a pipe
        # whose writer stays open is read as far as the container goes. It makes room
        # for all it is asked for before the one read that fills a part of it, a pipe's
        # worth: asked for 256 KiB at most, a pipe is read as fast as its descriptor.
        read1 = getattr(file, "read1", None)
        read = file.read if read1 is None else lambda size: read1(min(size, 1 << 18))
        return _kelx.Reader.from_calls(read, name=os.fsencode(name))
    start = file.tell()
    size = file.seek(0, io.SEEK_END) - start
    file.seek(start)
    return _kelx.Reader.from_calls(file.read, lambda position: file.seek(start + position), size,
                                   name=os.fsencode(name))


class KelInfo:
    """One entry of a container: ``name`` (its path below the top folder, "/"
    between components), ``size`` (a file's content bytes) and ``offset`` (where
    those begin in the container). Made by hand (``KelInfo("a.txt", size=3)``), it
    describes a member to add with :meth:`KelFile.addfile`."""

    __slots__ = ("name", "size", "offset", "_folder")

    def __init__(self, name: str = "", folder: bool = False, size: int = 0, offset: int = 0):
        self.name = name
        self.size = size
        self.offset = offset
        self._folder = folder

    def is_dir(self) -> bool:
        return self._folder

    def is_file(self) -> bool:
        return not self._folder

    # The same, under the names tarfile's TarInfo and zipfile's ZipInfo give them.
    isdir = is_dir  # tarfile
    isfile = isreg = is_file  # tarfile

    @property
    def filename(self) -> str:
        """``name``, as zipfile's ZipInfo calls it."""
        return self.name

    @filename.setter
    def filename(self, value: str) -> None:
        self.name = value

    @property
    def file_size(self) -> int:
        """``size``, as zipfile's ZipInfo calls it."""
        return self.size

    @file_size.setter
    def file_size(self, value: int) -> None:
        self.size = value

    def __repr__(self) -> str:
        kind = "folder" if self._folder else f"{self.size} bytes"
        return f"<KelInfo {self.name!r} {kind}>"


class _MemberStream(io.RawIOBase):
    """The contents of one file entry, read at offsets from its container."""

    def __init__(self, reader, info: KelInfo):
        super().__init__()
        self._reader = reader
        self._name = os.fsencode(info.name)
        self._size = info.size
        self._position = 0
        self.name = info.name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self.closed:
            raise ValueError("read of a closed member")
        count = self._reader.read_into(self._name, self._position, memoryview(buffer).cast("B"))
        self._position += count
        return count

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._size}[whence]
        if base + offset < 0:
            raise ValueError("negative seek position")
        self._position = base + offset
        return self._position

    def tell(self) -> int:
        return self._position

    def close(self) -> None:
        # Let go of the reader, and with it the container's descriptor once its
        # KelFile is closed too, rather than when the stream is collected.
        self._reader = None
        super().close()


# The modes tarfile's open takes that mean something for a container, which is never
# compressed: "r:*" and "r:" read it as "r" does, and "r|" a stream, which "r" reads
# too (once, onto disk); "w|" writes one front to back, as "w" does.
_MODES = {"r": "r", "r:*": "r", "r:": "r", "r|*": "r", "r|": "r", "w": "w", "w:": "w", "w|": "w",
          "x": "x", "x:": "x", "a": "a", "a:": "a"}


def _writes_all(file):
    """``file``'s write, called again until it has taken every byte: a raw file may
    take fewer bytes than it is given, and, where it cannot take any now (a
    non-blocking pipe that is full), gives None. Another file object's write is taken
    at its word, as tarfile and zipfile take it, whatever it gives back."""
    write = file.write
    raw = isinstance(file, io.RawIOBase)

    def write_all(part: bytes) -> None:
        while part:
            taken = write(part)
            if not isinstance(taken, int) and not (raw and taken is None):
                return
            if not taken:
                raise BlockingIOError(errno.EAGAIN, "the file object took none of the container's bytes: "
                                                    "it would block")
            part = part[taken:]
    return write_all


def _is_file_object(file: object) -> bool:
    return (hasattr(file, "read") or hasattr(file, "write")) and not isinstance(file, (str, bytes, os.PathLike))


def _seekable(file) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _appends(file) -> bool:
    """Whether ``file`` was opened for appending ("a+b"): each write then lands at its
    end, wherever it was sought to."""
    try:
        descriptor = file.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    return bool(fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_APPEND)


def _holds_a_container(path: bytes) -> bool:
    """Whether mode "a" finds an earlier container at ``path`` to add to: anything but
    nothing and an empty file, which packing replaces as it would an earlier container
    (and what is no container fails as the open of one)."""
    if not os.path.lexists(path):
        return False
    try:
        st = os.stat(path)
    except OSError:
        return True
    return not (stat.S_ISREG(st.st_mode) and st.st_size == 0)


class KelFile:
    """A container opened for reading ("r"), for writing ("w"), for writing where
    nothing stands yet ("x", else FileExistsError), or for adding to ("a": a whole new
    container, with what the old one held first, replaces it when closed); use
    :func:`open`. tarfile's "r:*", "r:", "r|", "w:", "w|", "x:" and "a:" are taken too.
    Written modes write the container at :meth:`close`: the files added from disk are
    read then, and a failure names the file by its path on disk; what is handed over
    (``writestr``, ``addfile``) waits in a scratch file meanwhile, not in memory.

    Mode "x" takes the name at once, with an empty file, so that a second writer
    fails; :meth:`close` replaces that file and nothing else (where something else
    took the name meanwhile, it is left as it is and WriteError is raised), and an
    unclosed or failed writer removes it again.

    ``fileobj``, as tarfile takes it, is the binary file object to read or write, with
    ``file``, if given, only its name. A file object is written in mode "w", or in mode
    "a" where it can seek: its container is taken in at the open, and the new one
    written over it, from where it stood, at :meth:`close`."""

    def __init__(self, file=None, mode: str = "r", *, data=None, fileobj=None):
        if mode not in _MODES:
            raise ValueError("mode must be 'r', 'w', 'x' or 'a' (or tarfile's 'r:*', 'r|', 'w:', ...: "
                             "a container is never compressed)")
        mode = _MODES[mode]
        self.mode = mode
        self.name = ""
        self._reader = None
        self._writer = None
        # Made when every entry is asked for: the reader keeps the entries in little
        # memory, and builds one's path when it is asked for.
        self._members: list[KelInfo] | None = None
        self._next = 0
        self._over = None  # mode "a" on a file object: the file and where its container begins
        named = ""
        if fileobj is not None:
            if data is not None:
                raise TypeError("give fileobj or data, not both")
            if not _is_file_object(fileobj):
                raise TypeError(f"fileobj must be a binary file object, not {type(fileobj).__name__}")
            if file is not None:
                named = os.fsdecode(_name(file, "file"))
            file = fileobj
        if isinstance(file, bytes) and b"\0" in file:
            raise TypeError("file holds a container's bytes, not a path: pass them as kelx.open(data=...)")
        if mode != "r":
            if data is not None:
                raise TypeError("data is for reading: a container to write is named by its path")
            if _is_file_object(file):
                self.name = named or str(getattr(file, "name", "<file>"))
                if mode == "x":
                    raise ValueError("a file object is written in mode 'w' or 'a'")
                if mode == "a":
                    self._open_over(file)
                else:
                    # Written at close(), front to back, header first: it need not seek.
                    self._writer = _kelx.Writer.to_sink(_writes_all(file))
                return
            path = _name(file, "file")
            self.name = os.fsdecode(path)
            old = _kelx.Reader.from_path(path) if mode == "a" and _holds_a_container(path) else None
            # "x" takes the name now, with an empty file that close() replaces, and
            # nothing else: a second "x" writer fails here, with FileExistsError.
            self._writer = _kelx.Writer(path, exclusive=mode == "x")
            if old is not None:
                # What the container held, each file read from it when the new one is
                # written: nothing is held in memory meanwhile.
                self._add_entries(old, range(old.count()))
            return
        if data is not None:
            if file is not None:
                raise TypeError("give file or data, not both")
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")
            self.name = "<memory>"
            self._reader = _kelx.Reader.from_buffer(_bytes_of(data))
        elif isinstance(file, (str, bytes)) or isinstance(file, os.PathLike):
            path = _name(file, "file")
            self.name = os.fsdecode(path)
            self._reader = _kelx.Reader.from_path(path)
        elif hasattr(file, "read"):
            self.name = named or str(getattr(file, "name", "<file>"))
            try:
                descriptor = file.fileno()
                # Where it cannot seek, its descriptor stands where it does only if it
                # keeps no buffer of its own: one read from holds bytes read ahead.
                whole = file.tell() == 0 if file.seekable() else isinstance(file, io.RawIOBase)
            except (AttributeError, OSError, io.UnsupportedOperation):
                descriptor, whole = None, False
            if descriptor is not None and whole:
                # Read through its own copy of the descriptor: the file object's
                # position is left alone, and a pipe is kept on disk by the library.
                self._reader = _kelx.Reader.from_descriptor(descriptor, os.fsencode(self.name))
            elif isinstance(file, io.BytesIO):
                self._reader = _kelx.Reader.from_buffer(file.read())
            else:
                self._reader = _reader_on_calls(file, self.name)
        else:
            raise TypeError("file must be a path (str, bytes or os.PathLike) or a binary file object, "
                            f"not {type(file).__name__}; pass a container's bytes as data=")

    def _open_over(self, file) -> None:
        """Mode "a" on a file object: the container in it from where it stands (none
        where it is empty there) is taken in now, through its own calls, so that the
        writer copies each file at once into its scratch file; close() writes the new
        one over it."""
        if not _seekable(file):
            raise ValueError("mode 'a' takes a file object that can seek: its container is read, then written over")
        if _appends(file):
            raise ValueError("mode 'a' writes the new container over the old one, which a file opened for "
                             "appending cannot: open it with 'r+b'")
        start = file.tell()
        size = file.seek(0, io.SEEK_END) - start
        file.seek(start)
        old = _reader_on_calls(file, self.name) if size else None
        self._writer = _kelx.Writer.to_sink(_writes_all(file))
        self._over = (file, start)
        if old is not None:
            self._add_entries(old, range(old.count()))

    def __repr__(self) -> str:
        state = "closed" if self._reader is None and self._writer is None else f"mode={self.mode!r}"
        return f"<kelx.KelFile {self.name!r} {state}>"

    # Reading

    def __iter__(self):
        return iter(self.getmembers())

    def __len__(self) -> int:
        self._need("r")
        return self._reader.count()

    def __contains__(self, name: object) -> bool:
        self._need("r")
        if not isinstance(name, (str, bytes, KelInfo)):
            return False
        try:
            return self._index_of(_member_name(name)) is not None
        except ValueError:  # a zero byte: no member has such a name, as os.path.exists says
            return False

    def _index_of(self, name: str):
        # "sub/", as a listing shows a folder, names the folder "sub".
        if name.endswith("/") and len(name) > 1:
            index = self._reader.index_of(os.fsencode(name[:-1]))
            return index if index is not None and self._reader.entry(index)[1] else None
        return self._reader.index_of(os.fsencode(name))

    def _member(self, index: int) -> KelInfo:
        if self._members is not None:
            return self._members[index]
        path, folder, size, offset = self._reader.entry(index)
        return KelInfo(os.fsdecode(path), folder, size, offset)

    def getmembers(self) -> list[KelInfo]:
        """Every entry, in container order."""
        self._need("r")
        if self._members is None:
            self._members = [self._member(i) for i in range(self._reader.count())]
        return list(self._members)

    infolist = getmembers

    def getnames(self) -> list[str]:
        return [info.name for info in self.getmembers()]

    namelist = getnames  # zipfile

    def _find(self, name: str | KelInfo) -> int:
        """The index of the entry ``name``; KeyError where the container holds none."""
        self._need("r")
        name = _member_name(name)
        index = self._index_of(name)
        if index is None:
            raise KeyError(f"no entry {name!r} in the container")
        return index

    def getmember(self, name: str | KelInfo) -> KelInfo:
        """The entry ``name``; KeyError where the container holds none."""
        return self._member(self._find(name))

    getinfo = getmember  # zipfile

    def next(self) -> KelInfo | None:
        """The entry after the one the last call gave (the first, at first), or None
        past the last, as tarfile's ``next`` gives them."""
        self._need("r")
        if self._next >= self._reader.count():
            return None
        self._next += 1
        return self._member(self._next - 1)

    def list(self, verbose: bool = True, *, members=None, file=None) -> None:
        """Prints the entries (or those in ``members``) to ``file`` (standard output by
        default) as ``kel-x l`` lists them, each name as :func:`listable` writes it: a
        file's size, a tab and its name, a folder's "-", a tab and its name and "/";
        with ``verbose`` false the names alone."""
        chosen = self.getmembers() if members is None else [self.getmember(member) for member in members]
        for info in chosen:
            name = listable(info.name) + ("/" if info.is_dir() else "")
            if verbose:
                name = ("-" if info.is_dir() else str(info.size)) + "\t" + name
            print(name, file=file)

    def printdir(self, file=None) -> None:
        """:meth:`list`, as zipfile calls it."""
        self.list(file=file)

    def testzip(self) -> str | None:
        """The name of the first file entry whose contents cannot be read in full, or
        None, as zipfile's ``testzip`` tells it: each is read through, a part at a
        time. (:meth:`verify` checks the header against the records.)"""
        self._need("r")
        part = bytearray(1 << 20)
        for index in range(self._reader.count()):
            info = self._member(index)
            if info.is_dir():
                continue
            stream = _MemberStream(self._reader, info)
            try:
                while stream.readinto(part):
                    pass
            except Error:
                return info.name
            finally:
                stream.close()
            if stream.tell() != info.size:
                return info.name
        return None

    def _file(self, name: str | KelInfo) -> KelInfo:
        info = self.getmember(name)
        if info.is_dir():
            raise IsADirectoryError(f"{info.name!r} is a folder")
        return info

    def read(self, name: str | KelInfo) -> bytes:
        """The contents of a file entry."""
        self._need("r")
        return self._reader.read(os.fsencode(self._file(name).name))

    def open(self, name: str | KelInfo, mode: str = "r") -> io.BufferedReader:
        """A readable, seekable binary file over the contents of a file entry, read a
        part at a time, so a large one needs little memory."""
        if mode not in ("r", "rb"):
            raise ValueError("a member is opened for reading: mode must be 'r'")
        self._need("r")
        return io.BufferedReader(_MemberStream(self._reader, self._file(name)))

    extractfile = open

    def extract(self, member: str | KelInfo, path: str | os.PathLike | None = None, *, filter=None) -> None:
        """Extracts one entry into the folder ``path`` (the current one by default,
        made as needed), with the folders that lead to it; ``filter`` as for
        :meth:`extractall`."""
        self.extractall(path, [member], filter=filter)

    def extractall(self, path: str | os.PathLike | None = None, members=None, *, filter=None, progress=None,
                   threads: int = 0) -> None:
        """Extracts every entry (or those in ``members``) into the folder ``path`` (the
        current one by default), made as needed, under every rule of ``kel-x x``.
        ``filter`` takes the names tarfile knows ("data", "tar", "fully_trusted"):
        each is kelx's own rules, which are always on and at least as strict as
        "data". ``progress(event)`` is given a :class:`Progress` for each folder,
        file and transfer; ``threads`` write the files (0: the library's choice)."""
        _filter(filter)
        self._need("r")
        names = None
        if members is not None:
            names = {os.fsencode(self.getmember(member).name) for member in members}
        self._reader.extract(_name("." if path is None else path, "path"), names, _progress(progress),
                             _threads(threads))

    def verify(self) -> None:
        """Checks what ``kel-x l`` checks; raises CorruptedError where the header
        disagrees with the records."""
        self._need("r")
        self._reader.verify()

    # Writing

    def writestr(self, name: str | KelInfo, data) -> None:
        """Adds a file ``name`` ("a/b.txt") holding ``data``: bytes, bytearray,
        memoryview, str (as UTF-8), or a binary file object, read to its end now, a
        part at a time. Either way the bytes wait in a scratch file, not in memory."""
        self._need("w")
        name = _member_name(name)
        if isinstance(data, str):
            data = data.encode()
        if isinstance(data, (bytes, bytearray, memoryview)):
            self._writer.add_bytes(os.fsencode(name), _bytes_of(data))
            return
        if not hasattr(data, "read"):
            raise TypeError(f"data must be bytes, bytearray, memoryview, str or a binary file object, "
                            f"not {type(data).__name__}")
        if not isinstance(data.read(0), bytes):
            raise TypeError("the file object must be opened in binary mode")
        if _seekable(data):
            here = data.tell()
            size = data.seek(0, io.SEEK_END) - here
            data.seek(here)
            self._hand_over(name, size, data)
            return
        # Its size must be known before its bytes are: read once into a scratch
        # file of our own first.
        with tempfile.TemporaryFile() as spool:
            shutil.copyfileobj(data, spool, 1 << 20)
            size = spool.tell()
            spool.seek(0)
            self._hand_over(name, size, spool)

    def addfile(self, info: KelInfo, fileobj=None) -> None:
        """Adds the member ``info`` describes, as tarfile does: a folder, or a file of
        ``info.size`` bytes read from ``fileobj`` now, a part at a time, into a scratch
        file rather than into memory. A file object that gives fewer bytes, or more,
        is refused with ReadError, and the writer goes on as before."""
        self._need("w")
        if info.is_dir():
            self.mkdir(info)
            return
        self._hand_over(_member_name(info), info.size, fileobj)

    def _hand_over(self, name: str, size: int, fileobj) -> None:
        """Adds the file ``name`` of ``size`` bytes, read from ``fileobj`` (None: no
        bytes) now, a part at a time, into the writer's scratch file."""
        if not isinstance(size, int):
            raise TypeError(f"size must be an int, not {type(size).__name__}")
        if size < 0:
            raise ValueError(f"size must be 0 or more, not {size}")
        self._writer.begin_file(os.fsencode(name), size)
        given = 0
        try:
            while fileobj is not None:
                # One byte past the size is asked for at the end, to tell a file object
                # that has more to give.
                part = fileobj.read(min(size - given, 1 << 20) or 1)
                if not part:
                    break
                if not isinstance(part, (bytes, bytearray)):
                    raise TypeError("the file object must be opened in binary mode")
                if given + len(part) > size:
                    raise _read_error(name, f"the file object gave more than {size} bytes")
                self._writer.write(part)
                given += len(part)
            if given < size:
                raise _read_error(name, f"the file object gave {given} of {size} bytes")
        except BaseException:
            # The file is taken away, however far it came: the writer is as it was
            # before.
            self._writer.forget_file(given == size)
            raise
        self._writer.end_file()

    def mkdir(self, name: str | KelInfo, mode: int = 0o777) -> None:
        """Adds the folder ``name`` ("a/b", "a/b/" or a KelInfo), with the folders on
        the way, as zipfile's ``mkdir`` does; ``mode`` is taken for its sake, as a
        container keeps no modes."""
        self._need("w")
        name = _member_name(name)
        self._writer.add_folder(os.fsencode(name[:-1] if name.endswith("/") and len(name) > 1 else name))

    def copy(self, source: KelFile, member: str | KelInfo | None = None, arcname: str | None = None) -> None:
        """Adds the entry ``member`` of ``source``, a KelFile open for reading, as
        ``arcname`` (by default its own name); or, without ``member``, every entry of
        it as it is named there, in its order. A file's contents are read from
        ``source``'s container when this one is written, a part at a time, so nothing
        is held in memory and ``source`` may be closed meanwhile (one over ``data=``,
        or read through a file object's own ``read`` and ``seek``, is copied into the
        scratch file now, as those are the caller's to end). A folder is added alone, as
        :meth:`mkdir` adds it. Mode "a" is made of it."""
        self._need("w")
        if not isinstance(source, KelFile):
            raise TypeError(f"source must be a KelFile, not {type(source).__name__}")
        if member is None:
            if arcname is not None:
                raise TypeError("arcname names one member: give member too")
            source._need("r")
            self._add_entries(source._reader, range(source._reader.count()))
        else:
            index = source._find(member)
            self._add_entries(source._reader, [index], None if arcname is None else _member_name(arcname, "arcname"))

    def _add_entries(self, reader, indexes, name: str | None = None) -> None:
        """Adds entries of an open reader by index, each under its own name or ``name``."""
        for index in indexes:
            path, folder, _, _ = reader.entry(index)
            if name is not None:
                path = os.fsencode(name)
            if folder:
                self._writer.add_folder(path)
            else:
                self._writer.add_entry(path, reader, index)

    def add(self, path: str | os.PathLike, arcname: str | None = None) -> None:
        """Adds the file or folder ``path`` (a folder with everything in it) as
        ``arcname``, by default its own name. Links are followed, and entries are
        added in the byte order of their names, as ``kel-x a`` does. All or nothing:
        where any entry fails, nothing of it is added. The files are read when the
        container is written."""
        self._need("w")
        source = _name(path, "path")
        if arcname is None:
            name = os.path.basename(os.path.normpath(source))
        else:
            name = _name(arcname, "arcname").rstrip(b"/")
        try:
            st = os.stat(source)
        except OSError as error:
            raise _read_error(source, error.strerror or "", error.errno) from None
        if stat.S_ISDIR(st.st_mode):
            self._writer.add_tree(name, source)
        elif stat.S_ISREG(st.st_mode):
            self._writer.add_file(name, source)
        else:
            raise _read_error(source, "not a regular file or a folder")

    write = add  # zipfile

    # Both

    def close(self, *, progress=None) -> None:
        """Ends the work: a container being written is written and takes its name (a
        file object is written now, front to back; one that fails partway keeps what
        went before). ``progress`` is as for :meth:`extractall`."""
        writer, self._writer = self._writer, None
        over, self._over = self._over, None
        self._reader = None
        if writer is not None:
            if over is not None:
                over[0].seek(over[1])
            writer.finish(_progress(progress))
            if over is not None:
                # What stood past the new container's end is no part of it.
                try:
                    over[0].truncate()
                except (AttributeError, io.UnsupportedOperation):
                    pass

    def __enter__(self) -> "KelFile":
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is None:
            self.close()
        else:
            # A failed block writes nothing: the name keeps what it held.
            self._writer = None
            self._over = None
            self._reader = None

    def __del__(self) -> None:
        # Nothing is written, as the container takes its name only when closed; but
        # work left unclosed is worth a word, as an unclosed file is.
        if getattr(self, "_writer", None) is not None:
            warnings.warn(f"unclosed kel container {self.name!r}: nothing was written", ResourceWarning,
                          stacklevel=2, source=self)

    def _need(self, mode: str) -> None:
        if (self.mode == "r") != (mode == "r"):
            raise ValueError(f"the container is open for {'reading' if self.mode == 'r' else 'writing'}")
        if (self._reader if mode == "r" else self._writer) is None:
            raise ValueError("the container is closed")


def open(file=None, mode: str = "r", *, data=None, fileobj=None) -> KelFile:
    """Opens a container: ``file`` is its path (str, bytes or os.PathLike) or a binary
    file object, read from its current position; or, for reading, ``data`` holds its
    bytes (bytes, bytearray or memoryview, read in place). ``fileobj`` is a file
    object as tarfile's open takes it, ``file`` then only its name. ``mode`` is "r",
    "w", "x" or "a", or the forms of tarfile's that mean the same (see
    :class:`KelFile`)."""
    return KelFile(file, mode, data=data, fileobj=fileobj)


def pack(folder: str | os.PathLike, container: str | os.PathLike, *, progress=None, threads: int = 0) -> None:
    """Packs ``folder`` into ``container`` exactly as ``kel-x a`` would; ``threads``
    read small files ahead of the writer (0: the library's choice)."""
    _kelx.pack(_name(folder, "folder"), _name(container, "container"), _progress(progress), _threads(threads))


def _folder_named_by(container: str | os.PathLike) -> bytes:
    """The folder ``kel-x x CONTAINER`` extracts into (``save.kel`` into ``save``);
    ReadError, as kel-x fails, where the argument names none."""
    return _kelx.folder_named_by(_name(container, "container"))


def unpack(container: str | os.PathLike, folder: str | os.PathLike | None = None, *, progress=None,
           threads: int = 0) -> None:
    """Extracts ``container`` into ``folder`` exactly as ``kel-x x`` would, in one pass
    (a FIFO too); by default into the folder ``kel-x x`` would make (``save.kel`` into
    ``save``). ``threads`` write the files (0: the library's choice)."""
    source = _name(container, "container")
    into = _folder_named_by(source) if folder is None else _name(folder, "folder")
    _kelx.unpack(source, into, _progress(progress), _threads(threads))


def is_kelfile(file) -> bool:
    """Whether ``file`` (a path, or a binary file object at the container's start,
    which is left where it was) begins as a kel container does; False, as
    ``zipfile.is_zipfile`` says, for what cannot be read or a stream that cannot seek
    back, which is not read."""
    if hasattr(file, "read"):
        if not _seekable(file):
            return False
        try:
            start = file.tell()
            try:
                head = file.read(len(_MAGIC))
            finally:
                file.seek(start)
        except OSError:
            return False
    else:
        try:
            with io.open(_name(file, "file"), "rb") as opened:
                head = opened.read(len(_MAGIC))
        except OSError:
            return False
    return head == _MAGIC


def listable(name: str) -> str:
    """``name`` as ``kel-x l`` lists it, so that the listing reads back to its bytes:
    a backslash, control bytes, bytes that are not text and the characters a terminal
    hides are written as a backslash and three octal digits."""
    return _kelx.listable(os.fsencode(name))
