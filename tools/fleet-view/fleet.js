#!/usr/bin/env node
// The simulated fleet behind the fleet view: one Mosquitto on loopback with a TCP
// listener and a websockets listener that also serves the page, N mission-agent
// vehicles and the master control of master.js. Used by `make fleet-view` (this file
// as a program) and by the browser test (as a module). Everything it starts is
// stopped by its pid, also when this process fails. The broker keeps its retained
// messages in WORKDIR/mosquitto.db over a restart; every log goes through logs.js,
// rotated by size under one bound.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { assemble } = require('./assemble');
const { LogFiles, diskBytes, formatBytes } = require('./logs');
const { Master } = require('./master');

const children = new Set();

function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// Last resort on any exit of this process: nothing it started outlives it.
process.on('exit', () => {
  for (const c of children) {
    try { process.kill(c.pid, 'SIGKILL'); } catch (e) { /* already gone */ }
  }
});

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function waitForPort(port, child, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`mosquitto exited with status ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on 127.0.0.1:${port} after ${ms} ms`);
}

function findMosquitto() {
  for (const p of [process.env.MOSQUITTO, '/usr/sbin/mosquitto', '/usr/bin/mosquitto']) {
    if (p && fs.existsSync(p)) return p;
  }
  throw new Error('mosquitto not found (apt-get install mosquitto, or set MOSQUITTO)');
}

// Sends `signal`, and SIGKILL after `ms` (counted in child.killedAfterTimeout).
function stopChild(child, signal, ms) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const t = setTimeout(() => {
      child.killedAfterTimeout = true;
      try { process.kill(child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }, ms);
    child.once('exit', () => { clearTimeout(t); resolve(); });
    try { process.kill(child.pid, signal); } catch (e) { clearTimeout(t); resolve(); }
  });
}

// Where a log goes: into `logs` (a LogFiles) when given, else appended to workDir/NAME.
function logTo(logs, workDir, name) {
  if (logs) return { stdio: 'pipe', attach: (child) => logs.attach(child, name) };
  const fd = fs.openSync(path.join(workDir, name), 'a');
  return { stdio: fd, attach: () => fs.closeSync(fd) };
}

// Seconds between two saves of the broker's database (it is also saved when the
// broker stops): a crash loses at most the retained messages of the last interval.
const AUTOSAVE_SECONDS = 5;

function brokerConfig(workDir, httpDir, tcpPort, wsPort, autosaveSeconds) {
  return [
    'per_listener_settings false',
    'allow_anonymous true',
    // Retained messages (each vehicle's last connection state, CONNECTIONBROKEN of a
    // dead one included) survive a restart of the broker.
    'persistence true',
    `persistence_location ${workDir}/`,
    'persistence_file mosquitto.db',
    `autosave_interval ${autosaveSeconds}`,
    // A websockets client's outgoing messages wait in this queue, QoS 0 included (seen
    // with 2.0.11): at the default 1000 a page subscribing to 2,000 retained
    // connection messages got 999 of them.
    'max_queued_messages 100000',
    'log_dest stderr',
    'log_type error',
    'log_type warning',
    ...(process.getuid && process.getuid() === 0 ? ['user root'] : []),
    `listener ${tcpPort} 127.0.0.1`,
    `listener ${wsPort} 127.0.0.1`,
    'protocol websockets',
    `http_dir ${httpDir}`,
    '',
  ].join('\n');
}

function spawnBroker(conf, workDir, logs) {
  const out = logTo(logs, workDir, 'mosquitto.log');
  // detached: a Ctrl-C at the terminal reaches this process only, which then stops
  // the vehicles before the broker, so their OFFLINE messages still go out.
  const child = track(spawn(findMosquitto(), ['-c', conf], { stdio: ['ignore', out.stdio, out.stdio], detached: true }));
  out.attach(child);
  return child;
}

