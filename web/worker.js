// The page's worker: libkelx, compiled to WebAssembly, called through its C interface
// (kelx/c.h) over the browser's own files. A container is read through WORKERFS, a
// slice at a time, so a large one lists in little memory; a folder to pack is read the
// same way, and the container it makes leaves through a sink a part at a time.
// createKelx (the module) comes before this script.
//
// Names stay bytes from the library to the zip and the folder write: each entry keeps
// its own name's bytes and its folder's index, so a folder and what it holds are always
// joined the same way, whatever the bytes are. They become text only to be shown (as
// kel-x l lists them) and where a zip or a folder needs text (UTF-8 where they are,
// else decoded from the code page the user chose).
"use strict";

const CHUNK = 1 << 20;     // bytes read from a container at a time
const PART = 4 << 20;      // bytes handed to the page, or to a file, at a time
const PAGE_ROWS = 500;     // rows of one folder sent at a time
const FOUND_ROWS = 1000;   // rows a filter sends at most
const TOLD_EVERY = 50;     // ms between progress reports
let kelx = null;
let reader = 0;            // the kelx_reader* of the open container, or 0
let containerName = "";
let list = null;           // the open container's entries, see listEntries

// ---- Calls into the library --------------------------------------------------------

function text(pointer) { return pointer ? kelx.UTF8ToString(pointer) : ""; }

function bytesAt(pointer, length) { return kelx.HEAPU8.slice(pointer, pointer + length); }

// `bytes` (a Uint8Array) as a NUL-terminated string in the module's memory, for `use`.
function withBytes(bytes, use) {
  const pointer = kelx._malloc(bytes.length + 1);
  kelx.HEAPU8.set(bytes, pointer);
  kelx.HEAPU8[pointer + bytes.length] = 0;
  try { return use(pointer, bytes.length); } finally { kelx._free(pointer); }
}

const utf8 = new TextEncoder();
function withString(value, use) { return withBytes(utf8.encode(value), (p) => use(p)); }

function u64(pointer) {
  return (kelx.getValue(pointer, "i32") >>> 0) + (kelx.getValue(pointer + 4, "i32") >>> 0) * 4294967296;
}

// What the library made in memory for a path of the worker's own: the user knows the
// file by its name.
function ownPath(path) {
  if (path.startsWith("/in/")) return path.slice(4);
  if (path.startsWith("/src/")) return path.slice(5);
  return path;
}

// What the program would say for `code`, with the error's path and reason.
function failureOf(code, error) {
  return {
    code,
    message: text(kelx._kelx_message(code)) || `unknown (${code})`,
    path: error ? ownPath(text(kelx._kelx_error_path(error))) : "",
    reason: error ? text(kelx._kelx_error_reason(error)) : "",
  };
}

// Calls `call(errorSlot)`; a negative code becomes what the program would say.
function checked(call) {
  const slot = kelx._malloc(4);
  kelx.setValue(slot, 0, "i32");
  try {
    const code = call(slot);
    if (code >= 0) return null;
    const error = kelx.getValue(slot, "i32");
    const failure = failureOf(code, error);
    if (error) kelx._kelx_error_free(error);
    return failure;
  } finally {
    kelx._free(slot);
  }
}

class Failed extends Error {
  constructor(failure) {
    super(failure.reason || failure.message);
    this.failure = failure;
  }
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
  list = null;
}

// The structures the library fills, as wasm32 lays them out: each begins with its
// size, which the caller sets to what it allots.
const STAT = { size: 24, dataOffset: 8, contentSize: 16, folder: 20 };  // kelx_stat
const SUMMARY = { size: 32, complete: 4, records: 8, entryCount: 16, iconSysOffset: 20, iconOffset: 24 };  // kelx_summary
const EVENT = { kind: 4, containerDone: 32, containerTotal: 40 };  // kelx_event

function allotted(layout) {
  const pointer = kelx._malloc(layout.size);
  kelx.HEAPU8.fill(0, pointer, pointer + layout.size);
  kelx.setValue(pointer, layout.size, "i32");
  return pointer;
}

let lastTold = 0;
function progress(done, total, force) {
  const now = Date.now();
  if (!force && now - lastTold < TOLD_EVERY) return;
  lastTold = now;
  postMessage({ op: "progress", done, total });
}

// ---- The entries ---------------------------------------------------------------------

