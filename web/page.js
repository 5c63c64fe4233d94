// The page: what kel-x l, x and a do, on containers and folders the user picks or
// drops. The work runs in a worker (worker.js) over the library; this side only asks
// and shows.
"use strict";

const $ = (id) => document.getElementById(id);
const workerSource = URL.createObjectURL(new Blob([$("worker-source").textContent], { type: "text/javascript" }));
let worker = null;
let pending = null;  // the request under way: { resolve, parts, file }
let opened = null;   // what the open container holds, and the File it is read from
const selected = new Set();

// The parts of a download as they come, kept as a Blob of Blobs: each batch is handed
// to the browser's own storage as it fills, so the page holds little of it.
class Parts {
  constructor() { this.blobs = []; this.batch = []; this.batched = 0; }
  push(part) {
    this.batch.push(part);
    this.batched += part.length;
    if (this.batched >= 64 << 20) this.seal();
  }
  seal() {
    if (this.batch.length) this.blobs.push(new Blob(this.batch));
    this.batch = [];
    this.batched = 0;
  }
  blob(type) {
    this.seal();
    return new Blob(this.blobs, { type });
  }
}

function startWorker() {
  worker = new Worker(workerSource);
  worker.onmessage = (message) => {
    const answer = message.data;
    if (answer.op === "progress") return showProgress(answer.done, answer.total);
    if (answer.op === "part") {
      const into = pending;
      if (!into.file) return into.parts.push(answer.part);
      into.writing = into.writing.then(() => into.file.write(answer.part));
      return;
    }
    finish(answer);
  };
}

// A request ends: where its parts went into a file, once the file has them all (or,
// where it failed or was cancelled, once the file is given up).
async function finish(answer) {
  const done = pending;
  pending = null;
  if (done.file) {
    try {
      await done.writing;
      if (answer.op === "done") await done.file.close();
      else await done.file.abort();
      answer.saved = answer.saved || done.fileName;
    } catch (error) {
      answer = { op: "failed", failure: { message: "", reason: `${done.fileName} could not be written (${error.message})` } };
    }
  }
  document.body.removeAttribute("aria-busy");
  $("working").hidden = true;
  // The Cancel button goes with the bar: where it had the focus (or the focus was
  // lost), it returns to what the job began from.
  const focus = document.activeElement;
  if (done.focus && done.focus.isConnected && (!focus || focus === document.body || focus === $("cancel"))) {
    done.focus.focus({ preventScroll: true });
  }
  done.resolve({ answer, parts: done.parts });
}

// Sends one request at a time; a second waits for the first to end. `long` shows the
// progress bar and its Cancel.
let queue = Promise.resolve();
// `into`, where given, is a file the request's parts are written into as they come.
function ask(request, long, into) {
  const run = () => new Promise((resolve) => {
    pending = { resolve, parts: new Parts(), file: into ? into.file : null, fileName: into ? into.name : "",
                writing: Promise.resolve(), focus: document.activeElement };
    document.body.setAttribute("aria-busy", "true");
    if (long) {
      $("progress").removeAttribute("value");
      $("working").hidden = false;
    }
    worker.postMessage(request);
  });
  queue = queue.then(run, run);
  return queue;
}

// Cancel: the worker is stopped where it stands, and with it every byte it held; a
// new one takes the open container again, unanswered, before any request that waited
// behind the cancelled one reaches it.
$("cancel").addEventListener("click", () => {
  if (!pending) return;
  worker.terminate();
  startWorker();
  if (opened && opened.file) worker.postMessage({ op: "open", file: opened.file, quiet: true });
  finish({ op: "cancelled" });
  say("Cancelled.");
});

function say(words) { $("status").textContent = words; }

function showProgress(done, total) {
  const bar = $("progress");
  bar.max = total || 1;
  bar.value = Math.min(done, total || 1);
}