// Mosquitto with a TCP listener and a websockets listener serving httpDir, both on
// 127.0.0.1 at free ports, its database in workDir. Resolves once both accept
// connections. options: { logs (LogFiles), autosaveSeconds }.
async function startBroker(workDir, httpDir, options = {}) {
  const autosave = options.autosaveSeconds ?? AUTOSAVE_SECONDS;
  for (let attempt = 0; ; ++attempt) {
    const tcpPort = await freePort();
    const wsPort = await freePort();
    const conf = path.join(workDir, 'mosquitto.conf');
    fs.writeFileSync(conf, brokerConfig(workDir, httpDir, tcpPort, wsPort, autosave));
    const child = spawnBroker(conf, workDir, options.logs);
    try {
      await waitForPort(tcpPort, child, 5000);
      await waitForPort(wsPort, child, 5000);
      const broker = { child, tcpPort, wsPort, conf, database: path.join(workDir, 'mosquitto.db'), autosaveSeconds: autosave };
      // Stops the broker with `signal` (SIGTERM: it saves its database first; SIGKILL:
      // a crash) and starts it again on the same ports and database.
      broker.restart = async (signal) => {
        await stopChild(broker.child, signal || 'SIGTERM', 5000);
        broker.child = spawnBroker(conf, workDir, options.logs);
        await waitForPort(tcpPort, broker.child, 5000);
        await waitForPort(wsPort, broker.child, 5000);
      };
      return broker;
    } catch (e) {
      await stopChild(child, 'SIGTERM', 1000);
      if (attempt >= 2) throw e; // a port taken between the probe and the start: try others
    }
  }
}

function findAgent() {
  const candidates = [process.env.MISSION_AGENT, path.join(__dirname, '..', '..', 'build', 'tools', 'mission-agent')];
  for (const p of candidates) if (p && fs.existsSync(p)) return p;
  throw new Error('mission-agent not found: build it (cmake --build build --target mission-agent) or set MISSION_AGENT');
}

// The master control's orders place their nodes on MAP_ID: from 2.1 on a vehicle refuses
// an order on a map it does not have, so each such vehicle starts with that map in its
// map directory, a file named as the vehicle's map store names one
// (map-HEX(mapId)-HEX(mapVersion)), which the store lists DISABLED.
const MAP_ID = 'floor';
function seedMap(workDir, serial) {
  const dir = path.join(workDir, `maps-${serial}`);
  const hex = (t) => Buffer.from(t, 'utf8').toString('hex');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `map-${hex(MAP_ID)}-${hex('1')}`), '{}\n');
  return dir;
}

// One simulated vehicle speaking `protocol` (2.0, 2.1 or 3.0; 3.0 on INTERFACE/v3/...).
// Its standard input stays open for local commands (emergencyStop, clearEmergency),
// its diagnostics go to the log SERIAL.log.
function startAgent({ agent, workDir, logs, tcpPort, manufacturer, serial, edgeMs, stateIntervalMs, iface, protocol }) {
  const out = logTo(logs, workDir, `${serial}.log`);
  const args = ['--broker', `mqtt://127.0.0.1:${tcpPort}`, '--manufacturer', manufacturer, '--serial', serial,
    '--edge-ms', String(edgeMs), '--state-interval-ms', String(stateIntervalMs), '--interface', iface,
    '--protocol', protocol || '2.0'];
  if (protocol && protocol !== '2.0') args.push('--map-dir', seedMap(workDir, serial));
  const child = track(spawn(agent, args, { stdio: ['pipe', out.stdio, out.stdio], detached: true }));
  out.attach(child);
  child.stdin.on('error', () => {}); // a killed vehicle's pipe
  child.serial = serial;
  child.manufacturer = manufacturer;
  child.protocol = protocol || '2.0';
  child.local = (command) => child.stdin.write(`${JSON.stringify({ topic: 'local', payload: { command } })}\n`);
  return child;
}