// The entries as the reader holds them, in container order, in flat arrays so that a
// container of millions stays small: each entry's own name's bytes (in `names`), the
// folder it stands in (-1 at the top), where its folder's entries end, and the figures.
function listEntries() {
  const count = kelx._kelx_reader_count(reader);
  const parent = new Int32Array(count);
  const end = new Int32Array(count);       // a folder's: the index past its last entry
  const folder = new Uint8Array(count);
  const size = new Float64Array(count);    // a file's bytes; a folder's, those below it
  const nameAt = new Uint32Array(count + 1);
  let names = new Uint8Array(Math.max(64, count * 16));
  const stat = allotted(STAT);
  let capacity = 4096;
  let buffer = kelx._malloc(capacity);
  const within = [];  // the folders the walk is in
  try {
    for (let i = 0; i < count; ++i) {
      kelx.setValue(stat, STAT.size, "i32");
      kelx._kelx_reader_stat(reader, i, stat, 0);
      let length = kelx._kelx_reader_path(reader, i, buffer, capacity);
      if (length + 1 > capacity) {
        kelx._free(buffer);
        capacity = length + 1;
        buffer = kelx._malloc(capacity);
        length = kelx._kelx_reader_path(reader, i, buffer, capacity);
      }
      const path = kelx.HEAPU8.subarray(buffer, buffer + length);
      let depth = 0;
      let cut = -1;
      for (let k = 0; k < length; ++k) if (path[k] === 47) { ++depth; cut = k; }
      while (within.length > depth) end[within.pop()] = i;
      parent[i] = depth ? within[depth - 1] : -1;
      const name = path.subarray(cut + 1);
      if (nameAt[i] + name.length > names.length) {
        const grown = new Uint8Array(names.length * 2 + name.length);
        grown.set(names);
        names = grown;
      }
      names.set(name, nameAt[i]);
      nameAt[i + 1] = nameAt[i] + name.length;
      folder[i] = kelx.getValue(stat + STAT.folder, "i32") !== 0 ? 1 : 0;
      size[i] = folder[i] ? 0 : kelx.getValue(stat + STAT.contentSize, "i32") >>> 0;
      if (folder[i]) within.push(i);
    }
  } finally {
    kelx._free(buffer);
    kelx._free(stat);
  }
  while (within.length) end[within.pop()] = count;
  // Each folder's bytes below it: a folder's entries follow it, so from the last back.
  let total = 0;
  for (let i = count - 1; i >= 0; --i) {
    if (parent[i] >= 0) size[parent[i]] += size[i];
    else total += size[i];
  }
  return { count, parent, end, folder, size, nameAt, names: names.slice(0, nameAt[count]), shown: null, total };
}

function nameBytes(i) { return list.names.subarray(list.nameAt[i], list.nameAt[i + 1]); }

// A name as kel-x l lists it.
function listable(bytes) {
  return withBytes(bytes, (p, length) => {
    const shown = kelx._kelx_listable(p, length);
    try { return text(shown); } finally { kelx._kelx_free(shown); }
  });
}

function shownName(i) { return list.shown ? list.shown[i] : listable(nameBytes(i)); }

// The path of entry `i` below the folder `base` (-1: the top), as its names' bytes.
function pathBytes(i, base) {
  const chain = [];
  let length = 0;
  for (let at = i; at !== base && at >= 0; at = list.parent[at]) {
    chain.push(at);
    length += list.nameAt[at + 1] - list.nameAt[at] + 1;
  }
  const path = new Uint8Array(Math.max(0, length - 1));
  let write = 0;
  for (let k = chain.length - 1; k >= 0; --k) {
    path.set(nameBytes(chain[k]), write);
    write += list.nameAt[chain[k] + 1] - list.nameAt[chain[k]];
    if (k) path[write++] = 47;
  }
  return path;
}

function shownPath(i) {
  const parts = [];
  for (let at = i; at >= 0; at = list.parent[at]) parts.push(shownName(at));
  return parts.reverse().join("/");
}

function row(i, withPath) {
  return {
    index: i,
    name: shownName(i) + (list.folder[i] ? "/" : ""),
    path: withPath ? shownPath(i) : undefined,
    folder: list.folder[i] === 1,
    size: list.size[i],
    entries: list.folder[i] ? list.end[i] - i - 1 : 0,
  };
}