// The library's words for a failure, and, above them, what the user can do.
function showError(failure, doing) {
  const box = $("error");
  const why = failure.reason ? failure.reason : failure.message;
  const where = failure.path ? `${failure.message}: ${failure.path}` : failure.message;
  box.textContent = `${doing}: ${why}` + (where ? `\n(${where})` : "");
  box.hidden = false;
  say("");
}

// What stands in the box once a request clears it: the open container's damage, if
// it has any, since what is taken out of it is short of what the damage took. Opening
// another container clears that too.
function clearError(damageToo = false) {
  const standing = !damageToo && opened && opened.damage;
  if (standing) {
    if ($("error").textContent !== standing) $("error").textContent = standing;
    $("error").hidden = false;
    return;
  }
  $("error").hidden = true;
  $("error").textContent = "";
}

// "1 entry", "2 entries".
function counted(entries) { return `${entries} ${entries === 1 ? "entry" : "entries"}`; }

function bytes(size) {
  if (size < 1024) return size === 1 ? "1 byte" : `${size} bytes`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = size;
  let unit = -1;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

function save(name, blob) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Past this size a download goes straight into a file the user picks, where the
// browser lets them (showSaveFilePicker), rather than through memory.
const STREAMED = 64 << 20;
const CANCELLED = Symbol("cancelled");

// A file to stream a large download into, asked for while the click still counts as
// the user's; null for a Blob download; CANCELLED where the user closed the picker.
// `suggested` is the name to suggest, or a function that gives it.
async function streamTarget(size, suggested) {
  if (size < STREAMED || !window.showSaveFilePicker) return null;
  try {
    const suggestedName = typeof suggested === "function" ? await suggested() : suggested;
    return await window.showSaveFilePicker({ suggestedName });
  } catch (error) {
    // Closed by the user; anything else (no user gesture left) falls back to memory.
    return error.name === "AbortError" ? CANCELLED : null;
  }
}

function delivered(answer, parts) {
  if (!answer.saved) save(answer.name, parts.blob(answer.type));
  return answer.saved || answer.name;
}

const codePage = () => Number($("code-page").value);
const baseName = () => opened.name.replace(/\.kel$/i, "") || "container";

async function fetchEntry(row) {
  clearError();
  // The picker suggests the name the file is saved under, not the one shown.
  const named = () => ask({ op: "name", index: row.index, codePage: codePage() }).then(({ answer }) => answer.name);
  const into = await streamTarget(row.size, named);
  if (into === CANCELLED) return say("Nothing was saved.");
  say(`Extracting ${row.name}…`);
  const { answer, parts } = await ask({ op: "file", index: row.index, into, codePage: codePage() }, true);
  if (answer.op === "cancelled") return;
  if (answer.op === "failed") return showError(answer.failure, `${row.name} could not be extracted`);
  say(`Extracted ${delivered(answer, parts)}.`);
}

// Extracts `chosen` (indices of rows; [] for all) to where the user chose.
async function extract(chosen) {
  clearError();
  const what = chosen.length ? `${chosen.length} selected` : "everything";
  if ($("extract-to").value === "folder") return writeFolder(chosen, what);
  const name = chosen.length ? `${baseName()} (selected).zip` : `${baseName()}.zip`;
  const { answer: measure } = await ask({ op: "measure", chosen });
  const into = await streamTarget(measure.bytes, name);
  if (into === CANCELLED) return say("Nothing was saved.");
  say(`Making a zip of ${what}…`);
  const { answer, parts } = await ask({ op: "zip", chosen, into, codePage: codePage(), name }, true);
  if (answer.op === "cancelled") return;
  if (answer.op === "failed") return showError(answer.failure, `${name} could not be made`);
  say(`Made ${delivered(answer, parts)}: ${counted(answer.count)}.`);
}

async function writeFolder(chosen, what) {
  if (!window.showDirectoryPicker) {
    return showError({ message: "", reason: "this browser cannot write into a folder; choose a zip file instead" },
                     "Nothing was written");
  }
  let folder;
  try {
    folder = await window.showDirectoryPicker({ mode: "readwrite" });
  } catch (error) {
    if (error.name === "AbortError") return say("No folder was chosen.");
    return showError({ message: "", reason: error.message }, "The folder could not be opened");
  }
  say(`Writing ${what} into ${folder.name}…`);
  const { answer } = await ask({ op: "write", folder, chosen, codePage: codePage() }, true);
  if (answer.op === "cancelled") return;
  if (answer.op === "failed") return showError(answer.failure, `${folder.name} could not take everything`);
  say(`Wrote ${counted(answer.count)} into ${folder.name}.`);
}

// ---- The table ---------------------------------------------------------------------

const rows = new Map();  // index: the row's figures, for the rows shown

function cell(...content) {
  const made = document.createElement("td");
  made.append(...content);
  return made;
}

function kindOf(row) {
  if (row.folder) return "Folder";
  const dot = row.name.lastIndexOf(".");
  return dot > 0 && dot < row.name.length - 1 ? `${row.name.slice(dot + 1).toUpperCase()} file` : "File";
}

// A row of the table: a box to select it, its name (a folder's opens it, its entries
// made only then), size and kind, and a file's Download.
function makeRow(row, level, label) {
  rows.set(row.index, row);
  const line = document.createElement("tr");
  line.dataset.index = row.index;
  line.dataset.level = level;
  const pick = document.createElement("input");
  pick.type = "checkbox";
  pick.checked = selected.has(row.index);
  pick.setAttribute("aria-label", `Select ${label}`);
  pick.addEventListener("change", () => {
    if (pick.checked) selected.add(row.index);
    else selected.delete(row.index);
    line.classList.toggle("chosen", pick.checked);
    showSelection();
  });
  line.classList.toggle("chosen", pick.checked);
  const name = document.createElement("span");
  name.className = "name";
  name.textContent = label;
  let named = name;
  if (row.folder) {
    named = document.createElement("button");
    named.type = "button";
    named.className = "opener";
    named.setAttribute("aria-expanded", "false");
    named.append(name);
    named.addEventListener("click", () => toggle(line, row, named));
  }
  named.style.marginInlineStart = `${level * 1.2}rem`;
  const action = row.folder ? "" : (() => {
    const made = document.createElement("button");
    made.type = "button";
    made.textContent = "Download";
    made.setAttribute("aria-label", `Download ${row.name}`);
    made.addEventListener("click", () => fetchEntry(row));
    return made;
  })();
  const count = document.createElement("span");
  count.className = "count";
  count.textContent = row.folder ? `, ${counted(row.entries)}` : "";
  const size = cell(bytes(row.size), count);
  size.className = "size";
  line.append(cell(pick), cell(named), size, cell(kindOf(row)), cell(action));
  return line;
}

// Puts folder `folder`'s entries after `after`, a page at a time; and returns the first.
async function showChildren(after, folder, level, from) {
  const { answer } = await ask({ op: "children", folder, from, order: sorting.order, descending: sorting.descending });
  const made = answer.rows.map((row) => makeRow(row, level, row.name));
  if (answer.more) made.push(moreRow(folder, level, from + answer.rows.length, answer.more));
  after.after(...made);
  return made[0];
}

function moreRow(folder, level, from, more) {
  const line = document.createElement("tr");
  line.dataset.level = level;
  line.className = "more";
  const show = document.createElement("button");
  show.type = "button";
  show.textContent = `Show more (${more} not shown)`;
  show.style.marginInlineStart = `${level * 1.2}rem`;
  // The button goes with its row: the focus it had goes to the first entry it shows.
  show.addEventListener("click", async () => {
    const before = line.previousElementSibling;
    const focused = document.activeElement === show;
    line.remove();
    const first = await showChildren(before, folder, level, from);
    if (focused && first) first.querySelector("input").focus();
  });
  const spread = cell(show);
  spread.colSpan = 4;
  line.append(cell(""), spread);
  return line;
}

async function toggle(line, row, opener) {
  const level = Number(line.dataset.level);
  if (opener.getAttribute("aria-expanded") === "true") {
    opener.setAttribute("aria-expanded", "false");
    while (line.nextElementSibling && Number(line.nextElementSibling.dataset.level) > level) {
      rows.delete(Number(line.nextElementSibling.dataset.index));
      line.nextElementSibling.remove();
    }
    return;
  }
  opener.setAttribute("aria-expanded", "true");
  await showChildren(line, row.index, level + 1, 0);
}

function showSelection() {
  $("extract-selected").disabled = selected.size === 0;
  $("extract-selected").textContent = selected.size ? `Extract selected (${selected.size})` : "Extract selected";
}

// The order the table's folders list their entries in: the container's, or a column's.
const sorting = { order: null, descending: false };
for (const header of document.querySelectorAll("#table th button[data-order]")) {
  header.addEventListener("click", async () => {
    if (!opened || !opened.count) return;
    const order = header.dataset.order;
    sorting.descending = sorting.order === order && !sorting.descending;
    sorting.order = order;
    for (const other of document.querySelectorAll("#table th[aria-sort]")) other.removeAttribute("aria-sort");
    header.parentElement.setAttribute("aria-sort", sorting.descending ? "descending" : "ascending");
    $("filter").value = "";
    const { answer } = await ask({ op: "children", folder: -1, from: 0, order, descending: sorting.descending });
    showTop(answer);
  });
}

function showTop(top) {
  const tree = $("tree");
  tree.replaceChildren();
  rows.clear();
  const made = top.rows.map((row) => makeRow(row, 0, row.name));
  if (top.more) made.push(moreRow(-1, 0, top.rows.length, top.more));
  tree.append(...made);
}

let filtering = 0;
$("filter").addEventListener("input", () => {
  clearTimeout(filtering);
  filtering = setTimeout(async () => {
    if (!opened || !opened.count) return;
    const words = $("filter").value.trim();
    if (!words) {
      const { answer: top } = await ask({ op: "children", folder: -1, from: 0, order: sorting.order, descending: sorting.descending });
      return showTop(top);
    }
    const { answer } = await ask({ op: "filter", words });
    if (answer.op !== "found" || $("filter").value.trim() !== words) return;
    const tree = $("tree");
    tree.replaceChildren(...answer.rows.map((row) => makeRow(row, 0, row.path + (row.folder ? "/" : ""))));
    const match = answer.found === 1 ? "1 entry matches" : `${answer.found} entries match`;
    say(answer.found > answer.rows.length ? `${match}; the first ${answer.rows.length} are shown.` : `${match}.`);
  }, 200);
});

$("select-all").addEventListener("change", (event) => {
  for (const pick of $("tree").querySelectorAll("input[type=checkbox]")) {
    if (pick.checked !== event.target.checked) pick.click();
  }
});
$("extract-all").addEventListener("click", () => extract([]));
$("extract-selected").addEventListener("click", () => extract([...selected]));
$("test").addEventListener("click", async () => {
  clearError();
  const { answer } = await ask({ op: "test" }, true);
  if (answer.op === "cancelled") return;
  if (answer.failure) return showError(answer.failure, `${opened.name} is damaged`);
  say(`${opened.name} tested: every record reads, and the header agrees.`);
});

function show(result) {
  opened = result;
  selected.clear();
  $("select-all").checked = false;
  showSelection();
  $("filter").value = "";
  sorting.order = null;
  sorting.descending = false;
  for (const other of document.querySelectorAll("#table th[aria-sort]")) other.removeAttribute("aria-sort");
  $("contents-heading").textContent = `Contents of ${result.name}`;
  const summary = $("summary");
  summary.replaceChildren();
  const add = (term, value) => {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    summary.append(dt, dd);
  };
  add("Size", `${bytes(result.size)} (${result.size} bytes)`);
  add("Entries", String(result.count));
  add("Files' bytes", `${bytes(result.total)} (${result.total} bytes)`);
  if (result.header) {
    add("Records read", String(result.header.records));
    add("entryCount in the header", String(result.header.entryCount));
    add("iconSysOffset", String(result.header.iconSysOffset));
    add("iconOffset", String(result.header.iconOffset));
  }
  showTop(result.top);
  $("contents").hidden = false;
}

// Whether the browser could not read a file it holds (the worker's own failure, not the
// library's): the blob store may still be moving a large container just built to disk.
function unreadable(answer) {
  return answer.op === "failed" && answer.failure.message === "the work failed" &&
         /FileReaderSync|NotReadable/.test(answer.failure.reason);
}

// Opens `file` and shows what it holds. One just built is read again, up to three times
// a second apart, where the browser cannot read it yet; if it still cannot, the answer
// is returned unshown, for the build to say what it made.
async function openContainer(file, built = false) {
  clearError(true);
  $("contents").hidden = true;
  say(`Reading ${file.name}…`);
  let { answer } = await ask({ op: "open", file }, true);
  for (let attempt = 0; built && attempt < 3 && unreadable(answer); ++attempt) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    ({ answer } = await ask({ op: "open", file }, true));
  }
  if (answer.op === "cancelled") return answer;
  if (built && unreadable(answer)) return answer;
  if (answer.op === "failed") {
    showError(answer.failure, `${file.name} could not be read`);
    return answer;
  }
  if (!answer.count) {
    opened = null;
    const doing = answer.unknown ? `This is not a kel container (${file.name})` : `${file.name} holds nothing that can be read`;
    showError(answer.failure, doing);
    return answer;
  }
  answer.file = file;
  show(answer);
  if (answer.partial) {
    showError(answer.failure, `${file.name} is damaged; the ${counted(answer.count)} read before the damage ` +
                              `${answer.count === 1 ? "is" : "are"} below, ` +
                              "and can be extracted as kel-x x would write them");
    answer.damage = $("error").textContent;
  } else if (answer.failure) {
    showError(answer.failure, `${file.name}'s header does not agree with what it holds; every entry is below`);
    answer.damage = $("error").textContent;
  } else {
    say(`${file.name}: ${counted(answer.count)}, whole.`);
  }
  return answer;
}

