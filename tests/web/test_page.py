"""The web page (build-web/kel-x.html) in a headless Chromium, opened from disk as a
user opens it: the same trees, bytes and refusals as the program, and no request of
any kind once it is open."""

import filecmp
import functools
import hashlib
import http.server
import io
import json
import os
import struct
import subprocess
import threading
import time
import zipfile
import zlib
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

PAGE = Path(os.environ.get("KELX_PAGE", "build-web/kel-x.html")).resolve()
KELX = os.environ.get("KELX_BINARY", "kel-x")


def record(name: bytes, size: int = 0, flags: int = 0) -> bytes:
    return name.ljust(48, b"\0") + struct.pack("<II", size, flags)


def container(*parts: bytes, count: int = 0) -> bytes:
    return b"kElvo\0\0\0" + struct.pack("<IIII", count, 0, 0, 0) + b"".join(parts)


END = record(b"")


def worked_example(root: Path) -> Path:
    save = root / "save"
    (save / "sub").mkdir(parents=True)
    (save / "icon.sys").write_bytes(b"P" + bytes(259) + b"a.ico" + bytes(964 - 265))
    (save / "a.ico").write_bytes(b"i" * 100)
    (save / "sub" / "x.bin").write_bytes(b"0123456789")
    return save


def nested_tree(root: Path) -> Path:
    tree = root / "nested"
    for path, data in [("b.txt", b"b" * 5000), ("A/z.bin", os.urandom(70000)), ("A/a.txt", b""),
                       ("caf\u00e9/\u65e5\u672c.txt", b"kana"), ("A/deep/er/most.txt", b"m")]:
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(data)
    return tree


def kel_x(cwd: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([KELX, *args], cwd=cwd, capture_output=True)


def reason_of(done: subprocess.CompletedProcess) -> str:
    """The reason on the program's "kel-x: PATH: REASON" line."""
    line = next(line for line in done.stderr.decode().splitlines() if line.startswith("kel-x: "))
    return line.split(": ", 2)[2]


@pytest.fixture(scope="module")
def downloads(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    # Each test downloads several files from the one page, which Chromium otherwise
    # asks the user to allow.
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False,
                                              "profile.default_content_setting_values.automatic_downloads": 1})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.get(PAGE.as_uri())
    WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "version").text)
    yield driver
    driver.quit()


def settle(driver) -> None:
    WebDriverWait(driver, 60).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("aria-busy") is None)


def open_container(driver, path: Path) -> None:
    field = driver.find_element(By.ID, "container-input")
    driver.execute_script("arguments[0].value = ''", field)
    field.send_keys(str(path))
    WebDriverWait(driver, 60).until(lambda d: path.name in d.find_element(By.ID, "status").text
                                    and "Reading" not in d.find_element(By.ID, "status").text
                                    or d.find_element(By.ID, "error").text)
    settle(driver)


def shown_names(driver) -> list:
    return [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "#tree .name")]


def open_folder(driver, name: str) -> None:
    before = len(driver.find_elements(By.CSS_SELECTOR, "#tree tr"))
    opener = next(e for e in driver.find_elements(By.CSS_SELECTOR, "#tree button.opener") if e.text == name)
    opener.click()
    WebDriverWait(driver, 60).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#tree tr")) > before)
    settle(driver)


def downloaded(downloads: Path, name: str) -> bytes:
    target = downloads / name
    for _ in range(600):
        if target.exists() and not (downloads / (name + ".crdownload")).exists():
            data = target.read_bytes()
            target.unlink()
            return data
        time.sleep(0.1)
    raise AssertionError(f"{name} was not downloaded; the folder holds {os.listdir(downloads)}")