// A new folder for one session's logs, named after its start: fleet-view-YYYYMMDD-HHMMSS-XXXXXX.
function sessionDir(parent) {
  const t = new Date();
  const p2 = (n) => String(n).padStart(2, '0');
  const stamp = `${t.getFullYear()}${p2(t.getMonth() + 1)}${p2(t.getDate())}-${p2(t.getHours())}${p2(t.getMinutes())}${p2(t.getSeconds())}`;
  fs.mkdirSync(parent, { recursive: true });
  return fs.mkdtempSync(path.join(parent, `fleet-view-${stamp}-`));
}

// Serials v001 ... (as many digits as the count has, at least three).
function serialOf(k, n) { return `v${String(k).padStart(Math.max(3, String(n).length), '0')}`; }

// options: { vehicles, edgeMs, stateIntervalMs, manufacturer, interface, workDir, agent,
//            log (a line to the master control's log), logs (LogFiles), autosaveSeconds,
//            protocols (the versions the vehicles speak, in turn: ['2.0', '3.0'] makes
//            every second one a 3.0 vehicle; default ['2.0']) }
async function startFleet(options = {}) {
  const n = options.vehicles ?? 20;
  const iface = options.interface || 'uagv';
  const manufacturer = options.manufacturer || 'sim';
  const workDir = options.workDir || sessionDir(os.tmpdir());
  const httpDir = assemble(path.join(workDir, 'www'));
  const agent = options.agent || findAgent();
  const logs = options.logs || new LogFiles(workDir, DEFAULT_LOG_BYTES, n + 2);
  const broker = await startBroker(workDir, httpDir, { logs, autosaveSeconds: options.autosaveSeconds });
  const fleet = {
    logs,
    workDir,
    httpDir,
    broker,
    tcpUrl: `mqtt://127.0.0.1:${broker.tcpPort}`,
    pageUrl: `http://127.0.0.1:${broker.wsPort}/`,
    wsUrl: `ws://127.0.0.1:${broker.wsPort}/mqtt`,
    agents: [],
    master: null,
    async stop() {
      if (fleet.master) await fleet.master.stop().catch(() => {});
      await Promise.all(fleet.agents.map((a) => stopChild(a, 'SIGTERM', 3000)));
      await stopChild(broker.child, 'SIGTERM', 3000);
      if (!options.logs) logs.close();
    },
  };
  try {
    // The master first, so it hears each vehicle's first state.
    const size = Math.max(6, Math.ceil(Math.sqrt(n * 4)));
    fleet.master = new Master({ url: fleet.tcpUrl, interface: iface, gridSize: size, spacing: 2, log: options.log });
    await fleet.master.start();
    for (let k = 1; k <= n; ++k) {
      const serial = serialOf(k, n);
      const protocols = options.protocols && options.protocols.length ? options.protocols : ['2.0'];
      fleet.agents.push(startAgent({ agent, workDir, logs, tcpPort: broker.tcpPort, manufacturer, serial,
        edgeMs: options.edgeMs ?? 1500, stateIntervalMs: options.stateIntervalMs ?? 5000, iface,
        protocol: protocols[(k - 1) % protocols.length] }));
    }
  } catch (e) {
    await fleet.stop();
    throw e;
  }
  return fleet;
}

// The versions a vehicle of the fleet may speak (mission-agent's --protocol).
const PROTOCOLS = ['2.0', '2.1', '3.0'];

// What every log of a session takes at most, unless told otherwise.
const DEFAULT_LOG_BYTES = 100e6;

module.exports = { startFleet, startBroker, startAgent, findAgent, freePort, stopChild, sleep, sessionDir, serialOf,
  DEFAULT_LOG_BYTES, PROTOCOLS };