// ---- Building ----------------------------------------------------------------------

// Packs the chosen folder: `files` as {path, file}, paths beginning with the folder's
// own name; `folders`, the empty folders. The worker names what the container cannot
// hold before it builds anything; the container is opened once it is made.
async function buildContainer(top, files, folders, unseen) {
  clearError();
  const size = files.reduce((sum, f) => sum + f.file.size, 0);
  const into = await streamTarget(size, top + ".kel");
  if (into === CANCELLED) return say("Nothing was built.");
  say(`Packing ${top}…`);
  const file = into ? await into.createWritable() : null;
  const { answer, parts } = await ask({ op: "build", top, files, folders }, true, file && { file, name: into.name });
  if (answer.op === "cancelled") return;
  if (answer.op === "failed") return showError(answer.failure, `${top} could not be packed`);
  let made;
  if (answer.saved) {
    made = await into.getFile();
  } else {
    const blob = parts.blob(answer.type);
    save(answer.name, blob);
    made = new File([blob], answer.name);
  }
  const opened = await openContainer(made, true);
  if (unreadable(opened)) {
    // What the browser cannot read back, its download cannot read either.
    return showError({ message: "", reason: opened.failure.reason },
                     `${answer.name} was packed, but the browser could not keep it; close other pages and try again`);
  }
  if (!$("error").hidden || opened.op === "cancelled") return;
  say(`Packed ${top} into ${answer.name}.` + (unseen ? " " + unseen : ""));
}

