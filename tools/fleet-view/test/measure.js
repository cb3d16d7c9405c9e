#!/usr/bin/env node
// Measures the fleet view under load: N simulated vehicles (one node client publishing
// every vehicle's connection and states on its own topics, like N vehicles would)
// into a real Mosquitto, the page in headless Chromium. For each rate it reports what
// the page received, its frame intervals and the time each frame spent applying the
// messages that came since the one before.
//
// usage: measure.js [--vehicles N] [--rates HZ,HZ,...] [--seconds S] [--routes auto|all|selected]
//                   [--sort COLUMN] [--filter TEXT] [--probe K] [--style CSS] [--screenshot FILE]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const mqtt = require('mqtt');
const { assemble } = require('../assemble');
const { startBroker, stopChild, sleep } = require('../fleet');
const { launch } = require('./browser');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
};
const N = Number(opt('--vehicles', '1000'));
const rates = opt('--rates', '1,4,10').split(',').map(Number);
const seconds = Number(opt('--seconds', '10'));
const screenshot = opt('--screenshot', '');

// A signal (a CI timeout, Ctrl-C) ends the process through exit, whose handler in
// fleet.js kills by pid whatever was started.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1));

const PROBE = Number(opt('--probe', '0')); // the vehicle whose e-stop times one change
let estopOn = false; // the probe reports an emergency stop while set