def test_a_container_shows_its_tree_and_header(browser, tmp_path):
    save = worked_example(tmp_path)
    kel_x(tmp_path, "a", "save")
    listed = kel_x(tmp_path, "l", "save")
    # What was selected in the container open before is not carried over.
    nested_tree(tmp_path)
    kel_x(tmp_path, "a", "nested")
    open_container(browser, tmp_path / "nested.kel")
    browser.find_element(By.ID, "select-all").click()
    open_container(browser, tmp_path / "save.kel")
    assert not browser.find_element(By.ID, "select-all").is_selected()
    assert not browser.find_element(By.ID, "extract-selected").is_enabled()
    assert browser.find_element(By.ID, "error").text == ""
    assert "4 entries, whole" in browser.find_element(By.ID, "status").text
    # The header's figures stand behind Details: those kel-x l gives,
    # "6 records; header: entryCount 6, iconSysOffset 236, iconOffset 80".
    assert browser.find_element(By.ID, "summary").text == ""
    browser.find_element(By.CSS_SELECTOR, "#details summary").click()
    summary = browser.find_element(By.ID, "summary").text
    figures = next(line for line in listed.stderr.decode().splitlines() if " records; header: " in line)
    for word in ("entryCount", "iconSysOffset", "iconOffset"):
        value = figures.split(word + " ")[1].split(",")[0]
        assert f"{word}\n{value}" in summary or f"{word} in the header\n{value}" in summary
    browser.find_element(By.CSS_SELECTOR, "#details summary").click()
    # A folder's entries are made as it opens.
    assert shown_names(browser) == ["a.ico", "icon.sys", "sub/"]
    open_folder(browser, "sub/")
    assert shown_names(browser) == ["a.ico", "icon.sys", "sub/", "x.bin"]
    assert save.exists()


def test_a_folder_builds_the_bytes_kel_x_a_makes(browser, downloads, tmp_path):
    for folder in (worked_example(tmp_path), nested_tree(tmp_path)):
        kel_x(tmp_path, "a", folder.name)
        field = browser.find_element(By.ID, "folder-input")
        field.send_keys(str(folder))
        assert downloaded(downloads, folder.name + ".kel") == (tmp_path / (folder.name + ".kel")).read_bytes()
        settle(browser)


def test_a_name_the_container_cannot_hold_is_named_before_anything_is_built(browser, downloads, tmp_path):
    long = tmp_path / "long"
    (long / "sub").mkdir(parents=True)
    (long / "sub" / ("n" * 49)).write_bytes(b"x")
    field = browser.find_element(By.ID, "folder-input")
    field.send_keys(str(long))
    WebDriverWait(browser, 60).until(lambda d: d.find_element(By.ID, "error").text)
    error = browser.find_element(By.ID, "error").text
    assert reason_of(kel_x(tmp_path, "a", "long")) in error and "long/sub/" + "n" * 49 in error
    settle(browser)
    assert not (downloads / "long.kel").exists()


def test_a_zip_holds_what_the_container_holds(browser, downloads, tmp_path):
    tree = nested_tree(tmp_path)
    kel_x(tmp_path, "a", "nested")
    open_container(browser, tmp_path / "nested.kel")
    browser.find_element(By.ID, "extract-all").click()
    archive = zipfile.ZipFile(io.BytesIO(downloaded(downloads, "nested.zip")))
    files = {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}
    assert files == {str(p.relative_to(tree)): p.read_bytes() for p in tree.rglob("*") if p.is_file()}
    settle(browser)
    # One file, alone.
    browser.find_element(By.CSS_SELECTOR, "button[aria-label='Download b.txt']").click()
    assert downloaded(downloads, "b.txt") == b"b" * 5000


# (the column header clicked, how often, the top's names then, and A/'s once opened)
SORTS = [
    ("Name", 1, ["A/", "b.txt", "caf\u00e9/"], ["a.txt", "deep/", "z.bin"]),
    ("Size", 1, ["caf\u00e9/", "b.txt", "A/"], ["a.txt", "deep/", "z.bin"]),
    ("Size", 2, ["A/", "b.txt", "caf\u00e9/"], ["z.bin", "deep/", "a.txt"]),
    ("Kind", 1, ["A/", "caf\u00e9/", "b.txt"], ["deep/", "z.bin", "a.txt"]),
]


@pytest.mark.parametrize("column,clicks,names,inner", SORTS, ids=[f"{c[0]} {c[1]}" for c in SORTS])
def test_a_column_sorts_the_entries(browser, tmp_path, column, clicks, names, inner):
    nested_tree(tmp_path)
    kel_x(tmp_path, "a", "nested")
    open_container(browser, tmp_path / "nested.kel")
    for _ in range(clicks):
        browser.find_element(By.XPATH, f"//th/button[text()='{column}']").click()
        settle(browser)
    assert shown_names(browser) == names
    open_folder(browser, "A/")
    at = names.index("A/") + 1
    assert shown_names(browser)[at:at + 3] == inner


