// The page's worker: libkelx, compiled to WebAssembly, called through its C interface
// (kelx/c.h) over the browser's own files. A container is read through WORKERFS, a
// slice at a time, so a large one lists in little memory; a folder to pack is read the
// same way. createKelx (the module) and fflate (the zips) come before this script.
"use strict";

const CHUNK = 1 << 20;  // bytes read from a container at a time
const SHOWN = 200000;   // entries listed at most; a hostile container may hold millions
let kelx = null;
let reader = 0;  // the kelx_reader* of the open container, or 0
let entries = [];

function text(pointer) { return pointer ? kelx.UTF8ToString(pointer) : ""; }

function cString(value) {
  const size = kelx.lengthBytesUTF8(value) + 1;
  const pointer = kelx._malloc(size);
  kelx.stringToUTF8(value, pointer, size);
  return pointer;
}

function u64(pointer) {
  return (kelx.getValue(pointer, "i32") >>> 0) + (kelx.getValue(pointer + 4, "i32") >>> 0) * 4294967296;
}

// Calls `call(errorSlot)`; a negative code becomes what the program would say.
function checked(call) {
  const slot = kelx._malloc(4);
  kelx.setValue(slot, 0, "i32");
  try {
    const code = call(slot);
    if (code >= 0) return null;
    const error = kelx.getValue(slot, "i32");
    const failure = {
      code,
      message: text(kelx._kelx_message(code)) || `unknown (${code})`,
      path: error ? text(kelx._kelx_error_path(error)) : "",
      reason: error ? text(kelx._kelx_error_reason(error)) : "",
    };
    if (error) kelx._kelx_error_free(error);
    return failure;
  } finally {
    kelx._free(slot);
  }
}

function withString(value, use) {
  const pointer = cString(value);
  try { return use(pointer); } finally { kelx._free(pointer); }
}

function remount(point, options) {
  const FS = kelx.FS;
  try { FS.unmount(point); } catch (e) { /* nothing was mounted */ }
  try { FS.mkdir(point); } catch (e) { /* it stands */ }
  FS.mount(FS.filesystems.WORKERFS, options, point);
}

function closeReader() {
  if (reader) kelx._kelx_reader_close(reader);
  reader = 0;
  entries = [];
}

// The structures the library fills, as wasm32 lays them out: each begins with its
// size, which the caller sets to what it allots.
const STAT = { size: 24, dataOffset: 8, contentSize: 16, folder: 20 };  // kelx_stat
const SUMMARY = { size: 32, records: 8, entryCount: 16, iconSysOffset: 20, iconOffset: 24 };  // kelx_summary

function allotted(layout) {
  const pointer = kelx._malloc(layout.size);
  kelx.HEAPU8.fill(0, pointer, pointer + layout.size);
  kelx.setValue(pointer, layout.size, "i32");
  return pointer;
}

// The entries as the reader holds them: the path as text, as kel-x l lists it, and
// the figures.
function listEntries() {
  const count = kelx._kelx_reader_count(reader);
  const stat = allotted(STAT);
  let capacity = 256;
  let buffer = kelx._malloc(capacity);
  const listed = [];
  try {
    for (let i = 0; i < Math.min(count, SHOWN); ++i) {
      kelx.setValue(stat, STAT.size, "i32");
      kelx._kelx_reader_stat(reader, i, stat, 0);
      let length = kelx._kelx_reader_path(reader, i, buffer, capacity);
      if (length + 1 > capacity) {
        kelx._free(buffer);
        capacity = length + 1;
        buffer = kelx._malloc(capacity);
        length = kelx._kelx_reader_path(reader, i, buffer, capacity);
      }
      const shown = kelx._kelx_listable(buffer, length);
      listed.push({
        total: 0,  // a folder's: the bytes of the files below it
        index: i,
        path: kelx.UTF8ToString(buffer, length),
        shown: text(shown),
        folder: kelx.getValue(stat + STAT.folder, "i32") !== 0,
        size: kelx.getValue(stat + STAT.contentSize, "i32") >>> 0,
        offset: u64(stat + STAT.dataOffset),
      });
      kelx._kelx_free(shown);
    }
  } finally {
    kelx._free(buffer);
    kelx._free(stat);
  }
  // Each folder's bytes below it, for the page to choose how to download it.
  const folders = new Map(listed.filter((e) => e.folder).map((e) => [e.path, e]));
  for (const file of listed.filter((e) => !e.folder)) {
    for (let cut = file.path.lastIndexOf("/"); cut > 0; cut = file.path.lastIndexOf("/", cut - 1)) {
      const folder = folders.get(file.path.slice(0, cut));
      if (folder) folder.total += file.size;
    }
  }
  return { listed, count };
}