// The entries of folder `folder` (-1: the top) from the `from`th, a page at a time: in
// container order, or by `order` ("name", "size" or "kind", `descending` or not).
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
function extension(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}
function children(folder, from, order, descending) {
  const inside = [];
  const stop = folder < 0 ? list.count : list.end[folder];
  for (let i = folder + 1; i < stop; i = list.folder[i] ? list.end[i] : i + 1) inside.push(i);
  if (order) {
    const names = new Map(inside.map((i) => [i, shownName(i)]));
    const byName = (a, b) => collator.compare(names.get(a), names.get(b));
    const compare = {
      name: byName,
      size: (a, b) => list.size[a] - list.size[b] || byName(a, b),
      kind: (a, b) => list.folder[b] - list.folder[a] ||
        collator.compare(extension(names.get(a)), extension(names.get(b))) || byName(a, b),
    }[order];
    inside.sort(descending ? (a, b) => compare(b, a) : compare);
  }
  const rows = inside.slice(from, from + PAGE_ROWS).map((i) => row(i, false));
  return { op: "children", folder, from, rows, more: Math.max(0, inside.length - from - rows.length) };
}

// The entries whose shown name holds `words`, whatever the case.
function filtered(words) {
  if (!list.shown) {
    list.shown = new Array(list.count);
    for (let i = 0; i < list.count; ++i) list.shown[i] = listable(nameBytes(i));
  }
  const wanted = words.toLowerCase();
  const rows = [];
  let found = 0;
  for (let i = 0; i < list.count; ++i) {
    if (!list.shown[i].toLowerCase().includes(wanted)) continue;
    if (rows.length < FOUND_ROWS) rows.push(row(i, true));
    ++found;
  }
  return { op: "found", words, rows, found };
}

// ---- Opening ---------------------------------------------------------------------------

// Opens the container the user gave. A listing that fails partway leaves the entries
// read before the failure, which the user may still take out, as kel-x x would write
// them; the failure stands beside them.
function open(file) {
  closeReader();
  containerName = file.name;
  remount("/in", { files: [file] });
  const path = "/in/" + file.name;
  const slot = kelx._malloc(4);
  let failure;
  try {
    failure = withString(path, (p) => checked((error) => kelx._kelx_reader_open_partial(slot, p, error)));
    reader = kelx.getValue(slot, "i32");
  } finally {
    kelx._free(slot);
  }
  // What kel-x l checks besides: the header agreeing with the records. Its figures are
  // the Details.
  const summary = allotted(SUMMARY);
  let header;
  let listed;
  try {
    listed = withString(path, (p) => checked((error) => kelx._kelx_list(p, 0, 0, summary, error)));
    header = {
      records: u64(summary + SUMMARY.records),
      entryCount: kelx.getValue(summary + SUMMARY.entryCount, "i32") >>> 0,
      iconSysOffset: kelx.getValue(summary + SUMMARY.iconSysOffset, "i32") >>> 0,
      iconOffset: kelx.getValue(summary + SUMMARY.iconOffset, "i32") >>> 0,
    };
  } finally {
    kelx._free(summary);
  }
  const answer = { op: "opened", name: file.name, size: file.size, header, failure: failure || listed, count: 0, total: 0 };
  // Not even one entry: nothing to show but why.
  if (!reader) return Object.assign(answer, { unknown: failure && failure.code === -3 });
  list = listEntries();
  list.partial = Boolean(failure);
  answer.partial = list.partial;
  answer.count = list.count;
  answer.total = list.total;
  answer.top = children(-1, 0, null, false);
  return answer;
}

// ---- Contents ------------------------------------------------------------------------

const contentSlot = { buffer: 0, count: 0 };

// Calls `use(view)` with each part of file entry `i`'s contents in order, a view of the
// module's memory valid only during the call. A file cut short in a damaged container
// gives what kel-x x keeps of it: the library's extraction of that file alone.
async function eachPart(i, use) {
  if (!contentSlot.buffer) {
    contentSlot.buffer = kelx._malloc(CHUNK);
    contentSlot.count = kelx._malloc(4);
  }
  const size = list.size[i];
  // Of a damaged container, a file whose last byte is not there is the one cut short.
  if (list.partial && size > 0 && checked((slot) =>
    kelx._kelx_reader_read(reader, i, BigInt(size - 1), contentSlot.buffer, 1, contentSlot.count, slot))) {
    return rescued(i, use);
  }
  for (let at = 0; at < size;) {
    const failed = checked((slot) =>
      kelx._kelx_reader_read(reader, i, BigInt(at), contentSlot.buffer, CHUNK, contentSlot.count, slot));
    if (failed) throw new Failed(failed);
    const got = kelx.getValue(contentSlot.count, "i32") >>> 0;
    if (got === 0) break;
    await use(kelx.HEAPU8.subarray(contentSlot.buffer, contentSlot.buffer + got));
    at += got;
  }
  return size;
}

