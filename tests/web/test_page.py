"""The web page (build-web/kel-x.html) in a headless Chromium, opened from disk as a
user opens it: the same trees, bytes and refusals as the program, and no request of
any kind once it is open."""

import io
import json
import os
import struct
import subprocess
import time
import zipfile
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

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
    open_container(browser, tmp_path / "save.kel")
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