function open(file) {
  closeReader();
  remount("/in", { files: [file] });
  const path = "/in/" + file.name;
  // What kel-x l checks: the records read whole, the header agreeing with them.
  const summary = allotted(SUMMARY);
  let header = null;
  let whole;
  try {
    whole = withString(path, (p) => checked((slot) => kelx._kelx_list(p, 0, 0, summary, slot)));
    header = {
      records: u64(summary + SUMMARY.records),
      entryCount: kelx.getValue(summary + SUMMARY.entryCount, "i32") >>> 0,
      iconSysOffset: kelx.getValue(summary + SUMMARY.iconSysOffset, "i32") >>> 0,
      iconOffset: kelx.getValue(summary + SUMMARY.iconOffset, "i32") >>> 0,
    };
  } finally {
    kelx._free(summary);
  }
  const slot = kelx._malloc(4);
  const opened = withString(path, (p) => checked((error) => kelx._kelx_reader_open(slot, p, error)));
  reader = opened ? 0 : kelx.getValue(slot, "i32");
  kelx._free(slot);
  if (opened) return { op: "opened", name: file.name, size: file.size, whole: whole || opened, header, entries: [] };
  const { listed, count } = listEntries();
  entries = listed;
  const total = below("").total;
  return { op: "opened", name: file.name, size: file.size, whole, header, entries: listed, count, total };
}

// The parts of entry `index`'s contents, in order, each read as it is asked for.
function* parts(index) {
  const entry = entries[index];
  const buffer = kelx._malloc(Math.max(1, Math.min(CHUNK, entry.size)));
  const count = kelx._malloc(4);
  try {
    for (let at = 0; at < entry.size;) {
      const failed = checked((slot) =>
        kelx._kelx_reader_read(reader, entry.index, BigInt(at), buffer, CHUNK, count, slot));
      if (failed) throw Object.assign(new Error(failed.reason), { failure: failed });
      const got = kelx.getValue(count, "i32") >>> 0;
      if (got === 0) break;
      yield kelx.HEAPU8.slice(buffer, buffer + got);
      at += got;
    }
  } finally {
    kelx._free(count);
    kelx._free(buffer);
  }
}

// The entries at `prefix` ("" for all) and below, in container order; their files'
// bytes in all; and what their paths begin with above `prefix`'s own name.
function below(prefix) {
  const chosen = entries.filter((e) => !prefix || e.path === prefix || e.path.startsWith(prefix + "/"));
  return {
    chosen,
    total: chosen.reduce((sum, e) => sum + (e.folder ? 0 : e.size), 0),
    base: prefix.includes("/") ? prefix.slice(0, prefix.lastIndexOf("/") + 1) : "",
  };
}

function progress(done, total) { postMessage({ op: "progress", done, total }); }

// Where a download's bytes go: back to the page, which makes a Blob of them; or, for
// a large one where the browser let the user pick a file, into that file as they come.
async function outlet(into) {
  if (!into) {
    return {
      put(part) { postMessage({ op: "part", part }, [part.buffer]); },
      async drain() {},
      async close() { return null; },
    };
  }
  const file = await into.createWritable();
  let writing = Promise.resolve();
  return {
    put(part) { writing = writing.then(() => file.write(part)); },
    async drain() { await writing; },
    async close() {
      await writing;
      await file.close();
      return into.name;
    },
  };
}

async function sendFile(index, into) {
  const entry = entries[index];
  const out = await outlet(into);
  let done = 0;
  for (const part of parts(index)) {
    done += part.length;
    out.put(part);
    await out.drain();
    progress(done, entry.size);
  }
  const saved = await out.close();
  return { op: "done", saved, name: entry.path.split("/").pop(), type: "application/octet-stream" };
}

// A zip of the entries at `prefix` and below, stored as they are, streamed out.
async function sendZip(prefix, into) {
  const { chosen, total, base } = below(prefix);
  const out = await outlet(into);
  let failure = null;
  const zip = new fflate.Zip((error, part) => {
    if (error) failure = error;
    else if (part.length) out.put(part);
  });
  let done = 0;
  for (const entry of chosen) {
    const name = entry.path.slice(base.length);
    if (entry.folder) {
      const folder = new fflate.ZipPassThrough(name + "/");
      zip.add(folder);
      folder.push(new Uint8Array(0), true);
      continue;
    }
    const file = new fflate.ZipPassThrough(name);
    zip.add(file);
    for (const part of parts(entry.index)) {
      file.push(part, false);
      await out.drain();
      done += part.length;
      progress(done, total);
    }
    file.push(new Uint8Array(0), true);
  }
  zip.end();
  if (failure) throw failure;
  const saved = await out.close();
  const top = prefix ? prefix.split("/").pop() : currentName.replace(/\.kel$/i, "");
  return { op: "done", saved, name: (top || "container") + ".zip", type: "application/zip" };
}