// The folder chooser gives files alone: a folder that holds none is not among them.
const CHOOSER_HIDES = "The folder chooser shows no empty folders, so any there are left out; " +
                      "drop the folder on the page to keep them.";

// The chooser's path for a file, with the file's own name as its last part: the
// chooser writes a backslash in a name as "/" in the path, which would make a folder of
// what is one name that the library must judge.
function chosenPath(file) {
  const parts = (file.webkitRelativePath || file.name).split("/");
  return [...parts.slice(0, Math.max(1, parts.length - file.name.split("\\").length)), file.name].join("/");
}

function fromInput(list) {
  const files = [...list].map((file) => ({ path: chosenPath(file), file }));
  if (!files.length) {
    clearError();
    return say("The chosen folder holds no files the folder chooser shows. " + CHOOSER_HIDES);
  }
  buildContainer(files[0].path.split("/")[0], files, [], CHOOSER_HIDES);
}

// A dropped folder, walked whole through the entry API: its files, and the folders
// that hold nothing.
async function walkEntries(root) {
  const files = [];
  const folders = [];
  const readAll = (folder) => new Promise((resolve, reject) => {
    const reader = folder.createReader();
    const all = [];
    const next = () => reader.readEntries((some) => {
      if (!some.length) return resolve(all);
      all.push(...some);
      next();
    }, reject);
    next();
  });
  const walk = async (folder) => {
    const inside = await readAll(folder);
    if (!inside.length) folders.push(folder.fullPath.slice(1));
    for (const entry of inside) {
      if (entry.isDirectory) await walk(entry);
      else files.push({ path: entry.fullPath.slice(1), file: await new Promise((ok, no) => entry.file(ok, no)) });
    }
  };
  await walk(root);
  return { files, folders };
}

