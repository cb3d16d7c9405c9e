// The session's log files, rotated by size so that all of them together stay under a
// bound: each of STREAMS named logs gets an equal share, half of it for the file being
// written and half for the one older file kept (NAME.1, replaced at each rotation).
// Writes are synchronous (a few kB per second at 1,000 vehicles), so nothing is held
// in memory. Not thread-safe (node's main thread only).
'use strict';
const fs = require('fs');
const path = require('path');

const MIN_FILE_BYTES = 4096;

class LogFiles {
  // totalBytes: the bound for every file together; streams: how many logs there will be.
  constructor(dir, totalBytes, streams) {
    this.dir = dir;
    this.fileBytes = Math.max(MIN_FILE_BYTES, Math.floor(totalBytes / (2 * Math.max(1, streams))));
    this.streams = Math.max(1, streams);
    this.open = new Map(); // name -> { fd, size, file }
  }

  // The bound every log together is kept under (above totalBytes only when its share
  // per file would fall below MIN_FILE_BYTES).
  get totalBytes() { return 2 * this.fileBytes * this.streams; }

  // name: a plain file name chosen by this program (never from outside input).
  stream(name) {
    let s = this.open.get(name);
    if (!s) {
      if (this.open.size >= this.streams) throw new Error(`more logs than the ${this.streams} the bound was shared by`);
      const file = path.join(this.dir, path.basename(name));
      const fd = fs.openSync(file, 'a');
      s = { fd, size: fs.fstatSync(fd).size, file };
      this.open.set(name, s);
    }
    return s;
  }

  // Appends chunk to the log `name`; after close() nothing (a child's last words).
  write(name, chunk) {
    if (this.closed) return;
    const s = this.stream(name);
    let buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(String(chunk));
    if (buf.length > this.fileBytes) buf = buf.subarray(buf.length - this.fileBytes); // its newest part
    if (s.size + buf.length > this.fileBytes) {
      fs.closeSync(s.fd);
      fs.renameSync(s.file, `${s.file}.1`);
      s.fd = fs.openSync(s.file, 'a');
      s.size = 0;
    }
    fs.writeSync(s.fd, buf);
    s.size += buf.length;
  }

  // A child's standard output and error into the log `name`.
  attach(child, name) {
    this.stream(name);
    for (const out of [child.stdout, child.stderr]) if (out) out.on('data', (d) => this.write(name, d));
  }

  close() {
    this.closed = true;
    for (const s of this.open.values()) fs.closeSync(s.fd);
    this.open.clear();
  }
}

// Bytes in the files under dir (0 when it is gone).
function diskBytes(dir) {
  let total = 0;
  let entries = [];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    return 0;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) total += diskBytes(p);
    else if (e.isFile()) try { total += fs.statSync(p).size; } catch (err) { /* gone meanwhile */ }
  }
  return total;
}

function formatBytes(n) {
  if (n >= 1e6) return `${(n / 1e6).toFixed(n >= 1e8 ? 0 : 1)} MB`;
  return `${Math.round(n / 1e3)} kB`;
}

module.exports = { LogFiles, diskBytes, formatBytes, MIN_FILE_BYTES };
