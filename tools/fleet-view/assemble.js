#!/usr/bin/env node
// Assembles the served folder: the page's own files and the mqtt UMD bundle from
// node_modules (installed by `npm ci`, never committed). usage: assemble.js OUT_DIR
'use strict';
const fs = require('fs');
const path = require('path');

function assemble(out) {
  const bundle = path.join(__dirname, 'node_modules', 'mqtt', 'dist', 'mqtt.min.js');
  if (!fs.existsSync(bundle)) {
    throw new Error(`${bundle} is missing: run npm ci in ${__dirname}`);
  }
  fs.mkdirSync(out, { recursive: true });
  const page = path.join(__dirname, 'page');
  for (const name of fs.readdirSync(page)) fs.copyFileSync(path.join(page, name), path.join(out, name));
  fs.copyFileSync(bundle, path.join(out, 'mqtt.min.js'));
  return out;
}

module.exports = { assemble };

if (require.main === module) {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: assemble.js OUT_DIR\n');
    process.exit(2);
  }
  try {
    assemble(path.resolve(process.argv[2]));
  } catch (e) {
    process.stderr.write(`assemble.js: ${e.message}\n`);
    process.exit(1);
  }
}