// The same through the file system handles Chromium gives a drop, which a page opened
// from a file may read where the entry API refuses it.
async function walkHandles(root) {
  const files = [];
  const folders = [];
  const walk = async (folder, path) => {
    let empty = true;
    for await (const handle of folder.values()) {
      empty = false;
      const inner = path + "/" + handle.name;
      if (handle.kind === "directory") await walk(handle, inner);
      else files.push({ path: inner, file: await handle.getFile() });
    }
    if (empty) folders.push(path);
  };
  await walk(root, root.name);
  return { files, folders };
}

async function dropped(event) {
  event.preventDefault();
  event.currentTarget.classList.remove("over");
  const item = event.dataTransfer.items && event.dataTransfer.items[0];
  // Both are asked for now: the drop's items are there only during the event.
  const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
  const handle = item && item.getAsFileSystemHandle ? item.getAsFileSystemHandle() : null;
  const file = event.dataTransfer.files[0];
  if (!entry || !entry.isDirectory) {
    if (file) openContainer(file);
    return;
  }
  clearError();
  let walked = null;
  try {
    walked = await walkEntries(entry);
  } catch (error) {
    try {
      const folder = handle ? await handle : null;
      if (folder && folder.kind === "directory") walked = await walkHandles(folder);
    } catch (again) { /* neither reads it */ }
  }
  if (!walked) {
    showError({ message: "", reason: "this browser does not let a page opened from a file read a dropped folder. " +
                                     "Choose it with the folder chooser instead (which leaves out empty folders)." },
              `${entry.name} could not be read`);
    return;
  }
  return buildContainer(entry.name, walked.files, walked.folders, "");
}

for (const area of [$("open-area"), $("build-area")]) {
  area.addEventListener("dragover", (event) => {
    event.preventDefault();
    area.classList.add("over");
  });
  area.addEventListener("dragleave", () => area.classList.remove("over"));
  area.addEventListener("drop", dropped);
}
// Each input is emptied once read, so that choosing the same again is heard.
$("container-input").addEventListener("change", (event) => {
  const file = event.target.files[0];
  event.target.value = "";
  if (file) openContainer(file);
});
$("folder-input").addEventListener("change", (event) => {
  const files = [...event.target.files];
  event.target.value = "";
  fromInput(files);
});
// Only some browsers (Chromium's) let a page write into a folder the user picks.
if (!window.showDirectoryPicker) $("extract-to").querySelector("option[value=folder]").remove();
startWorker();
ask({ op: "version" }).then(({ answer }) => { $("version").textContent = answer.version || ""; });