HOSTILE = [
    ("a .. name", container(record(b"..", 1), b"!", END)),
    ("cut contents", container(record(b"f", 5000), b"x" * 100)),
    ("a header that lies", container(record(b"f", 1), b"!", END, count=9)),
    ("not a container", b"PK\3\4" + bytes(40)),
]


@pytest.mark.parametrize("label,data", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_containers_say_why_and_the_page_goes_on(browser, tmp_path, label, data):
    (tmp_path / "bad.kel").write_bytes(data)
    open_container(browser, tmp_path / "bad.kel")
    error = browser.find_element(By.ID, "error").text
    assert reason_of(kel_x(tmp_path, "l", "bad")) in error
    worked_example(tmp_path)
    kel_x(tmp_path, "a", "save")
    open_container(browser, tmp_path / "save.kel")
    assert browser.find_element(By.ID, "error").text == ""
    assert "4 entries, whole" in browser.find_element(By.ID, "status").text


def kel(entries) -> bytes:
    """A container of `entries`, each (name bytes, contents bytes) or (name bytes, [entries])."""
    records = []

    def add(inside):
        for name, body in inside:
            if isinstance(body, list):
                records.append(record(name, 0, 0x20))
                add(body)
                records.append(END)
            else:
                records.append(record(name, len(body)) + body)

    add(entries)
    records.append(END)
    return container(*records, count=len(records))


def written_tree(root: Path) -> dict:
    """What kel-x x wrote below `root`: each path's bytes, "/"-joined, to its contents (None for a folder)."""
    found = {}
    top = os.fsencode(root)
    for folder, folders, files in os.walk(top):
        below = os.path.relpath(folder, top)
        prefix = b"" if below == b"." else below + b"/"
        for name in folders:
            found[prefix + name] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as handle:
                found[prefix + name] = handle.read()
    return found


def zip_tree(data: bytes, code_page: str) -> dict:
    """A zip's entries as written_tree gives a folder, each name's bytes as stored; a
    name not flagged as UTF-8 carries its text in `code_page` in the Unicode path field."""
    archive = zipfile.ZipFile(io.BytesIO(data))
    found = {}
    for info in archive.infolist():
        utf8 = bool(info.flag_bits & 0x800)
        raw = info.filename.encode("utf-8" if utf8 else "cp437")
        extra, unicode_name = info.extra, None
        while extra:
            tag, size = struct.unpack("<HH", extra[:4])
            if tag == 0x7075:
                assert extra[4] == 1 and struct.unpack("<I", extra[5:9])[0] == zlib.crc32(raw)
                unicode_name = extra[9:4 + size].decode("utf-8")
            extra = extra[4 + size:]
        if utf8:
            assert unicode_name is None
        else:
            assert unicode_name == raw.decode(code_page), raw
        if raw.endswith(b"/"):
            found[raw[:-1]] = None
        else:
            found[raw] = archive.read(info)
    return found


LATIN = [(b"Donn\xe9es", [(b"r\xe9sum\xe9.txt", b"cv"), (b"vide", [])]), (b"caf\xe9", [(b"one", b"1")]),
         (b"caf\xe8", [(b"two", b"2")]), ("caf\u00e9".encode(), [("\u65e5\u672c.txt".encode(), b"kana")]),
         (b"plain.txt", b"p" * 3000)]
# (case, the row selected, or None for Extract all, the code page chosen)
LATIN_ZIPS = [
    ("the whole zip in 1252", None, "1252"),
    ("the whole zip in 1250", None, "1250"),
    ("a folder's zip", "Donn\\351es/", "1252"),
    ("one file's download in 1251", "Donn\\351es/r\\351sum\\351.txt", "1251"),
]


@pytest.mark.parametrize("label,chosen,code_page", LATIN_ZIPS, ids=[case[0] for case in LATIN_ZIPS])
def test_names_that_are_not_utf8_reach_the_zip_as_their_bytes(browser, downloads, tmp_path, label, chosen, code_page):
    (tmp_path / "latin.kel").write_bytes(kel(LATIN))
    assert kel_x(tmp_path, "x", "latin").returncode == 0
    expected = written_tree(tmp_path / "latin")
    open_container(browser, tmp_path / "latin.kel")
    assert browser.find_element(By.ID, "error").text == ""
    assert shown_names(browser) == ["Donn\\351es/", "caf\\351/", "caf\\350/", "caf\u00e9/", "plain.txt"]
    browser.execute_script("arguments[0].value = arguments[1]", browser.find_element(By.ID, "code-page"), code_page)
    if chosen and not chosen.endswith("/"):
        # A file downloaded alone is named as a zip would name it: in the code page chosen.
        folder, file = chosen.split("/")
        open_folder(browser, folder + "/")
        browser.find_element(By.XPATH, f"//button[@aria-label='Download {file}']").click()
        path = chosen.encode().decode("unicode_escape").encode("latin-1")
        assert downloaded(downloads, path.split(b"/")[1].decode("cp" + code_page)) == expected[path]
        settle(browser)
        return
    if chosen:
        browser.find_element(By.XPATH, f"//input[@aria-label='Select {chosen}']").click()
        browser.find_element(By.ID, "extract-selected").click()
        name = "Donn\u00e9es.zip"
        expected = {path: body for path, body in expected.items() if path.startswith(b"Donn\xe9es")}
    else:
        browser.find_element(By.ID, "extract-all").click()
        name = "latin.zip"
    assert zip_tree(downloaded(downloads, name), "cp" + code_page) == expected
    settle(browser)
    assert f"{len(expected)} entries" in browser.find_element(By.ID, "status").text


def cut_save() -> bytes:
    return kel([(b"a.txt", b"hi"), (b"big.bin", bytes(range(256)) * 40), (b"sub", [(b"x", b"x")])])


BIG_AT = 24 + 56 + 2 + 56  # where big.bin's contents begin
# (case, the damaged container, the entries the page shows)
DAMAGED = [
    ("no top end record", cut_save()[:-56], 4),
    ("cut inside a file", cut_save()[:BIG_AT + 9000], 2),
    ("a later record unusable", kel([(b"a.txt", b"hi"), (b"big.bin", bytes(10240)), (b"..", b"!")]), 2),
    ("a name repeated", kel([(b"f", b"1"), (b"f", b"2")]), 1),
]


@pytest.mark.parametrize("label,data,count", DAMAGED, ids=[case[0] for case in DAMAGED])
def test_a_damaged_container_gives_what_kel_x_x_writes(browser, downloads, tmp_path, label, data, count):
    (tmp_path / "cut.kel").write_bytes(data)
    wrote = kel_x(tmp_path, "x", "cut")
    assert wrote.returncode != 0
    open_container(browser, tmp_path / "cut.kel")
    error = browser.find_element(By.ID, "error").text
    assert reason_of(kel_x(tmp_path, "l", "cut")) in error and "/in/" not in error
    assert f"the {count} {'entry' if count == 1 else 'entries'} read before the damage" in error
    browser.find_element(By.ID, "extract-all").click()
    assert zip_tree(downloaded(downloads, "cut.zip"), "cp1252") == written_tree(tmp_path / "cut")
    settle(browser)
    # What was taken out is short of what the damage took: the reason stands.
    assert browser.find_element(By.ID, "error").text == error


def drop(driver, path: Path, area: str = "build-area") -> None:
    """Drops `path` on the page as a user's drag from a file manager does."""
    # Where it stands in the window, as the drag's coordinates are.
    box = driver.execute_script("const box = arguments[0]; box.scrollIntoView();"
                                "const r = box.getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height}",
                                driver.find_element(By.ID, area))
    data = {"items": [], "files": [str(path)], "dragOperationsMask": 1}
    for kind in ("dragEnter", "dragOver", "drop"):
        driver.execute_cdp_cmd("Input.dispatchDragEvent", {"type": kind, "x": box["x"] + box["width"] / 2,
                                                             "y": box["y"] + box["height"] / 2, "data": data})


def make_tree(root: Path, paths) -> None:
    """Folders (ending in "/") and files, made below `root`."""
    for path in paths:
        if path.endswith("/"):
            (root / path).mkdir(parents=True, exist_ok=True)
        else:
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_bytes(path.encode())


# (case, what the folder holds, how it reaches the page, whether kel-x a builds it)
BUILDS = [
    ("dropped, with empty folders", ["e1/e2/", "e3/", "f.txt", "sub/g.txt"], "drop", True),
    ("dropped, only empty folders", ["e1/e2/", "e3/"], "drop", True),
    ("dropped, a 49-byte folder name", ["n" * 49 + "/", "c.txt"], "drop", False),
    ("chosen, a backslash in a name", ["a\\b.txt", "c.txt"], "chooser", False),
    ("chosen, only empty folders", ["e1/e2/", "e3/"], "chooser", None),
]


@pytest.mark.parametrize("label,paths,way,builds", BUILDS, ids=[case[0] for case in BUILDS])
def test_a_folder_builds_as_kel_x_a_builds_it(browser, downloads, tmp_path, label, paths, way, builds):
    make_tree(tmp_path / "top", paths)
    packed = kel_x(tmp_path, "a", "top")
    browser.execute_script("document.getElementById('status').textContent = ''")
    if way == "drop":
        drop(browser, tmp_path / "top")
    else:
        browser.find_element(By.ID, "folder-input").send_keys(str(tmp_path / "top"))
    WebDriverWait(browser, 60).until(lambda d: d.find_element(By.ID, "error").text or
                                     "Packed" in d.find_element(By.ID, "status").text or
                                     "chooser" in d.find_element(By.ID, "status").text)
    settle(browser)
    status = browser.find_element(By.ID, "status").text
    if builds:
        assert downloaded(downloads, "top.kel") == (tmp_path / "top.kel").read_bytes()
        # The built container is shown, opened.
        assert "Contents of top.kel" in browser.find_element(By.ID, "contents-heading").text
        assert ("empty folders" in status) == (way == "chooser")
    elif builds is False:
        assert packed.returncode != 0
        error = browser.find_element(By.ID, "error").text
        assert reason_of(packed) in error
        assert not (downloads / "top.kel").exists()
    else:
        assert "no files the folder chooser shows" in status and "drop the folder" in status


def sparse_kel(path: Path, size: int, name: bytes = b"zeros.bin") -> None:
    """A container of one file `name` of `size` zero bytes, sparse on disk."""
    with open(path, "wb") as handle:
        handle.write(container(record(name, size), count=2))
        handle.seek(24 + 56 + size)
        handle.write(END)


def test_every_entry_of_a_large_container_is_zipped_with_zip64(browser, downloads, tmp_path):
    folders = [(b"d%02d" % f, [(b"f%04d" % n, b"x") for n in range(1000)]) for f in range(70)]
    (tmp_path / "many.kel").write_bytes(kel(folders))
    open_container(browser, tmp_path / "many.kel")
    assert "70070 entries, whole" in browser.find_element(By.ID, "status").text
    # The top is shown; a folder's thousand entries only once it opens, and a page at a time.
    assert len(browser.find_elements(By.CSS_SELECTOR, "#tree tr")) == 70
    open_folder(browser, "d00/")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#tree tr")) == 70 + 500 + 1
    # Show more, from the keyboard, leaves the focus on the first entry it shows.
    browser.find_element(By.CSS_SELECTOR, "#tree tr.more button").send_keys(Keys.ENTER)
    WebDriverWait(browser, 60).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#tree tr")) == 70 + 1000)
    settle(browser)
    assert browser.execute_script("return document.activeElement.getAttribute('aria-label')") == "Select f0500"
    browser.find_element(By.ID, "extract-all").click()
    data = downloaded(downloads, "many.zip")
    end = data.rindex(b"PK\5\6")
    assert struct.unpack("<HH", data[end + 8:end + 12]) == (0xFFFF, 0xFFFF)
    assert data[end - 20:end - 16] == b"PK\6\7"
    archive = zipfile.ZipFile(io.BytesIO(data))
    names = archive.namelist()
    assert len(names) == 70070 and names[-1] == "d69/f0999"
    assert archive.read("d33/f0500") == b"x"
    settle(browser)


def test_entries_past_4_gib_are_listed_and_read(browser, downloads, tmp_path):
    # Two files of 3.5 GB, sparse on disk, and a small one past them: each record and
    # file past 2 GiB is read at its own offset, not at that offset's low 32 bits.
    size = 3_500_000_000
    with open(tmp_path / "far.kel", "wb") as handle:
        handle.write(container(record(b"one.bin", size), count=4))
        handle.seek(24 + 56 + size)
        handle.write(record(b"two.bin", size))
        handle.seek(24 + 56 + size + 56 + size)
        handle.write(record(b"three.txt", 5) + b"hello" + END)
    assert kel_x(tmp_path, "l", "far").returncode == 0
    open_container(browser, tmp_path / "far.kel")
    assert "3 entries, whole" in browser.find_element(By.ID, "status").text
    browser.find_element(By.CSS_SELECTOR, "button[aria-label='Download three.txt']").click()
    assert downloaded(downloads, "three.txt") == b"hello"
    settle(browser)


# (case, what the test clicks, where to; the save picker, which a headless browser cannot
# answer, is taken away, so the bytes come through the page; a folder write goes into the
# served page's private folder)
LONG_JOBS = [
    ("the whole zip", "#extract-all", "zip"),
    ("one file's download", "button[aria-label='Download zeros.bin']", "zip"),
    ("a folder write", "#extract-all", "folder"),
]


@pytest.mark.parametrize("label,button,to", LONG_JOBS, ids=[case[0] for case in LONG_JOBS])
def test_a_long_job_moves_its_progress_and_cancels(request, downloads, tmp_path, label, button, to):
    browser = request.getfixturevalue("served" if to == "folder" else "browser")
    sparse_kel(tmp_path / "zeros.kel", 1 << 30)
    open_container(browser, tmp_path / "zeros.kel")
    browser.execute_script("window.showSaveFilePicker = undefined")
    Select(browser.find_element(By.ID, "extract-to")).select_by_value(to)
    browser.find_element(By.CSS_SELECTOR, button).click()
    seen = set()
    for _ in range(400):
        value = browser.execute_script("const p = document.getElementById('progress');"
                                       "return p.hasAttribute('value') ? p.value / p.max : null")
        if value is not None and 0 < value < 1:
            seen.add(value)
        if len(seen) >= 3:
            break
        time.sleep(0.02)
    assert len(seen) >= 3, seen
    # A Test asked for meanwhile waits for the job, and runs once it is cancelled, on the
    # container still open in the new worker.
    browser.execute_script("window.said = []; const status = document.getElementById('status');"
                           "new MutationObserver(() => said.push(status.textContent))"
                           ".observe(status, {childList: true, characterData: true, subtree: true})")
    browser.find_element(By.ID, "test").click()
    # Cancel, from the keyboard: its button goes, and the focus returns to what began the job.
    browser.find_element(By.ID, "cancel").send_keys(Keys.ENTER)
    settle(browser)
    WebDriverWait(browser, 10).until(lambda d: "tested" in d.find_element(By.ID, "status").text)
    assert "Cancelled." in browser.execute_script("return window.said")
    assert browser.execute_script("return document.activeElement") == browser.find_element(By.CSS_SELECTOR, button)
    time.sleep(1)
    assert [name for name in os.listdir(downloads) if not name.endswith(".kel")] == []
    Select(browser.find_element(By.ID, "extract-to")).select_by_value("zip")


def test_a_cancelled_save_picker_saves_nothing(browser, downloads, tmp_path):
    sparse_kel(tmp_path / "zeros.kel", 100 << 20, b"z\xe9ros.bin")
    open_container(browser, tmp_path / "zeros.kel")
    Select(browser.find_element(By.ID, "code-page")).select_by_value("1252")
    browser.execute_script("window.showSaveFilePicker = (options) => { window.suggested = options.suggestedName;"
                           " return Promise.reject(new DOMException('closed', 'AbortError')); }")
    # (what is clicked, the name the picker suggests: the file's in the code page chosen)
    for button, suggested in (("#extract-all", "zeros.zip"), ("button[aria-label='Download z\\\\351ros.bin']", "z\u00e9ros.bin")):
        browser.find_element(By.CSS_SELECTOR, button).click()
        WebDriverWait(browser, 10).until(lambda d: d.find_element(By.ID, "status").text == "Nothing was saved.")
        settle(browser)
        assert browser.execute_script("return window.suggested") == suggested
        browser.execute_script("document.getElementById('status').textContent = ''")
    time.sleep(1)
    assert os.listdir(downloads) == []


AXE = os.environ.get("KELX_AXE", "build-web/npm/node_modules/axe-core/axe.min.js")


def serious_violations(driver) -> list:
    driver.execute_script(Path(AXE).read_text())
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then((r) => done(r.violations.filter((v) => ['serious', 'critical'].includes(v.impact))"
        "  .map((v) => v.id + ': ' + v.nodes.map((n) => n.html).join(' | '))), (e) => done(['axe: ' + e]));")


# (case, how the page is brought to it)
LOOKS = [
    ("at first", "first"),
    ("a container open, a folder open, a row chosen", "open"),
    ("an error shown", "error"),
    ("at phone width, names of 48 bytes", "phone"),
]


@pytest.mark.parametrize("label,state", LOOKS, ids=[case[0] for case in LOOKS])
def test_axe_finds_nothing_serious(browser, request, tmp_path, label, state):
    if state == "open":
        tree = nested_tree(tmp_path)
        kel_x(tmp_path, "a", tree.name)
        open_container(browser, tmp_path / "nested.kel")
        open_folder(browser, "A/")
        browser.find_element(By.CSS_SELECTOR, "input[aria-label='Select b.txt']").click()
        browser.find_element(By.CSS_SELECTOR, "#details summary").click()
    elif state == "error":
        (tmp_path / "bad.kel").write_bytes(b"PK\3\4" + bytes(40))
        open_container(browser, tmp_path / "bad.kel")
        assert browser.find_element(By.ID, "error").text.startswith("This is not a kel container")
    elif state == "phone":
        make_tree(tmp_path / "long", ["x" * 48 + "/" + "y" * 44 + ".txt"])
        kel_x(tmp_path, "a", "long")
        width = browser.get_window_size()
        browser.set_window_size(375, 800)
        request.addfinalizer(lambda: browser.set_window_size(width["width"], width["height"]))
        open_container(browser, tmp_path / "long.kel")
        open_folder(browser, "x" * 48 + "/")
    assert serious_violations(browser) == []
    # A long name wraps in its cell rather than push the page sideways.
    assert browser.execute_script("return document.documentElement.scrollWidth") <= \
        browser.execute_script("return window.innerWidth")


def chromium(downloads: Path):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@pytest.fixture(scope="module")
def serving(tmp_path_factory):
    """A browser of its own and a server on 127.0.0.1 for the page, kept for the module."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(PAGE.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    downloads = tmp_path_factory.mktemp("served-downloads")
    driver = chromium(downloads)
    driver.downloads = downloads
    yield driver, f"http://127.0.0.1:{server.server_port}/{PAGE.name}"
    driver.quit()
    server.shutdown()


@pytest.fixture
def served(serving):
    """The page served from 127.0.0.1, loaded afresh, where the origin's private folder
    can stand in for the folder a user picks (the last one picked is window.picked)."""
    driver, url = serving
    driver.get(url)
    WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "version").text)
    driver.execute_script("window.showDirectoryPicker = async () => (window.picked = await"
                          " (await navigator.storage.getDirectory()).getDirectoryHandle('picked-' + Date.now(), {create: true}))")
    return driver


READ_PICKED = """
const done = arguments[arguments.length - 1];
const found = {};
const walk = async (folder, path) => {
  for await (const handle of folder.values()) {
    const inner = path ? path + "/" + handle.name : handle.name;
    if (handle.kind === "directory") { found[inner] = null; await walk(handle, inner); }
    else found[inner] = [...new Uint8Array(await (await handle.getFile()).arrayBuffer())];
  }
};
walk(window.picked, "").then(() => done(found), (e) => done(String(e)));
"""

# (case, the container, the error the write stops with, or None, and whether kel-x x,
# whose names are bytes, stops too)
FOLDER_WRITES = [
    ("Latin-1 and UTF-8 names", LATIN, None, False),
    ("a name this system cannot make", [(b"ok.txt", b"1"), (b"a\\b", b"2")], "a\\b", True),
    ("two names that read alike", [(b"caf\xe9", [(b"one", b"1")]), ("caf\u00e9".encode(), [(b"one", b"2")])],
     "reads as an earlier entry's", False),
    ("a browser with no folder picker", LATIN, "cannot write into a folder", False),
]


@pytest.mark.parametrize("label,entries,refused,kel_x_refuses", FOLDER_WRITES, ids=[case[0] for case in FOLDER_WRITES])
def test_a_folder_write_takes_the_names_a_zip_gives(served, tmp_path, label, entries, refused, kel_x_refuses):
    (tmp_path / "w.kel").write_bytes(kel(entries))
    wrote = kel_x(tmp_path, "x", "w")
    open_container(served, tmp_path / "w.kel")
    if label == "a browser with no folder picker":
        served.execute_script("window.showDirectoryPicker = undefined")
    Select(served.find_element(By.ID, "extract-to")).select_by_value("folder")
    served.find_element(By.ID, "extract-all").click()
    WebDriverWait(served, 60).until(lambda d: "Wrote" in d.find_element(By.ID, "status").text or
                                    d.find_element(By.ID, "error").text)
    settle(served)
    error = served.find_element(By.ID, "error").text
    assert (wrote.returncode != 0) == kel_x_refuses
    if refused:
        assert refused in error
        return
    assert error == "" and wrote.returncode == 0
    def as_text(path: bytes) -> str:
        names = []
        for name in path.split(b"/"):
            try:
                names.append(name.decode("utf-8"))
            except UnicodeDecodeError:
                names.append(name.decode("cp1252"))
        return "/".join(names)
    expected = {as_text(path): (None if body is None else list(body)) for path, body in
                written_tree(tmp_path / "w").items()}
    assert served.execute_async_script(READ_PICKED) == expected


def test_a_large_build_goes_into_the_file_picked(served, tmp_path):
    folder = tmp_path / "large"
    folder.mkdir()
    with open(folder / "zeros.bin", "wb") as handle:
        handle.truncate(80 << 20)
    (folder / "note.txt").write_bytes(b"n" * 100)
    kel_x(tmp_path, "a", "large")
    served.execute_script("window.showSaveFilePicker = async (options) => (await navigator.storage.getDirectory())"
                          ".getFileHandle(options.suggestedName, {create: true})")
    served.find_element(By.ID, "folder-input").send_keys(str(folder))
    WebDriverWait(served, 120).until(lambda d: "Packed" in d.find_element(By.ID, "status").text or
                                     d.find_element(By.ID, "error").text)
    assert served.find_element(By.ID, "error").text == ""
    digest = served.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "(async () => { const file = await (await (await navigator.storage.getDirectory()).getFileHandle('large.kel')).getFile();"
        "  return [...new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()))]; })()"
        ".then(done, (e) => done(String(e)));")
    assert bytes(digest) == hashlib.sha256((tmp_path / "large.kel").read_bytes()).digest()
    assert not (served.downloads / "large.kel").exists()


def renderer_peak(driver) -> int:
    """The most memory any renderer of this browser has held, in bytes."""
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents.setdefault(int(fields[1]), []).append(int(stat.parent.name))

    def below(pid):
        return [pid] + [p for child in parents.get(pid, []) for p in below(child)]
    peak = 0
    for pid in below(driver.service.process.pid):
        try:
            if b"--type=renderer" not in Path(f"/proc/{pid}/cmdline").read_bytes():
                continue
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        peak = max(peak, int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1]) * 1024)
    return peak


def test_a_1_gib_build_holds_less_than_twice_its_size(tmp_path):
    folder = tmp_path / "huge"
    folder.mkdir()
    with open(folder / "zeros.bin", "wb") as handle:
        handle.truncate(1 << 30)
    (folder / "note.txt").write_bytes(b"n" * 100)
    kel_x(tmp_path, "a", "huge")
    downloads = tmp_path / "downloads"
    driver = chromium(downloads)
    try:
        for attempt in range(2):
            driver.get(PAGE.as_uri())
            WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "version").text)
            # The bytes come through the page, as where the browser has no save picker.
            driver.execute_script("window.showSaveFilePicker = undefined")
            driver.find_element(By.ID, "folder-input").send_keys(str(folder))
            WebDriverWait(driver, 300).until(lambda d: "Packed" in d.find_element(By.ID, "status").text or
                                             d.find_element(By.ID, "error").text)
            # Now and then Chromium's blob store loses a container this large, which the
            # page says; that is the browser's shortage, tried once more.
            if "could not keep it" not in driver.find_element(By.ID, "error").text:
                break
        assert driver.find_element(By.ID, "error").text == ""
        peak = renderer_peak(driver)
        made = downloads / "huge.kel"
        for _ in range(600):
            if made.exists() and not (downloads / "huge.kel.crdownload").exists():
                break
            time.sleep(0.1)
        assert filecmp.cmp(made, tmp_path / "huge.kel", shallow=False)
        assert 0 < peak < 2 << 30, peak
    finally:
        driver.quit()


def test_nothing_is_requested_once_the_page_is_open(browser):
    # Run last in the module: every test's work has gone by. The page itself and the
    # blob its worker runs from are all it may load.
    requested = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requested.append(message["params"]["request"]["url"])
    assert [url for url in requested if not url.startswith(("file:", "blob:"))] == []
    refused = [e["message"] for e in browser.get_log("browser") if "Content Security Policy" in e["message"]]
    assert refused == []
