// The page: what kel-x l, x and a do, on containers and folders the user picks or
// drops. The work runs in a worker (worker.js) over the library; this side only asks
// and shows.
"use strict";

const $ = (id) => document.getElementById(id);
const worker = new Worker(URL.createObjectURL(new Blob([$("worker-source").textContent], { type: "text/javascript" })));
let pending = null;  // the request under way: { resolve, parts }
let opened = null;   // what the open container holds

worker.onmessage = (message) => {
  const answer = message.data;
  if (answer.op === "progress") {
    showProgress(answer.done, answer.total);
    return;
  }
  if (answer.op === "part") {
    pending.parts.push(answer.part);
    return;
  }
  const done = pending;
  pending = null;
  document.body.removeAttribute("aria-busy");
  $("progress").hidden = true;
  done.resolve({ answer, parts: done.parts });
};

// Sends one request at a time; a second waits for the first to end.
let queue = Promise.resolve();
function ask(request) {
  const run = () => new Promise((resolve) => {
    pending = { resolve, parts: [] };
    document.body.setAttribute("aria-busy", "true");
    worker.postMessage(request);
  });
  queue = queue.then(run, run);
  return queue;
}

function say(text) { $("status").textContent = text; }

function showProgress(done, total) {
  const bar = $("progress");
  bar.hidden = false;
  bar.max = total || 1;
  bar.value = Math.min(done, total || 1);
}

// A failure in words: what the program would say, and why.
function showError(failure, doing) {
  const box = $("error");
  const why = failure.reason ? failure.reason : failure.message;
  box.textContent = `${doing}: ${why}` + (failure.path ? `\n(${failure.message}: ${failure.path})` : `\n(${failure.message})`);
  box.hidden = false;
  say("");
}

function clearError() {
  $("error").hidden = true;
  $("error").textContent = "";
}