// Entry `i` as kel-x x writes it from this container, made by the library in memory
// and read back; the bytes it kept, or the failure where it made nothing.
async function rescued(i, use) {
  const FS = kelx.FS;
  const wanted = pathBytes(i, -1);
  const select = kelx.addFunction((path) => {
    const length = kelx.HEAPU8.indexOf(0, path) - path;
    const given = kelx.HEAPU8.subarray(path, path + length);
    return given.length === wanted.length && given.every((b, k) => b === wanted[k]) ? 1 : 0;
  }, "iiii");
  const made = [];
  const findFiles = (at) => {
    for (const name of FS.readdir(at)) {
      if (name === "." || name === "..") continue;
      const next = at + "/" + name;
      if (FS.isDir(FS.stat(next).mode)) findFiles(next);
      else made.push(next);
    }
  };
  const removeAll = (at) => {
    for (const name of FS.readdir(at)) {
      if (name === "." || name === "..") continue;
      const next = at + "/" + name;
      if (FS.isDir(FS.stat(next).mode)) removeAll(next);
      else FS.unlink(next);
    }
    if (at !== "/rescue") FS.rmdir(at);
  };
  try { FS.mkdir("/rescue"); } catch (e) { /* it stands */ }
  let failed;
  try {
    failed = withString("/rescue/out", (p) =>
      checked((slot) => kelx._kelx_reader_extract(reader, p, select, 0, 0, 0, 1, slot)));
    findFiles("/rescue");
    if (!made.length) throw new Failed(failed || failureOf(-1, 0));
    const kept = FS.readFile(made[0]);
    if (kept.length) await use(kept);
    return kept.length;
  } finally {
    kelx.removeFunction(select);
    removeAll("/rescue");
  }
}

// Where a download's bytes go, a part at a time: back to the page, which keeps them as
// a Blob of parts; or into the file the user picked, as they come.
async function outlet(into) {
  let part = new Uint8Array(PART);
  let filled = 0;
  let written = 0;
  const file = into ? await into.createWritable() : null;
  let writing = Promise.resolve();
  const flush = () => {
    if (!filled) return;
    const full = filled === part.length ? part : part.slice(0, filled);
    if (file) writing = writing.then(() => file.write(full));
    else postMessage({ op: "part", part: full }, [full.buffer]);
    part = new Uint8Array(PART);
    filled = 0;
  };
  return {
    get written() { return written; },
    // Copies `bytes`: the caller may reuse them once this returns.
    put(bytes) {
      written += bytes.length;
      for (let at = 0; at < bytes.length;) {
        const taken = Math.min(bytes.length - at, part.length - filled);
        part.set(bytes.subarray(at, at + taken), filled);
        filled += taken;
        at += taken;
        if (filled === part.length) flush();
      }
    },
    // Waits for the file to take what it was given, so that memory stays bounded.
    async drain() { if (file) await writing; },
    async close() {
      flush();
      await writing;
      if (file) await file.close();
      return file ? into.name : null;
    },
  };
}

async function sendFile(i, into, codePage) {
  const out = await outlet(into);
  const total = list.size[i];
  await eachPart(i, async (part) => {
    out.put(part);
    await out.drain();
    progress(out.written, total);
  });
  const saved = await out.close();
  return { op: "done", saved, name: decodedName(i, codePage), type: "application/octet-stream" };
}

// ---- Names as text -------------------------------------------------------------------

// The code pages a name that is not UTF-8 may be in, as the browser knows them.
const CODE_PAGES = {
  1250: "windows-1250", 1251: "windows-1251", 1252: "windows-1252", 1253: "windows-1253", 1254: "windows-1254",
  1255: "windows-1255", 1256: "windows-1256", 1257: "windows-1257", 1258: "windows-1258",
  932: "shift_jis", 936: "gbk", 949: "euc-kr", 950: "big5",
};
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
const decoders = new Map();