function state(k, seq, t) {
  // Vehicles drive around squares of 4 m on a 40 x 25 grid of squares.
  const cx = (k % 40) * 5;
  const cy = Math.floor(k / 40) * 5;
  const phase = (t / 8000 + k / 7) % 1;
  const side = Math.floor(phase * 4);
  const f = phase * 4 - side;
  const corners = [[0, 0], [4, 0], [4, 4], [0, 4]];
  const [ax, ay] = corners[side];
  const [bx, by] = corners[(side + 1) % 4];
  const x = cx + ax + (bx - ax) * f;
  const y = cy + ay + (by - ay) * f;
  const theta = Math.atan2(by - ay, bx - ax);
  const nodes = [1, 2, 3, 4].map((i) => {
    const [nx, ny] = corners[(side + i) % 4];
    return { nodeId: `c${k}-${(side + i) % 4}`, sequenceId: 2 * i, released: i <= 2,
      nodePosition: { x: cx + nx, y: cy + ny, mapId: 'floor' } };
  });
  return {
    headerId: seq, timestamp: new Date(t).toISOString(), version: '2.0.0', manufacturer: 'load', serialNumber: `s${k}`,
    orderId: `o${k}-${Math.floor(t / 8000)}`, orderUpdateId: side, lastNodeId: `c${k}-${side}`, lastNodeSequenceId: 0,
    nodeStates: nodes,
    edgeStates: [1, 2, 3, 4].map((i) => ({ edgeId: `e${k}-${i}`, sequenceId: 2 * i - 1, released: i <= 2 })),
    driving: k % 13 !== 0, paused: k % 13 === 0, newBaseRequest: false,
    actionStates: [{ actionId: `a${k}`, actionType: 'pick', actionStatus: 'WAITING' }],
    batteryState: { batteryCharge: 100 - (k % 60), charging: false },
    operatingMode: 'AUTOMATIC',
    errors: k % 17 === 0 ? [{ errorType: 'orderUpdateError', errorLevel: 'WARNING', errorDescription: 'simulated', errorReferences: [] }] : [],
    safetyState: { eStop: k === PROBE && estopOn ? 'MANUAL' : 'NONE', fieldViolation: false },
    agvPosition: { x, y, theta, mapId: 'floor', positionInitialized: true },
  };
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

async function main() {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-view-measure-'));
  const broker = await startBroker(workDir, assemble(path.join(workDir, 'www')));
  let browser = null;
  let pub = null;
  try {
    pub = mqtt.connect(`mqtt://127.0.0.1:${broker.tcpPort}`, { clientId: 'fleet-view-load' });
    await new Promise((r, j) => { pub.once('connect', r); pub.once('error', j); });
    for (let k = 0; k < N; ++k) {
      pub.publish(`uagv/v2/load/s${k}/connection`, JSON.stringify({ headerId: 0, timestamp: new Date().toISOString(),
        version: '2.0.0', manufacturer: 'load', serialNumber: `s${k}`, connectionState: 'ONLINE' }), { qos: 0, retain: true });
    }
    browser = await launch();
    const page = await browser.browser.newPage();
    await page.goto(`http://127.0.0.1:${broker.wsPort}/`, { waitUntil: 'load' });
    // --style CSS: an experiment's extra rules (say, '#map{display:none}' to see the table alone).
    if (opt('--style', '')) await page.addStyleTag({ content: opt('--style', '') });
    await page.select('#routes-mode', opt('--routes', 'auto'));
    // --sort COL: sort by that column first (a changing one re-sorts in every frame);
    // --filter TEXT: type it into the filter box.
    if (opt('--sort', '')) await page.click(`th[data-sort="${opt('--sort', '')}"]`);
    if (opt('--filter', '')) await page.type('#filter', opt('--filter', ''));
    const t0 = Date.now();
    await page.click('#connect');
    await page.waitForFunction((n) => window.fleetView.vehicleCount() === n, { timeout: 30000, polling: 100 }, N)
      .catch(async (e) => { throw new Error(`${await page.$$eval('#vehicles tbody tr', (r) => { const have = new Set(r.map((x) => x.dataset.key)); const miss = []; for (let k = 0; k < 1000; ++k) if (!have.has('v2/load/s' + k)) miss.push(k); return r.length + ' rows, missing ' + miss.join(','); })} rows, status ${await page.$eval('#link-status', (x) => x.textContent)}: ${e.message}`); });
    const firstTable = Date.now() - t0;
    let seq = 0;
    let running = null;
    const results = [];
    for (const hz of rates) {
      // Publish hz states per vehicle and second, spread evenly over 10 ms ticks.
      const perTick = (N * hz) / 100;
      let carry = 0;
      let next = 0;
      let sent = 0;
      running = setInterval(() => {
        carry += perTick;
        const now = Date.now();
        while (carry >= 1) {
          const k = next;
          next = (next + 1) % N;
          pub.publish(`uagv/v2/load/s${k}/state`, JSON.stringify(state(k, seq++, now)), { qos: 0 });
          ++sent;
          carry -= 1;
        }
      }, 10);
      await sleep(2000); // settle
      const sentBefore = sent;
      const pm0 = await page.metrics();
      const m = await page.evaluate(async (ms) => {
        const s = window.fleetView.stats;
        s.flushMs.length = 0;
        const m0 = s.messages;
        const intervals = [];
        let last = performance.now();
        const end = last + ms;
        await new Promise((resolve) => {
          const tick = (t) => {
            intervals.push(t - last);
            last = t;
            if (t < end) requestAnimationFrame(tick);
            else resolve();
          };
          requestAnimationFrame(tick);
        });
        return { intervals, flush: s.flushMs.slice(), messages: s.messages - m0,
          heap: performance.memory ? performance.memory.usedJSHeapSize : NaN };
      }, seconds * 1000);
      const pm1 = await page.metrics();
      const share = (k) => (pm1[k] - pm0[k]) / seconds; // seconds of main thread per second
      const sentDuring = sent - sentBefore;
      // Latency of one change under this load: the probe's e-stop, from its publication to
      // its row (which must be in view: mind --sort and --filter).
      const shows = (want) => page.waitForFunction((w, key) => {
        const tr = document.querySelector(`#vehicles tr[data-key="${key}"]`);
        return tr && tr.querySelector('td[data-col="eStop"]').textContent === w;
      }, { polling: 'mutation', timeout: 5000 }, want, `load/s${PROBE}`).then(() => true, () => false);
      const lat = [];
      for (let i = 0; i < 6; ++i) {
        estopOn = !estopOn;
        const tp = Date.now();
        pub.publish(`uagv/v2/load/s${PROBE}/state`, JSON.stringify(state(PROBE, seq++, tp)), { qos: 0 });
        if (!(await shows(estopOn ? 'MANUAL' : 'NONE'))) { lat.push(Infinity); break; } // falling behind
        lat.push(Date.now() - tp);
        await sleep(200);
      }
      if (estopOn) { estopOn = false; pub.publish(`uagv/v2/load/s${PROBE}/state`, JSON.stringify(state(PROBE, seq++, Date.now())), { qos: 0 }); }
      clearInterval(running);
      running = null;
      const iv = m.intervals.slice(1).sort((a, b) => a - b);
      const fl = m.flush.filter((x) => x > 0).sort((a, b) => a - b);
      const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
      results.push({ hz, published: sentDuring / seconds, received: m.messages / seconds, fps: iv.length / seconds,
        ivMean: mean(iv), ivP95: percentile(iv, 95), ivP99: percentile(iv, 99), ivMax: iv[iv.length - 1],
        over50: iv.filter((x) => x > 50).length,
        latency: lat.sort((a, b) => a - b),
        lagging: lat.includes(Infinity),
        flushMean: mean(fl), flushP95: percentile(fl, 95), flushMax: fl[fl.length - 1], heapMB: m.heap / 1048576,
        script: share('ScriptDuration'), layout: share('LayoutDuration'), style: share('RecalcStyleDuration'), task: share('TaskDuration') });
      await sleep(500);
    }
    if (screenshot) {
      await page.screenshot({ path: screenshot });
    }
    process.stdout.write(`fleet view under load: ${N} vehicles, routes ${opt('--routes', 'auto')}, sort ${opt('--sort', 'serial')}, filter '${opt('--filter', '')}', ${seconds} s per rate, all ${N} vehicles in the table ${firstTable} ms after connect\n\n`);
    process.stdout.write('| states/s per vehicle | published msg/s | received by the page msg/s | frames/s | frame interval mean / p95 / p99 / max ms | frames > 50 ms | apply per frame mean / p95 / max ms | main thread busy: all / script / style / layout % | JS heap MB | one change, publish to row: median / max ms |\n');
    process.stdout.write('|---:|---:|---:|---:|---|---:|---|---|---:|---|\n');
    for (const r of results) {
      process.stdout.write(`| ${r.hz} | ${r.published.toFixed(0)} | ${r.received.toFixed(0)} | ${f1(r.fps)} | ${f1(r.ivMean)} / ${f1(r.ivP95)} / ${f1(r.ivP99)} / ${f1(r.ivMax)} | ${r.over50} | ${f2(r.flushMean)} / ${f2(r.flushP95)} / ${f2(r.flushMax)} | ${[r.task, r.script, r.style, r.layout].map((x) => (100 * x).toFixed(0)).join(' / ')} | ${f1(r.heapMB)} | ${r.lagging ? 'not shown within 5 s' : `${r.latency[Math.floor(r.latency.length / 2)]} / ${r.latency[r.latency.length - 1]}`} |\n`);
    }
  } finally {
    if (browser) await browser.close();
    if (pub) pub.end(true);
    await stopChild(broker.child, 'SIGTERM', 3000);
    fs.rmSync(workDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`measure.js: ${e.stack || e.message}\n`);
  process.exit(1);
});