// Writes the entries at `prefix` and below into a folder the user picked, each file
// whole before it takes its name, as kel-x x makes them.
async function writeInto(folder, prefix) {
  const { chosen, total, base } = below(prefix);
  const folders = new Map([["", folder]]);
  let done = 0;
  for (const entry of chosen) {
    const path = entry.path.slice(base.length);
    const cut = path.lastIndexOf("/");
    const parent = folders.get(cut < 0 ? "" : path.slice(0, cut));
    const name = path.slice(cut + 1);
    if (entry.folder) {
      folders.set(path, await parent.getDirectoryHandle(name, { create: true }));
      continue;
    }
    const handle = await parent.getFileHandle(name, { create: true });
    const out = await handle.createWritable();
    for (const part of parts(entry.index)) {
      await out.write(part);
      done += part.length;
      progress(done, total);
    }
    await out.close();
  }
  return { op: "written", count: chosen.length };
}

// Packs the folder the user chose, as kel-x a packs it: `files` are {path, file} with
// paths below and including the folder's own name, `folders` the empty folders.
function build(top, files, folders) {
  // Names the container cannot hold are named first, before anything is built.
  for (const path of [...files.map((f) => f.path), ...folders]) {
    for (const name of path.split("/").slice(1)) {
      const problem = withString(name, (p) => kelx._kelx_name_problem(p, kelx.lengthBytesUTF8(name)));
      if (problem) {
        const reason = text(problem);
        kelx._kelx_free(problem);
        return { op: "failed", failure: { message: text(kelx._kelx_message(-6)), path, reason } };
      }
    }
  }
  const FS = kelx.FS;
  remount("/src", { blobs: files.map((f) => ({ name: f.path, data: f.file })) });
  for (const path of folders) {
    let at = "/src";
    for (const name of path.split("/")) {
      const next = at + "/" + name;
      if (!FS.analyzePath(next).exists) {
        FS.filesystems.WORKERFS.createNode(FS.lookupPath(at).node, name, FS.filesystems.WORKERFS.DIR_MODE, 0);
      }
      at = next;
    }
  }
  try { FS.mkdir("/out"); } catch (e) { /* it stands */ }
  const container = "/out/" + top + ".kel";
  const total = files.length;
  let seen = 0;
  const told = kelx.addFunction((event) => {
    if (kelx.getValue(event + 4, "i32") === 1) progress(++seen, total);
    return 0;
  }, "iii");
  try {
    const failed = withString("/src/" + top, (from) => withString(container, (into) =>
      checked((slot) => kelx._kelx_create(from, into, told, 0, 1, slot))));
    if (failed) return { op: "failed", failure: failed };
    const bytes = FS.readFile(container);
    FS.unlink(container);
    postMessage({ op: "part", part: bytes }, [bytes.buffer]);
    return { op: "done", name: top + ".kel", type: "application/octet-stream" };
  } finally {
    kelx.removeFunction(told);
    FS.unmount("/src");
  }
}

let currentName = "";
// The worker makes no request: the module is in this script, and without fetch it is
// decoded from it rather than fetched from its data: URL, which the page's policy
// forbids.
self.fetch = undefined;
const ready = createKelx().then((module) => { kelx = module; });

onmessage = async (message) => {
  await ready;
  const asked = message.data;
  try {
    let answer;
    if (asked.op === "open") {
      currentName = asked.file.name;
      answer = open(asked.file);
    } else if (asked.op === "file") {
      answer = await sendFile(asked.index, asked.into);
    } else if (asked.op === "zip") {
      answer = await sendZip(asked.prefix, asked.into);
    } else if (asked.op === "write") {
      answer = await writeInto(asked.folder, asked.prefix);
    } else if (asked.op === "build") {
      answer = build(asked.top, asked.files, asked.folders);
    } else if (asked.op === "version") {
      answer = { op: "version", version: text(kelx._kelx_version()) };
    }
    postMessage(answer);
  } catch (error) {
    const failure = error.failure ||
      { message: "the work failed", path: "", reason: String(error.message || error) + (error.errno ? ` (errno ${error.errno})` : "") };
    postMessage({ op: "failed", failure });
  }
};