// `bytes` as text: as UTF-8 where they are, else in `codePage`; and whether they were.
function decoded(bytes, codePage) {
  try {
    return { text: strictUtf8.decode(bytes), utf8: true };
  } catch (e) {
    const label = CODE_PAGES[codePage] || "windows-1252";
    if (!decoders.has(label)) decoders.set(label, new TextDecoder(label));
    return { text: decoders.get(label).decode(bytes), utf8: false };
  }
}

function decodedName(i, codePage) { return decoded(nameBytes(i), codePage).text; }

// ---- Choosing entries ------------------------------------------------------------------

// The entries `chosen` stand for ([] for all), each with the folder its names are
// taken below (-1: the top): each chosen one, and everything in a chosen folder once.
function* picked(chosen) {
  if (!chosen.length) {
    for (let i = 0; i < list.count; ++i) yield [i, -1];
    return;
  }
  const set = new Set(chosen);
  const inChosen = (i) => {
    for (let at = list.parent[i]; at >= 0; at = list.parent[at]) if (set.has(at)) return true;
    return false;
  };
  for (const i of [...set].sort((a, b) => a - b)) {
    if (inChosen(i)) continue;
    const base = list.parent[i];
    const stop = list.folder[i] ? list.end[i] : i + 1;
    for (let k = i; k < stop; ++k) yield [k, base];
  }
}

function measured(chosen) {
  let bytes = 0;
  let entries = 0;
  for (const [i] of picked(chosen)) {
    bytes += list.folder[i] ? 0 : list.size[i];
    ++entries;
  }
  return { bytes, entries };
}

// ---- Zips ----------------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Int32Array(256 * 4);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  for (let n = 0; n < 256; ++n) {
    for (let t = 1; t < 4; ++t) table[t * 256 + n] = table[(t - 1) * 256 + n] >>> 8 ^ table[table[(t - 1) * 256 + n] & 0xFF];
  }
  return table;
})();

function crc32(crc, bytes) {
  let c = ~crc;
  let k = 0;
  for (const end = bytes.length - 3; k < end; k += 4) {
    c ^= bytes[k] | bytes[k + 1] << 8 | bytes[k + 2] << 16 | bytes[k + 3] << 24;
    c = CRC_TABLE[768 + (c & 0xFF)] ^ CRC_TABLE[512 + (c >>> 8 & 0xFF)] ^ CRC_TABLE[256 + (c >>> 16 & 0xFF)] ^
        CRC_TABLE[c >>> 24];
  }
  for (; k < bytes.length; ++k) c = CRC_TABLE[(c ^ bytes[k]) & 0xFF] ^ c >>> 8;
  return ~c >>> 0;
}

// Little-endian fields into a growing byte buffer.
class Bytes {
  constructor(size) { this.bytes = new Uint8Array(size); this.length = 0; }
  room(more) {
    if (this.length + more <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.length + more));
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
  }
  u16(value) { this.room(2); this.bytes[this.length++] = value & 0xFF; this.bytes[this.length++] = value >>> 8 & 0xFF; }
  u32(value) { this.u16(value & 0xFFFF); this.u16(Math.floor(value / 65536) & 0xFFFF); }
  u64(value) { this.u32(value % 4294967296); this.u32(Math.floor(value / 4294967296)); }
  put(bytes) { this.room(bytes.length); this.bytes.set(bytes, this.length); this.length += bytes.length; }
  view() { return this.bytes.subarray(0, this.length); }
  clear() { this.length = 0; }
}

const FULL16 = 0xFFFF;
const FULL32 = 0xFFFFFFFF;

// The name fields of a zip entry: the path's own bytes, flagged as UTF-8 where they
// are; else kept as they are, with their text in the chosen code page as the Unicode
// path extra field (0x7075) gives it, its CRC over the bytes it stands for.
function zipName(path, folder, codePage) {
  const bytes = folder ? Uint8Array.of(...path, 47) : path;
  const { text: asText, utf8: isUtf8 } = decoded(bytes, codePage);
  if (isUtf8) return { bytes, flags: 0x800, extra: new Uint8Array(0) };
  const unicode = utf8.encode(asText);
  const extra = new Bytes(9 + unicode.length);
  extra.u16(0x7075);
  extra.u16(5 + unicode.length);
  extra.put([1]);
  extra.u32(crc32(0, bytes));
  extra.put(unicode);
  return { bytes, flags: 0, extra: extra.view() };
}