if (require.main === module) {
  const usage = 'usage: fleet.js [--vehicles N] [--edge-ms N] [--state-interval-ms N] [--logs PARENT_DIR] [--log-limit-mb MB]\n' +
    '                [--protocols V,...]   versions the vehicles speak in turn, of 2.0, 2.1, 3.0 (default 2.0)\n';
  const args = process.argv.slice(2);
  const opts = { vehicles: 20, edgeMs: 1500 };
  let logsParent = os.tmpdir();
  let logLimit = DEFAULT_LOG_BYTES;
  for (let i = 0; i < args.length; ++i) {
    const a = args[i];
    if (a === '-h' || a === '--help') { process.stdout.write(usage); process.exit(0); }
    if (a === '--logs' && i + 1 < args.length && args[i + 1]) { logsParent = path.resolve(args[++i]); continue; }
    if (a === '--protocols') {
      const list = String(args[i + 1] || '').split(',');
      if (!list.every((p) => PROTOCOLS.includes(p))) {
        process.stderr.write(`fleet.js: bad argument '${a}'\n${usage}`);
        process.exit(2);
      }
      opts.protocols = list;
      ++i;
      continue;
    }
    if (a === '--log-limit-mb') {
      logLimit = Number(args[i + 1]) * 1e6;
      if (!(logLimit > 0 && logLimit <= 1e12)) {
        process.stderr.write(`fleet.js: bad argument '${a}'\n${usage}`);
        process.exit(2);
      }
      ++i;
      continue;
    }
    const key = { '--vehicles': 'vehicles', '--edge-ms': 'edgeMs', '--state-interval-ms': 'stateIntervalMs' }[a];
    const value = Number(args[i + 1]);
    if (!key || !Number.isInteger(value) || value < (key === 'vehicles' ? 1 : 0) || value > 100000000) {
      process.stderr.write(`fleet.js: bad argument '${a}'\n${usage}`);
      process.exit(2);
    }
    opts[key] = value;
    ++i;
  }
  // The session's logs (broker, vehicles, master control) stay in this folder after
  // the session, also after a Ctrl-C: it is named at the start and at the exit.
  let workDir;
  try {
    workDir = sessionDir(logsParent);
  } catch (e) {
    process.stderr.write(`fleet.js: cannot create a log folder in ${logsParent}: ${e.message}\n`);
    process.exit(1);
  }
  opts.workDir = workDir;
  // Earlier sessions' folders stay; what they take is said, never deleted here.
  let older = 0;
  for (const e of fs.readdirSync(logsParent, { withFileTypes: true })) {
    const p = path.join(logsParent, e.name);
    if (e.isDirectory() && /^fleet-view-\d{8}-\d{6}-/.test(e.name) && p !== workDir) older += diskBytes(p);
  }
  const logs = new LogFiles(workDir, logLimit, opts.vehicles + 2);
  opts.logs = logs;
  process.stdout.write(`fleet view: logs in ${workDir}\n`);
  process.stdout.write(`  each log rotated at ${formatBytes(logs.fileBytes)} (one older file kept), all of them at most ` +
    `${formatBytes(logs.totalBytes)}; retained messages in ${path.join(workDir, 'mosquitto.db')}` +
    `${older ? `; earlier sessions in ${logsParent} take ${formatBytes(older)}` : ''}\n`);
  opts.log = (line) => logs.write('master.log', `${new Date().toISOString()} ${line}\n`);
  const kept = () => process.stdout.write(`fleet view: logs kept in ${workDir}\n`);
  startFleet(opts).then((fleet) => {
    process.stdout.write(`fleet view: ${fleet.pageUrl}\n`);
    process.stdout.write(`  ${opts.vehicles} vehicles (VDA 5050 ${(opts.protocols || ['2.0']).join(', ')}) on ${fleet.tcpUrl}, ` +
      `MQTT over WebSockets at ${fleet.wsUrl}\n`);
    process.stdout.write('  Ctrl-C stops everything\n');
    let stopping = false;
    const stop = () => {
      if (stopping) return;
      stopping = true;
      process.stdout.write('stopping\n');
      fleet.stop().then(() => {
        logs.close();
        kept();
        process.exit(0);
      });
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
    for (const a of fleet.agents) {
      a.once('exit', (code, signal) => { if (!stopping) process.stderr.write(`${a.serial} exited (${signal || code})\n`); });
    }
  }, (e) => {
    process.stderr.write(`fleet.js: ${e.message}\n`);
    kept();
    process.exit(1);
  });
}
