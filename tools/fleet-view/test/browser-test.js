#!/usr/bin/env node
// Browser test of the fleet view against a real simulated fleet: Mosquitto (TCP and
// websockets listeners on free loopback ports, serving the page), a few mission-agent
// vehicles and the master control, all started here and stopped by pid, also on
// failure. A subscriber of its own on the TCP listener is the reference for what the
// vehicles said and what the page sent.
//
// usage: browser-test.js --schemas DIR [--vehicles N] [--screenshot FILE]
// Prints one line per check and "N passed, N failed"; exit 0 when all passed.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const mqtt = require('mqtt');
const { startFleet, sleep } = require('../fleet');
const { launch } = require('./browser');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
};
const schemas = opt('--schemas', process.env.VDA5050_SCHEMAS ? path.join(process.env.VDA5050_SCHEMAS, '2.0.0') : '');
const vehicleCount = Number(opt('--vehicles', '4'));
const screenshot = opt('--screenshot', '');
if (!schemas || !fs.existsSync(path.join(schemas, 'instantActions.schema')) || !(vehicleCount >= 4)) {
  process.stderr.write('usage: browser-test.js --schemas DIR(with instantActions.schema) [--vehicles N>=4] [--screenshot FILE]\n');
  process.exit(2);
}

// A signal (a CI timeout, Ctrl-C) ends the process through exit, whose handler in
// fleet.js kills by pid whatever was started.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1));

const t0 = Date.now();
let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) ++passed;
  else ++failed;
  const at = ((Date.now() - t0) / 1000).toFixed(1);
  process.stdout.write(`${ok ? 'ok  ' : 'FAIL'} [${at} s] ${name}${detail ? ` (${detail})` : ''}\n`);
  return ok;
}

async function until(what, ms, fn) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(25);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}

// The reference: every state and instantActions message on the broker, as received.
function startSubscriber(url) {
  return new Promise((resolve, reject) => {
    const ref = { states: new Map(), instantActions: [], stateLog: [] };
    const c = mqtt.connect(url, { clientId: `fleet-view-test-${process.pid}` });
    ref.client = c;
    c.once('error', reject);
    c.on('connect', () => c.subscribe(['uagv/v2/+/+/state', 'uagv/v2/+/+/instantActions'], { qos: 1 }, (e) => (e ? reject(e) : resolve(ref))));
    c.on('message', (topic, payload) => {
      const levels = topic.split('/');
      const msg = JSON.parse(payload.toString('utf8'));
      const at = Date.now();
      if (levels[4] === 'state') {
        ref.states.set(levels[3], { msg, at });
        ref.stateLog.push({ serial: levels[3], msg, at });
      } else {
        ref.instantActions.push({ topic, msg, at });
      }
    });
  });
}

// Row cells of the page, by serial.
function tableRows(page) {
  return page.$$eval('#vehicles tbody tr[data-key]', (trs) => trs.map((tr) => {
    const cell = (c) => tr.querySelector(`td[data-col="${c}"]`).textContent;
    return {
      key: tr.dataset.key, hidden: tr.hidden, serial: cell('serial'), connection: cell('connection'),
      eStop: cell('eStop'), paused: cell('paused'), order: cell('order'), lastNode: cell('lastNode'),
      action: tr.querySelector('.action-status').textContent,
    };
  }));
}

// Each marker's translation in world coordinates, whether it lies inside the map as
// drawn on screen, and the base route's points.
function mapMarkers(page) {
  return page.evaluate(() => {
    const svgBox = document.getElementById('map').getBoundingClientRect();
    const out = {};
    for (const g of document.querySelectorAll('#markers g.vehicle')) {
      const m = g.transform.baseVal.consolidate().matrix;
      const r = g.getBoundingClientRect();
      const cx = r.left + r.width / 2;
      const cy = r.top + r.height / 2;
      const base = [...document.querySelectorAll('#routes polyline.base')].find((p) => p.dataset.key === g.dataset.key);
      out[g.dataset.key] = {
        x: m.e, y: m.f, theta: Math.atan2(m.b, m.a),
        onScreen: cx >= svgBox.left && cx <= svgBox.right && cy >= svgBox.top && cy <= svgBox.bottom,
        screen: [cx, cy],
        base: base ? [...base.points].map((p) => [p.x, p.y]) : [],
        cls: g.getAttribute('class'),
      };
    }
    return out;
  });
}