// A zip of the chosen entries, stored as they are, streamed out: every entry, with
// zip64's records where the count or an offset passes what 16 and 32 bits hold.
async function sendZip(chosen, into, codePage, named) {
  const { bytes: total, entries } = measured(chosen);
  // One entry chosen: the zip takes its name, as text the system can save.
  const zipped = chosen.length === 1 ? decodedName(chosen[0], codePage).replace(/[\\/:*?"<>|\0-\x1f]/g, "_") + ".zip" : named;
  const out = await outlet(into);
  const central = new Bytes(1 << 16);
  const head = new Bytes(256);
  let count = 0;
  let done = 0;
  let whole = null;  // a small file's bytes, read before its header for its CRC
  for (const [i, base] of picked(chosen)) {
    const folder = list.folder[i] === 1;
    const name = zipName(pathBytes(i, base), folder, codePage);
    const offset = out.written;
    let crc = 0;
    let size = folder ? 0 : list.size[i];
    // A file of one part is read before its header is written, which then holds its
    // CRC; a larger one's CRC and size follow its bytes in a data descriptor.
    const described = !folder && size > CHUNK;
    if (!folder && !described) {
      const parts = [];
      size = await eachPart(i, (part) => { parts.push(part.slice()); });
      whole = parts.length === 1 ? parts[0] : concatenated(parts);
      size = whole.length;
      crc = crc32(0, whole);
    }
    const flags = name.flags | (described ? 0x8 : 0);
    head.clear();
    head.u32(0x04034b50);
    head.u16(20);
    head.u16(flags);
    head.u16(0);        // stored
    head.u16(0);        // 00:00
    head.u16(0x21);     // 1980-01-01
    head.u32(described ? 0 : crc);
    head.u32(described ? 0 : size);
    head.u32(described ? 0 : size);
    head.u16(name.bytes.length);
    head.u16(name.extra.length);
    head.put(name.bytes);
    head.put(name.extra);
    out.put(head.view());
    if (described) {
      let read = 0;
      await eachPart(i, async (part) => {
        crc = crc32(crc, part);
        read += part.length;
        out.put(part);
        await out.drain();
        progress(done + read, total + entries);
      });
      size = read;
      head.clear();
      head.u32(0x08074b50);
      head.u32(crc);
      head.u32(size);
      head.u32(size);
      out.put(head.view());
    } else if (whole) {
      out.put(whole);
      whole = null;
    }
    // Its central record: a local header past 4 GiB is found through zip64's field.
    const far = offset >= FULL32;
    central.u32(0x02014b50);
    central.u16(far ? 45 : 20);
    central.u16(far ? 45 : 20);
    central.u16(flags);
    central.u16(0);
    central.u16(0);
    central.u16(0x21);
    central.u32(crc);
    central.u32(size);
    central.u32(size);
    central.u16(name.bytes.length);
    central.u16(name.extra.length + (far ? 12 : 0));
    central.u16(0);
    central.u16(0);
    central.u16(0);
    central.u32(folder ? 0x10 : 0);
    central.u32(far ? FULL32 : offset);
    central.put(name.bytes);
    central.put(name.extra);
    if (far) {
      central.u16(0x0001);
      central.u16(8);
      central.u64(offset);
    }
    ++count;
    done += (folder ? 0 : list.size[i]) + 1;
    if (count % 64 === 0) await out.drain();
    progress(done, total + entries);
  }
  const centralAt = out.written;
  out.put(central.view());
  const centralSize = central.length;
  const tail = new Bytes(128);
  const wide = count >= FULL16 || centralAt >= FULL32 || centralSize >= FULL32;
  if (wide) {
    const recordAt = out.written;
    tail.u32(0x06064b50);
    tail.u64(44);
    tail.u16(45);
    tail.u16(45);
    tail.u32(0);
    tail.u32(0);
    tail.u64(count);
    tail.u64(count);
    tail.u64(centralSize);
    tail.u64(centralAt);
    tail.u32(0x07064b50);
    tail.u32(0);
    tail.u64(recordAt);
    tail.u32(1);
  }
  tail.u32(0x06054b50);
  tail.u16(0);
  tail.u16(0);
  tail.u16(wide ? FULL16 : count);
  tail.u16(wide ? FULL16 : count);
  tail.u32(wide ? FULL32 : centralSize);
  tail.u32(wide ? FULL32 : centralAt);
  tail.u16(0);
  out.put(tail.view());
  progress(1, 1, true);
  const saved = await out.close();
  return { op: "done", saved, name: zipped, type: "application/zip", count };
}

function concatenated(parts) {
  const all = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.length; }
  return all;
}

// ---- A folder write ------------------------------------------------------------------

// Writes the chosen entries into the folder the user picked, under the names a zip
// gives them as text, each file whole before it takes its name, as kel-x x makes them.
// A name this system cannot make stops the write, named.
async function writeInto(into, chosen, codePage) {
  const { bytes: total, entries } = measured(chosen);
  const handles = new Map();
  // The names made so far in each folder, as text, and what each is: two names whose
  // bytes differ may read alike in the code page chosen (caf\351 in 1252 and UTF-8's
  // café). Two such folders become one, which loses nothing; a file would replace what
  // the first made, or clash with a folder.
  const made = new Map();   // "folder/name": the entry that made it
  const sameAs = new Map(); // a folder's index: the folder it was written as
  let done = 0;
  let count = 0;
  for (const [i, base] of picked(chosen)) {
    const parentAt = list.parent[i];
    const parent = parentAt === base ? into : handles.get(parentAt);
    const name = decodedName(i, codePage);
    const shown = () => {
      const parts = [];
      for (let at = i; at !== base; at = list.parent[at]) parts.push(decodedName(at, codePage));
      return parts.reverse().join("/");
    };
    const folder = list.folder[i] === 1;
    const key = `${parentAt === base ? -1 : sameAs.get(parentAt)}/${name}`;
    const earlier = made.get(key);
    if (earlier !== undefined && !(folder && list.folder[earlier] === 1)) {
      const code = folder ? -5 : -2;
      throw new Failed({ code, message: text(kelx._kelx_message(code)), path: shown(),
                         reason: "in the code page chosen this name reads as an earlier entry's in the same folder, " +
                                 "which it would replace; a zip file keeps both" });
    }
    if (earlier === undefined) made.set(key, i);
    if (folder) sameAs.set(i, earlier === undefined ? i : sameAs.get(earlier));
    try {
      if (folder) {
        handles.set(i, await parent.getDirectoryHandle(name, { create: true }));
      } else {
        const handle = await parent.getFileHandle(name, { create: true });
        const file = await handle.createWritable();
        let read = 0;
        await eachPart(i, async (part) => {
          await file.write(part.slice());
          read += part.length;
          progress(done + read, total + entries);
        });
        await file.close();
      }
    } catch (error) {
      if (error instanceof Failed) throw error;
      const code = folder ? -5 : -2;
      throw new Failed({ code, message: text(kelx._kelx_message(code)), path: shown(),
                         reason: `${into.name} cannot take this name here (${error.name}: ${error.message})` });
    }
    done += (folder ? 0 : list.size[i]) + 1;
    ++count;
    progress(done, total + entries);
  }
  return { op: "written", count };
}

// ---- Building --------------------------------------------------------------------------

// Why the container cannot hold the name `name`, in the program's words, or "".
function nameProblem(name) {
  return withString(name, (p) => {
    const problem = kelx._kelx_name_problem(p, utf8.encode(name).length);
    if (!problem) return "";
    const reason = text(problem);
    kelx._kelx_free(problem);
    return reason;
  });
}

// Packs the folder the user chose, as kel-x a packs it: `files` are {path, file} with
// paths below and including the folder's own name, `folders` the empty folders. Every
// name is judged before anything is built; the container leaves a part at a time, to
// the page, which keeps it or writes it into the file the user picked: the library
// writes it in one call, during which this worker could write nothing itself.
async function build(top, files, folders) {
  for (const path of [...folders, ...files.map((f) => f.path)]) {
    const names = path.split("/");
    for (let k = 1; k < names.length; ++k) {
      const reason = nameProblem(names[k]);
      if (reason) return { op: "failed", failure: { message: text(kelx._kelx_message(-6)), path: names.slice(0, k + 1).join("/"), reason } };
    }
  }
  const FS = kelx.FS;
  remount("/src", { blobs: files.map((f) => ({ name: f.path, data: f.file })) });
  for (const path of [top, ...folders]) {
    let at = "/src";
    for (const name of path.split("/")) {
      const next = at + "/" + name;
      if (!FS.analyzePath(next).exists) {
        FS.filesystems.WORKERFS.createNode(FS.lookupPath(at).node, name, FS.filesystems.WORKERFS.DIR_MODE, 0);
      }
      at = next;
    }
  }
  const out = await outlet(null);
  const sink = kelx.addFunction((data, size) => {
    out.put(kelx.HEAPU8.subarray(data, data + size));
    return 0;
  }, "iiii");
  const told = kelx.addFunction((event) => {
    if (kelx.getValue(event + EVENT.kind, "i32") === 2) {
      const total = u64(event + EVENT.containerTotal);
      if (total) progress(u64(event + EVENT.containerDone), total);
    }
    return 0;
  }, "iii");
  const slot = kelx._malloc(4);
  let writer = 0;
  try {
    const name = top + ".kel";
    let failed = withString(name, (n) => checked((error) => kelx._kelx_writer_open_sink(slot, sink, 0, n, error)));
    writer = failed ? 0 : kelx.getValue(slot, "i32");
    failed = failed || withString("", (p) => withString("/src/" + top, (from) =>
      checked((error) => kelx._kelx_writer_add_tree(writer, p, from, error))));
    failed = failed || checked((error) => kelx._kelx_writer_finish(writer, told, 0, error));
    if (failed) return { op: "failed", failure: failed };
    await out.close();
    return { op: "done", name, type: "application/octet-stream" };
  } finally {
    if (writer) kelx._kelx_writer_close(writer);
    kelx._free(slot);
    kelx.removeFunction(told);
    kelx.removeFunction(sink);
    FS.unmount("/src");
  }
}

// ---- Requests ----------------------------------------------------------------------------

// The worker makes no request: the module is in this script, and without fetch it is
// decoded from it rather than fetched from its data: URL, which the page's policy
// forbids.
self.fetch = undefined;
const ready = createKelx().then((module) => {
  kelx = module;
  keepReadsWindowed(kelx.FS.filesystems.WORKERFS);
});

// The browser reads a File only through a call that costs as much for one byte as for
// a megabyte: a container's small records and files are read from a window of it held
// here, so that the library's many small reads cost one such call a window.
const WINDOW = 4 << 20;
function keepReadsWindowed(workerfs) {
  const ops = workerfs.stream_ops;
  const plain = ops.read;
  let held = { node: null, at: 0, bytes: new Uint8Array(0) };
  ops.read = function (stream, buffer, offset, length, position) {
    const node = stream.node;
    if (length >= WINDOW || position >= node.size) return plain.call(this, stream, buffer, offset, length, position);
    if (held.node !== node || position < held.at || position + length > held.at + held.bytes.length) {
      const end = Math.min(node.size, position + WINDOW);
      held = { node, at: position, bytes: new Uint8Array(workerfs.reader.readAsArrayBuffer(node.contents.slice(position, end))) };
    }
    const from = position - held.at;
    const taken = Math.min(length, held.bytes.length - from);
    buffer.set(held.bytes.subarray(from, from + taken), offset);
    return taken;
  };
}

onmessage = async (message) => {
  await ready;
  const asked = message.data;
  lastTold = 0;
  try {
    let answer;
    if (asked.op === "open") {
      answer = open(asked.file);
      // The page's Cancel, opening again in a new worker what was open, waits for no answer.
      if (asked.quiet) return;
    } else if (asked.op === "children") {
      answer = children(asked.folder, asked.from, asked.order, asked.descending);
    } else if (asked.op === "filter") {
      answer = filtered(asked.words);
    } else if (asked.op === "name") {
      answer = { op: "named", name: decodedName(asked.index, asked.codePage) };
    } else if (asked.op === "measure") {
      answer = Object.assign({ op: "measured" }, measured(asked.chosen));
    } else if (asked.op === "file") {
      answer = await sendFile(asked.index, asked.into, asked.codePage);
    } else if (asked.op === "zip") {
      answer = await sendZip(asked.chosen, asked.into, asked.codePage, asked.name);
    } else if (asked.op === "write") {
      answer = await writeInto(asked.folder, asked.chosen, asked.codePage);
    } else if (asked.op === "test") {
      answer = { op: "tested", failure: checked((error) => kelx._kelx_reader_verify(reader, error)) };
    } else if (asked.op === "build") {
      answer = await build(asked.top, asked.files, asked.folders);
    } else if (asked.op === "version") {
      answer = { op: "version", version: text(kelx._kelx_version()), containerName };
    }
    postMessage(answer);
  } catch (error) {
    if (asked.quiet) return;
    const failure = error.failure ||
      { message: "the work failed", path: "", reason: String(error.message || error) + (error.errno ? ` (errno ${error.errno})` : "") };
    postMessage({ op: "failed", failure });
  }
};