function bytes(size) {
  if (size < 1024) return `${size} bytes`;
  const units = ["KiB", "MiB", "GiB"];
  let value = size;
  let unit = -1;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${value.toFixed(1)} ${units[unit]} (${size} bytes)`;
}

function save(name, parts, type) {
  const url = URL.createObjectURL(new Blob(parts, { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function button(text, label, action) {
  const made = document.createElement("button");
  made.type = "button";
  made.textContent = text;
  made.setAttribute("aria-label", label);
  made.addEventListener("click", action);
  return made;
}

// Past this size a download goes straight into a file the user picks, where the
// browser lets them (showSaveFilePicker), rather than through memory.
const STREAMED = 64 << 20;

// A file to stream a large download into, asked for while the click still counts as
// the user's; null for a Blob download.
async function streamTarget(size, suggestedName) {
  if (size < STREAMED || !window.showSaveFilePicker) return null;
  try {
    return await window.showSaveFilePicker({ suggestedName });
  } catch (error) {
    return null;
  }
}

function delivered(answer, parts) {
  if (!answer.saved) save(answer.name, parts, answer.type);
  return answer.saved || answer.name;
}

async function fetchEntry(index, path) {
  clearError();
  const entry = opened.entries[index];
  const into = await streamTarget(entry.size, path.split("/").pop());
  say(`Extracting ${path}…`);
  const { answer, parts } = await ask({ op: "file", index, into });
  if (answer.op === "failed") return showError(answer.failure, `${path} could not be extracted`);
  delivered(answer, parts);
  say(`Extracted ${path}.`);
}

// `size`: the bytes of the files it holds, as the worker counted them.
async function fetchZip(prefix, size) {
  clearError();
  const what = prefix || "the whole container";
  const into = await streamTarget(size, (prefix ? prefix.split("/").pop() : opened.name.replace(/\.kel$/i, "")) + ".zip");
  say(`Making a zip of ${what}…`);
  const { answer, parts } = await ask({ op: "zip", prefix, into });
  if (answer.op === "failed") return showError(answer.failure, `${what} could not be extracted`);
  say(`Made ${delivered(answer, parts)}.`);
}

async function writeFolder(prefix) {
  clearError();
  let folder;
  try {
    folder = await window.showDirectoryPicker({ mode: "readwrite" });
  } catch (error) {
    return say("No folder was chosen.");
  }
  const what = prefix || "the whole container";
  say(`Writing ${what}…`);
  const { answer } = await ask({ op: "write", folder, prefix });
  if (answer.op === "failed") return showError(answer.failure, `${what} could not be written`);
  say(`Wrote ${answer.count} entries into ${folder.name}.`);
}

function extractButtons(prefix, name, size) {
  const box = document.createElement("span");
  box.className = "actions";
  box.append(button("Download as zip", `Download ${name} as a zip`, () => fetchZip(prefix, size)));
  if (window.showDirectoryPicker) {
    box.append(button("Write into a folder…", `Write ${name} into a folder`, () => writeFolder(prefix)));
  }
  return box;
}

function show(result) {
  opened = result;
  const summary = $("summary");
  summary.replaceChildren();
  const add = (term, value) => {
    const dt = document.createElement("dt");
    dt.textContent = term;
    const dd = document.createElement("dd");
    dd.textContent = value;
    summary.append(dt, dd);
  };
  add("Container", result.name);
  add("Size", bytes(result.size));
  add("Entries", String(result.count ?? 0));
  if (result.header) {
    add("Header", `entryCount ${result.header.entryCount}, ${result.header.records} records read`);
    add("icon.sys begins at", result.header.iconSysOffset ? String(result.header.iconSysOffset) : "none");
    add("Its icon begins at", result.header.iconOffset ? String(result.header.iconOffset) : "none");
  }
  add("Whole", result.whole ? `no: ${result.whole.reason || result.whole.message}` : "yes");
  const tree = $("tree");
  tree.replaceChildren();
  const lists = new Map([["", tree]]);
  for (const entry of result.entries) {
    const cut = entry.path.lastIndexOf("/");
    const parent = lists.get(cut < 0 ? "" : entry.path.slice(0, cut)) || tree;
    const item = document.createElement("li");
    const shownName = entry.shown.slice(entry.shown.lastIndexOf("/") + 1);
    if (entry.folder) {
      const details = document.createElement("details");
      const title = document.createElement("summary");
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = shownName + "/";
      title.append(name);
      const inner = document.createElement("ul");
      details.append(title, extractButtons(entry.path, entry.shown, entry.total), inner);
      item.append(details);
      lists.set(entry.path, inner);
    } else {
      const row = document.createElement("div");
      row.className = "row";
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = shownName;
      const size = document.createElement("span");
      size.className = "size";
      size.textContent = bytes(entry.size);
      row.append(name, size, button("Download", `Download ${entry.shown}`, () => fetchEntry(entry.index, entry.shown)));
      item.append(row);
    }
    parent.append(item);
  }
  if (result.count > result.entries.length) {
    const more = document.createElement("li");
    more.textContent = `… and ${result.count - result.entries.length} more entries, not shown`;
    tree.append(more);
  }
  const all = $("all-actions");
  all.replaceChildren();
  if (result.entries.length) all.append(...extractButtons("", "the whole container", result.total).childNodes);
  $("contents").hidden = false;
}

async function openContainer(file) {
  clearError();
  $("contents").hidden = true;
  say(`Reading ${file.name}…`);
  const { answer } = await ask({ op: "open", file });
  if (answer.op === "failed") return showError(answer.failure, `${file.name} could not be read`);
  show(answer);
  if (answer.whole) showError(answer.whole, `${file.name} is not whole`);
  else say(`${file.name}: ${answer.count} entries, whole.`);
}

// Packs the chosen folder: `files` as {path, file}, paths beginning with the folder's
// own name; `folders`, the empty folders. The worker names what the container cannot
// hold before it builds anything.
async function buildContainer(top, files, folders) {
  clearError();
  say(`Packing ${top}…`);
  const { answer, parts } = await ask({ op: "build", top, files, folders });
  if (answer.op === "failed") return showError(answer.failure, `${top} could not be packed`);
  save(answer.name, parts, answer.type);
  say(`Packed ${top} into ${answer.name}.`);
}

function fromInput(list) {
  const files = [...list].map((file) => ({ path: file.webkitRelativePath || file.name, file }));
  if (!files.length) return;
  buildContainer(files[0].path.split("/")[0], files, []);
}

// A dropped folder, walked whole: its files, and the folders that hold nothing.
async function walkDropped(root) {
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

async function dropped(event) {
  event.preventDefault();
  event.currentTarget.classList.remove("over");
  const item = event.dataTransfer.items && event.dataTransfer.items[0];
  const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
  if (entry && entry.isDirectory) {
    const { files, folders } = await walkDropped(entry);
    return buildContainer(entry.name, files, folders);
  }
  const file = event.dataTransfer.files[0];
  if (file) openContainer(file);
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
ask({ op: "version" }).then(({ answer }) => { $("version").textContent = answer.version || ""; });