function near(a, b) { return Math.abs(a - b) < 1e-6; }
function angleNear(a, b) { return Math.abs(Math.atan2(Math.sin(a - b), Math.cos(a - b))) < 1e-4; }

async function main() {
  const started = Date.now();
  const fleet = await startFleet({ vehicles: vehicleCount, edgeMs: 800 });
  let browser = null;
  let ref = null;
  try {
    ref = await startSubscriber(fleet.tcpUrl);
    browser = await launch();
    const page = await browser.browser.newPage();
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    page.on('pageerror', (e) => consoleText.push(`pageerror ${e.message}`));
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    await page.goto(fleet.pageUrl, { waitUntil: 'load' });
    check('page and the mqtt bundle load as classic scripts from the broker',
      await page.evaluate(() => typeof mqtt === 'object' && typeof window.fleetView === 'object'));

    // Connect with a user name and a password that is not to be remembered.
    await page.$eval('#username', (e) => { e.value = 'operator'; });
    await page.type('#password', 'not-for-storage-7');
    await page.click('#connect');
    await until('the page to connect', 5000, () => page.$eval('#link-status', (e) => e.dataset.state === 'connected'));
    const serials = fleet.agents.map((a) => a.serial);

    // Every vehicle in the table, online.
    const rows = await until('every vehicle online in the table', 10000, async () => {
      const r = await tableRows(page);
      return serials.every((s) => r.some((x) => x.serial === s && x.connection === 'ONLINE')) ? r : null;
    });
    check('the table shows every vehicle, ONLINE', rows.length === serials.length, `${rows.length} rows`);

    // A state change shows within 1 s: the robot's emergency stop, timed from the state
    // carrying it reaching our subscriber to the row showing it.
    const target = fleet.agents[0];
    target.local('emergencyStop');
    const seen = await until('the e-stop state', 5000, () => {
      const s = ref.states.get(target.serial);
      return s && s.msg.safetyState.eStop === 'MANUAL' ? s : null;
    });
    await page.waitForFunction((key) => {
      const tr = document.querySelector(`#vehicles tr[data-key="${key}"]`);
      return tr && tr.querySelector('td[data-col="eStop"]').textContent === 'MANUAL';
    }, { polling: 'mutation', timeout: 5000 }, `sim/${target.serial}`);
    const latency = Date.now() - seen.at;
    check('a state change shows in the table within 1 s', latency < 1000, `${latency} ms after the state arrived`);
    const estopMarker = (await mapMarkers(page))[`sim/${target.serial}`];
    check('the e-stopped vehicle is drawn in the fatal colour', !estopMarker || /st-fatal/.test(estopMarker.cls),
      estopMarker ? estopMarker.cls : 'no position yet');
    target.local('clearEmergency');

    // The map: each positioned vehicle where its latest state puts it, inside the drawn
    // plane, with its base route from there through the released nodes' positions.
    await until('a position for every vehicle', 15000, () =>
      serials.every((s) => ref.states.get(s) && ref.states.get(s).msg.agvPosition));
    let mismatch = 'no comparison';
    const matched = await until('markers at the states\' positions', 5000, async () => {
      const markers = await mapMarkers(page);
      for (const s of serials) {
        const st = ref.states.get(s).msg;
        const m = markers[`sim/${s}`];
        const p = st.agvPosition;
        if (!m) { mismatch = `${s}: no marker`; return null; }
        if (!near(m.x, p.x) || !near(m.y, p.y) || !angleNear(m.theta, p.theta)) {
          mismatch = `${s}: marker (${m.x}, ${m.y}, ${m.theta}) state (${p.x}, ${p.y}, ${p.theta})`;
          return null;
        }
        if (!m.onScreen) { mismatch = `${s}: marker off the map at ${m.screen}`; return null; }
        const released = st.nodeStates.filter((n) => n.released && n.nodePosition)
          .sort((a, b) => a.sequenceId - b.sequenceId).map((n) => [n.nodePosition.x, n.nodePosition.y]);
        const want = released.length ? [[p.x, p.y]].concat(released) : [];
        const got = m.base;
        if (want.length !== got.length || want.some((q, i) => !near(q[0], got[i][0]) || !near(q[1], got[i][1]))) {
          mismatch = `${s}: base route ${JSON.stringify(got)}, state says ${JSON.stringify(want)}`;
          return null;
        }
      }
      return true;
    }).catch(() => false);
    check('the map draws each vehicle at its agvPosition and heading, with its base route', matched, matched ? '' : mismatch);

    // Clicking a vehicle on the map selects its row.
    const pick = serials[1];
    await page.evaluate((key) => {
      const g = [...document.querySelectorAll('#markers g.vehicle')].find((e) => e.dataset.key === key);
      g.querySelector('circle').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    }, `sim/${pick}`);
    check('a click on a vehicle on the map selects its row', await page.$eval('#vehicles tr.selected', (tr) => tr.dataset.key)
      .catch(() => '') === `sim/${pick}`);

    // The buttons: each message reaches our subscriber on the vehicle's topic, validates
    // against the schema, and the row shows the status the vehicle reports for it.
    const sent = [];
    for (const type of ['startPause', 'stopPause', 'stateRequest', 'cancelOrder']) {
      const before = ref.instantActions.length;
      await page.click(`#vehicles tr[data-key="sim/${pick}"] button[data-action="${type}"]`);
      const got = await until(`${type} on the broker`, 3000, () => ref.instantActions.slice(before)
        .find((m) => m.msg.actions && m.msg.actions[0] && m.msg.actions[0].actionType === type));
      sent.push(got);
      const id = got.msg.actions[0].actionId;
      const final = await until(`${type}'s final status from the vehicle`, 5000, () => {
        for (const { serial, msg } of ref.stateLog) {
          const a = serial === pick && msg.actionStates.find((x) => x.actionId === id);
          if (a && (a.actionStatus === 'FINISHED' || a.actionStatus === 'FAILED')) return a.actionStatus;
        }
        return null;
      });
      const shown = await until(`${type}'s status in the row`, 2000, async () => {
        const r = (await tableRows(page)).find((x) => x.serial === pick);
        return r && r.action === `${type}: ${final}` ? r.action : null;
      }).catch(() => '');
      check(`${type}: sent on ${got.topic}, the row shows the vehicle's status`, shown === `${type}: ${final}` &&
        got.topic === `uagv/v2/sim/${pick}/instantActions`, shown || 'not shown');
      if (type === 'startPause') {
        const paused = await until('paused in the row', 2000, async () =>
          (await tableRows(page)).find((x) => x.serial === pick).paused === 'yes').catch(() => false);
        check('startPause: the row shows the vehicle paused', paused);
      }
    }
    const file = path.join(fleet.workDir, 'instantActions.jsonl');
    fs.writeFileSync(file, sent.map((m) => JSON.stringify({ topic: 'instantActions', payload: m.msg })).join('\n') + '\n');
    let validation = '';
    let valid = false;
    try {
      validation = execFileSync('python3', [path.join(__dirname, '..', '..', 'vda5050_validate.py'), '--schemas', schemas, file],
        { encoding: 'utf8' });
      valid = true;
    } catch (e) {
      validation = `${e.stdout || ''}${e.stderr || ''}`;
    }
    check('the four instantActions messages validate against the 2.0.0 schema', valid, validation.trim().split('\n').pop());
    const ids = sent.map((m) => m.msg.actions[0].actionId);
    const headers = sent.map((m) => m.msg.headerId);
    check('each message has a fresh actionId, headerIds count up by one, the vehicle\'s header names',
      new Set(ids).size === ids.length && headers.every((h, i) => i === 0 || h === headers[i - 1] + 1) &&
      sent.every((m) => m.msg.manufacturer === 'sim' && m.msg.serialNumber === pick && m.msg.version === '2.0.0'),
      `headerIds ${headers.join(',')}`);

    // Sort and filter.
    await page.click('th[data-sort="serial"]'); // serial was ascending: now descending
    const sorted = (await tableRows(page)).map((r) => r.serial);
    check('a click on a column sorts by it, again reverses', JSON.stringify(sorted) ===
      JSON.stringify([...serials].sort().reverse()), sorted.join(','));
    await page.type('#filter', pick);
    const visible = (await tableRows(page)).filter((r) => !r.hidden).map((r) => r.serial);
    check('the filter shows only the matching vehicle', visible.length === 1 && visible[0] === pick, visible.join(','));
    await page.$eval('#filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });

    // A vehicle killed with SIGKILL: its last will shows.
    const victim = fleet.agents[2];
    process.kill(victim.pid, 'SIGKILL');
    const killedAt = Date.now();
    const broken = await until('CONNECTIONBROKEN in the row', 10000, async () =>
      (await tableRows(page)).find((r) => r.serial === victim.serial).connection === 'CONNECTIONBROKEN').catch(() => false);
    check('a vehicle killed with SIGKILL shows CONNECTIONBROKEN', broken, `${Date.now() - killedAt} ms after the kill`);

    if (screenshot) {
      // A fuller picture: one vehicle e-stopped, one paused, one with a validation error.
      fleet.agents[0].local('emergencyStop');
      if (fleet.agents.length > 4) {
        await page.click(`#vehicles tr[data-key="sim/${fleet.agents[3].serial}"] button[data-action="startPause"]`);
      }
      await sleep(1500);
      if (fleet.agents.length > 4) ref.client.publish(`uagv/v2/sim/${fleet.agents[4].serial}/order`, '{"orderId": 7}');
      await sleep(150);
      await page.evaluate((key) => window.fleetView.select(key), `sim/${pick}`);
      await sleep(300);
      await page.screenshot({ path: screenshot });
    }

    // An error: level and type in the row, the vehicle's full text on hover.
    const faulty = fleet.agents[3];
    ref.client.publish(`uagv/v2/sim/${faulty.serial}/order`, '{"orderId": 7}', { qos: 1 });
    const reported = await until('the validation error in a state', 5000, () => {
      const s = ref.states.get(faulty.serial);
      return s && s.msg.errors.find((e) => e.errorType === 'validationError');
    });
    const errorCell = await until('the error in the row', 3000, () => page.evaluate((key) => {
      const td = document.querySelector(`#vehicles tr[data-key="${key}"] td[data-col="errors"]`);
      return td && /validationError/.test(td.textContent) ? { text: td.textContent, title: td.title } : null;
    }, `sim/${faulty.serial}`)).catch(() => null);
    check('an error shows level and type in the row and its full text on hover', errorCell &&
      errorCell.text.startsWith('WARNING validationError') && errorCell.title.includes(reported.errorDescription),
      errorCell ? `${errorCell.text} | ${errorCell.title}` : 'not shown');

    // A position from the visualization topic, for a vehicle that sent no state.
    const vis = { x: 3.5, y: -1.25, theta: 0.5, mapId: 'floor', positionInitialized: true };
    ref.client.publish('uagv/v2/other/vis1/visualization', JSON.stringify({ headerId: 0, timestamp: new Date().toISOString(),
      version: '2.0.0', manufacturer: 'other', serialNumber: 'vis1', agvPosition: vis }));
    const visMarker = await until('the visualization marker', 3000, async () => (await mapMarkers(page))['other/vis1'])
      .catch(() => null);
    check('a position from the visualization topic is drawn', visMarker && near(visMarker.x, vis.x) &&
      near(visMarker.y, vis.y) && angleNear(visMarker.theta, vis.theta), JSON.stringify(visMarker && [visMarker.x, visMarker.y]));

    // A larger fleet only has the rows in view in the page; scrolled to the end, the
    // last vehicle in sort order is the last row on screen.
    const bulk = 300;
    for (let k = 0; k < bulk; ++k) {
      const serial = `b${String(k).padStart(3, '0')}`;
      ref.client.publish(`uagv/v2/bulk/${serial}/connection`, JSON.stringify({ headerId: 0,
        timestamp: new Date().toISOString(), version: '2.0.0', manufacturer: 'bulk', serialNumber: serial,
        connectionState: 'ONLINE' }), { qos: 1 });
    }
    await until('the bulk vehicles in the page', 5000, () =>
      page.evaluate((n) => window.fleetView.vehicleCount() === n, bulk + serials.length + 1));
    await page.$eval('#table-wrap', (e) => { e.scrollTop = e.scrollHeight; });
    await sleep(200);
    const tail = await page.evaluate(() => {
      const wrap = document.getElementById('table-wrap').getBoundingClientRect();
      const rows = [...document.querySelectorAll('#vehicles tbody tr[data-key]')].filter((tr) => !tr.hidden);
      const onScreen = rows.filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.top >= wrap.top && r.bottom <= wrap.bottom + 1;
      });
      return { dom: rows.length, last: onScreen.length ? onScreen[onScreen.length - 1].dataset.key : '',
        firstOnScreen: onScreen.length ? onScreen[0].dataset.key : '', onScreen: onScreen.length };
    });
    const expectFirst = `bulk/b${String(tail.onScreen - 1).padStart(3, '0')}`;
    check('a large fleet: only the rows in view exist, the end of the list scrolls into view', tail.dom < 100 &&
      tail.last === 'bulk/b000' && tail.firstOnScreen === expectFirst,
      `${tail.dom} rows in the page, ${tail.onScreen} on screen from ${tail.firstOnScreen} to ${tail.last}`);
    await page.$eval('#table-wrap', (e) => { e.scrollTop = 0; });

    // Settings: kept in local storage without the password; no credential in a URL or
    // in the console.
    await page.reload({ waitUntil: 'load' });
    const kept = await page.evaluate(() => ({
      url: document.getElementById('broker-url').value,
      user: document.getElementById('username').value,
      password: document.getElementById('password').value,
      stored: localStorage.getItem('fleet-view.settings') || '',
    }));
    check('settings are remembered, the password only when ticked', kept.url === fleet.wsUrl && kept.user === 'operator' &&
      kept.password === '' && !kept.stored.includes('not-for-storage-7'), kept.stored);
    await page.type('#password', 'to-be-kept-3');
    await page.click('#remember-password');
    await page.click('#connect');
    await page.reload({ waitUntil: 'load' });
    check('a ticked password is remembered', await page.$eval('#password', (e) => e.value) === 'to-be-kept-3');
    // Another interface name is another fleet: the table starts empty and fills from it.
    await page.click('#connect');
    await until('the fleet again', 5000, async () => (await tableRows(page)).length >= serials.length);
    await page.$eval('#interface', (e) => { e.value = 'fleet2'; });
    await page.click('#connect');
    await until('the page to connect', 5000, () => page.$eval('#link-status', (e) => e.dataset.state === 'connected'));
    ref.client.publish('fleet2/v2/acme/x1/connection', JSON.stringify({ headerId: 0, timestamp: new Date().toISOString(),
      version: '2.0.0', manufacturer: 'acme', serialNumber: 'x1', connectionState: 'ONLINE' }), { qos: 1 });
    const other = await until('the other fleet\'s vehicle', 3000, async () => {
      const r = await tableRows(page);
      return r.length && r.some((x) => x.key === 'acme/x1') ? r : null;
    }).catch(() => []);
    await sleep(300); // time for any vehicle of the old interface to show up, which it must not
    const after = await tableRows(page);
    check('another interface name shows only that interface\'s vehicles', other.length === 1 && after.length === 1 &&
      after[0].key === 'acme/x1', after.map((r) => r.key).join(','));
    const leaked = consoleText.concat(requested).filter((t) => /not-for-storage-7|to-be-kept-3/.test(t));
    check('no credential in a requested URL or the console', leaked.length === 0, `${requested.length} requests, console: ${consoleText.join(' | ')}`);
    check('no script error on the page', !consoleText.some((t) => /^pageerror|Uncaught/.test(t)),
      consoleText.filter((t) => /^pageerror|Uncaught/.test(t)).join('; '));
  } finally {
    if (browser) await browser.close();
    if (ref) ref.client.end(true);
    const stopAt = Date.now();
    await fleet.stop();
    const slow = fleet.agents.filter((a) => a.killedAfterTimeout).map((a) => a.serial);
    process.stdout.write(`fleet stopped in ${((Date.now() - stopAt) / 1000).toFixed(1)} s${
      slow.length ? `; still running 3 s after SIGTERM, killed: ${slow.join(', ')}` : ''}\n`);
    fs.rmSync(fleet.workDir, { recursive: true, force: true });
  }
  process.stdout.write(`fleet view browser test: ${vehicleCount} vehicles, ${((Date.now() - started) / 1000).toFixed(1)} s\n`);
}

main().then(() => {
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  process.exit(failed ? 1 : 0);
}, (e) => {
  process.stdout.write(`FAIL ${e.message}\n${passed} passed, ${failed + 1} failed\n`);
  process.exit(1);
});
