#!/usr/bin/env node
// Browser test of the fleet view against a real simulated fleet: Mosquitto (TCP and
// websockets listeners on free loopback ports, serving the page), mission-agent
// vehicles (2.0, and one each of 2.1 and 3.0: test/mixed-checks.js) and the master control, a few idle vehicles that speak only when asked
// (test/sim.js), and then 1,000 simulated vehicles; all started here and stopped by
// pid, also on failure. A subscriber of its own on the TCP listener is the reference
// for what the vehicles said and what the page sent.
//
// usage: browser-test.js --schemas DIR [--vehicles N] [--large N] [--screenshots DIR]
// DIR: the 2.0.0 schemas; the 2.1.0 and 3.0.0 ones beside it (DIR/../2.1.0, DIR/../3.0.0).
// Prints one line per check and "N passed, N failed"; exit 0 when all passed.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const mqtt = require('mqtt');
const { startFleet, freePort } = require('../fleet');
const { launch } = require('./browser');
const { SimFleet } = require('./sim');
const { sleep, until, tableRows, mapMarkers, mapLayout, layoutProblems, worldAt } = require('./page-probes');
const { runLarge } = require('./large');
const { startSecuredBroker } = require('./secured-broker');
const site = require('./site-checks');
const { startMixed, mixedChecks } = require('./mixed-checks');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
};
const schemas = opt('--schemas', process.env.VDA5050_SCHEMAS ? path.join(process.env.VDA5050_SCHEMAS, '2.0.0') : '');
const vehicleCount = Number(opt('--vehicles', '20'));
const largeCount = Number(opt('--large', '1000'));
const shots = opt('--screenshots', '');
const schemasRoot = schemas && path.dirname(schemas);
if (!schemas || !['.', '../2.1.0', '../3.0.0'].every((d) => fs.existsSync(path.join(schemas, d, 'instantActions.schema'))) ||
    !(vehicleCount >= 6) || !(largeCount >= 0)) {
  process.stderr.write('usage: browser-test.js --schemas DIR(the 2.0.0 schemas, 2.1.0 and 3.0.0 beside it) [--vehicles N>=6] [--large N] [--screenshots DIR]\n');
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
  return !!ok;
}
function figure(text) { process.stdout.write(`     ${text}\n`); }

// The reference: every state and instantActions message on the broker (2.x and 3.0), as
// received (an instantActions message's type: its last action's), keyed as the page keys its vehicles: MAJOR/MANUFACTURER/SERIAL.
function startSubscriber(url) {
  return new Promise((resolve, reject) => {
    const ref = { states: new Map(), instantActions: [], stateLog: [] };
    const c = mqtt.connect(url, { clientId: `fleet-view-test-${process.pid}` });
    ref.client = c;
    c.once('error', reject);
    c.on('connect', () => c.subscribe(['v2', 'v3'].flatMap((m) => [`uagv/${m}/+/+/state`, `uagv/${m}/+/+/instantActions`]), { qos: 1 },
      (e) => (e ? reject(e) : resolve(ref))));
    c.on('message', (topic, payload) => {
      const levels = topic.split('/');
      let msg;
      try { msg = JSON.parse(payload.toString('utf8')); } catch (e) { return; }
      const at = Date.now();
      if (levels[4] === 'state') {
        ref.states.set(`${levels[1]}/${levels[2]}/${levels[3]}`, { msg, at });
        ref.stateLog.push({ key: `${levels[1]}/${levels[2]}/${levels[3]}`, msg, at });
      } else {
        ref.instantActions.push({ topic, key: `${levels[1]}/${levels[2]}/${levels[3]}`, msg, at, type: Array.isArray(msg.actions) && msg.actions.length ? msg.actions[msg.actions.length - 1].actionType : undefined });
      }
    });
  });
}

function near(a, b, eps) { return Math.abs(a - b) < (eps || 1e-6); }
function angleNear(a, b) { return Math.abs(Math.atan2(Math.sin(a - b), Math.cos(a - b))) < 1e-4; }
const header = (manufacturer, serialNumber) => ({ headerId: 0, timestamp: new Date().toISOString(), version: '2.0.0', manufacturer, serialNumber });

async function main() {
  const started = Date.now();
  // States every 30 s (the vehicle's default): a row fills early only if the page asks.
  // The broker saves its database every second: the crash restart waits for one save.
  const fleet = await startFleet({ vehicles: vehicleCount, edgeMs: 800, stateIntervalMs: 30000, autosaveSeconds: 1 });
  let browser = null;
  let ref = null;
  let idle = null;
  let mixed = null;
  const sims = [];
  try {
    mixed = startMixed(fleet, 800);
    ref = await startSubscriber(fleet.tcpUrl);
    idle = await new SimFleet({ url: fleet.tcpUrl, iface: 'uagv', manufacturer: 'idle', count: 3, cols: 3, spacing: 3 }).start();
    browser = await launch();
    const page = await browser.browser.newPage();
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    page.on('pageerror', (e) => consoleText.push(`pageerror ${e.message}`));
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    page.on('dialog', (d) => { consoleText.push(`pageerror unexpected ${d.type()} dialog`); d.dismiss(); });
    await page.goto(fleet.pageUrl, { waitUntil: 'load' });
    check('page and the mqtt bundle load as classic scripts from the broker',
      await page.evaluate(() => typeof mqtt === 'object' && typeof window.fleetView === 'object' && typeof window.FleetMap === 'object'));

    // The first screen says what to do and what will be shown.
    const welcome = await page.evaluate(() => {
      const w = document.getElementById('welcome');
      return { shown: !w.hidden && w.getBoundingClientRect().height > 50, text: w.textContent, url: document.getElementById('broker-url').value };
    });
    check('before Connect the page says what to enter, to press Connect and what it will show', welcome.shown &&
      /Connect/.test(welcome.text) && /ws:\/\//.test(welcome.text) && /map/.test(welcome.text) && /table/.test(welcome.text) &&
      welcome.url === fleet.wsUrl, welcome.url);
    if (shots) await page.screenshot({ path: path.join(shots, 'fleet-view-start.png') });

    // Connect with a user name and a password that is not to be kept.
    await page.$eval('#username', (e) => { e.value = 'operator'; });
    await page.type('#password', 'not-for-storage-7');
    const connectAt = Date.now();
    await page.click('#connect');
    await until('the page to connect', 5000, () => page.$eval('#link-status', (e) => e.dataset.state === 'connected'));
    const serials = fleet.agents.map((a) => a.serial);
    const keys = serials.map((s) => `v2/sim/${s}`).concat(idle.serials.map((s) => `v2/idle/${s}`));

    // Every row fills: the idle vehicles publish a state only when asked.
    const filled = await until('every row filled', 8000, async () => {
      const r = await tableRows(page);
      return keys.every((k) => r.some((x) => x.key === k && x.connection === 'ONLINE' && x.driving !== '')) ? r : null;
    }).catch(() => null);
    const fillMs = Date.now() - connectAt;
    check('every vehicle is in the table, ONLINE, its row filled (idle vehicles answer only a stateRequest)', filled,
      `${fillMs} ms after Connect, ${filled ? filled.length : 0} rows`);
    await sleep(600);
    const asked = (key) => ref.instantActions.filter((m) => m.key === key && m.type === 'stateRequest' && m.at >= connectAt);
    const askedIdle = idle.serials.map((s) => asked(`v2/idle/${s}`).length);
    const askedSim = serials.map((s) => asked(`v2/sim/${s}`).length);
    check('on connect the page asks each ONLINE vehicle for its state once, no more', askedIdle.every((n) => n === 1) &&
      askedSim.every((n) => n <= 1), `idle: ${askedIdle.join(',')}; mission-agents: ${askedSim.join(',')}`);
    // A vehicle that comes ONLINE again is asked again.
    const back = `v2/idle/${idle.serials[1]}`;
    await new Promise((r) => idle.publishConnection(idle.serials[1], 'OFFLINE', r));
    await until('OFFLINE in the row', 3000, async () => (await tableRows(page)).find((x) => x.key === back).connection === 'OFFLINE');
    const onlineAt = Date.now();
    await new Promise((r) => idle.publishConnection(idle.serials[1], 'ONLINE', r));
    const reasked = await until('a stateRequest after ONLINE', 3000, () => ref.instantActions.find((m) => m.key === back &&
      m.type === 'stateRequest' && m.at >= onlineAt)).catch(() => null);
    check('a vehicle coming ONLINE is asked for its state', reasked, reasked ? `${reasked.at - onlineAt} ms after ONLINE` : 'not asked');

    // 2.1 and 3.0 vehicles beside the 2.0 ones.
    await mixedChecks({ page, ref, check, mixed, schemasRoot, workDir: fleet.workDir });

    // A state change shows within 1 s: the robot's emergency stop, timed from the state
    // carrying it reaching our subscriber to the row showing it.
    const target = fleet.agents[0];
    target.local('emergencyStop');
    const seen = await until('the e-stop state', 5000, () => {
      const s = ref.states.get(`v2/sim/${target.serial}`);
      return s && s.msg.safetyState.eStop === 'MANUAL' ? s : null;
    });
    await page.waitForFunction((key) => {
      const tr = document.querySelector(`#vehicles tr[data-key="${key}"]`);
      return tr && tr.querySelector('td[data-col="eStop"]').textContent === 'MANUAL';
    }, { polling: 'mutation', timeout: 5000 }, `v2/sim/${target.serial}`);
    const latency = Date.now() - seen.at;
    check('a state change shows in the table within 1 s', latency < 1000, `${latency} ms after the state arrived`);
    const estopMarker = (await mapMarkers(page))[`v2/sim/${target.serial}`];
    check('the e-stopped vehicle is drawn in the fatal colour', estopMarker && /st-fatal/.test(estopMarker.cls),
      estopMarker ? estopMarker.cls : 'no marker');
    target.local('clearEmergency');

    // The map: each vehicle where its latest state puts it, heading its theta, inside
    // the drawn plane (or counted in a cluster), with its base route from there
    // through the released nodes' positions.
    await until('a position for every vehicle', 15000, () =>
      serials.every((s) => ref.states.get(`v2/sim/${s}`) && ref.states.get(`v2/sim/${s}`).msg.agvPosition));
    let mismatch = 'no comparison';
    const matched = await until('markers at the states\' positions', 5000, async () => {
      const markers = await mapMarkers(page);
      for (const s of serials) {
        const st = ref.states.get(`v2/sim/${s}`).msg;
        const m = markers[`v2/sim/${s}`];
        const p = st.agvPosition;
        if (!m) { mismatch = `${s}: no marker`; return null; }
        if (!near(m.x, p.x) || !near(m.y, p.y) || !angleNear(m.theta, p.theta)) {
          mismatch = `${s}: marker (${m.x}, ${m.y}, ${m.theta}) state (${p.x}, ${p.y}, ${p.theta})`;
          return null;
        }
        if (m.shown && !m.onScreen) { mismatch = `${s}: marker off the map at ${m.screen}`; return null; }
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

    // Heading: the marker turns with the theta a vehicle reports.
    const turns = [];
    for (const theta of [2.0, -1.2, 3.1]) {
      ref.client.publish('uagv/v2/head/h1/state', JSON.stringify({ ...header('head', 'h1'), orderId: '', orderUpdateId: 0,
        lastNodeId: '', lastNodeSequenceId: 0, nodeStates: [], edgeStates: [], driving: true, paused: false, newBaseRequest: false,
        actionStates: [], batteryState: { batteryCharge: 50, charging: false }, operatingMode: 'AUTOMATIC', errors: [],
        safetyState: { eStop: 'NONE', fieldViolation: false }, agvPosition: { x: 1, y: 1, theta, mapId: 'floor', positionInitialized: true } }));
      const m = await until(`the marker at theta ${theta}`, 3000, async () => {
        const x = (await mapMarkers(page))['v2/head/h1'];
        return x && angleNear(x.theta, theta) ? x : null;
      }).catch(() => null);
      turns.push(m ? m.theta.toFixed(3) : 'stale');
    }
    check('a marker\'s rotation follows the reported agvPosition.theta', turns.every((t) => t !== 'stale'), `thetas drawn ${turns.join(', ')}`);

    // Markers, clusters and labels never overlap; clusters account for every hidden marker.
    await page.click('#fit');
    await sleep(200);
    const layout20 = await mapLayout(page);
    const problems20 = layoutProblems(layout20);
    check('at 20 vehicles no markers, clusters or labels overlap, clusters count their vehicles', problems20.length === 0 &&
      layout20.labels.length > 0, problems20.join('; ') || `${layout20.circles.length} circles, ${layout20.labels.length} labels`);

    // Routes coloured per vehicle; by state when chosen.
    const markers = await mapMarkers(page);
    const strokes = serials.map((s) => markers[`v2/sim/${s}`].baseStroke).filter(Boolean);
    check('routes are coloured per vehicle', new Set(strokes).size >= Math.min(strokes.length, 6) && strokes.length >= serials.length / 2,
      `${new Set(strokes).size} colours for ${strokes.length} routes`);
    await page.select('#route-colour', 'state');
    await sleep(100);
    const byState = await page.evaluate(() => [...document.querySelectorAll('#routes polyline.base')].filter((p) => p.getAttribute('points'))
      .map((p) => {
        const g = [...document.querySelectorAll('#markers g.vehicle')].find((x) => x.dataset.key === p.dataset.key);
        return { stroke: getComputedStyle(p).stroke, fill: getComputedStyle(g.querySelector('path.body')).fill };
      }));
    check('routes coloured by state take their vehicle\'s state colour', byState.length > 0 && byState.every((x) => x.stroke === x.fill),
      `${byState.filter((x) => x.stroke === x.fill).length} of ${byState.length}`);
    await page.select('#route-colour', 'vehicle');

    // Selection: a click on a vehicle on the map selects its row; it keeps its state
    // colour, gets a halo, and its routes are drawn on top.
    const pick = serials[1];
    const pickKey = `v2/sim/${pick}`;
    await page.evaluate((key) => {
      const g = [...document.querySelectorAll('#markers g.vehicle')].find((e) => e.dataset.key === key);
      g.querySelector('circle.body').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    }, pickKey);
    check('a click on a vehicle on the map selects its row', await page.$eval('#vehicles tr.selected', (tr) => tr.dataset.key)
      .catch(() => '') === pickKey);
    const sel = await page.evaluate((key) => {
      const g = [...document.querySelectorAll('#markers g.vehicle')].find((e) => e.dataset.key === key);
      const st = [...g.classList].find((c) => c.startsWith('st-'));
      const want = getComputedStyle(document.documentElement).getPropertyValue(`--${st.slice(3) === 'fatal' ? 'fatal' : st.slice(3)}`).trim();
      const probe = document.createElement('div');
      probe.style.color = want;
      document.body.appendChild(probe);
      const wantRgb = getComputedStyle(probe).color;
      probe.remove();
      const routes = document.getElementById('routes');
      const tr = document.querySelector(`#vehicles tr[data-key="${key}"]`);
      const other = document.querySelector('#vehicles tr[data-key]:not(.selected)');
      return { fill: getComputedStyle(g.querySelector('path.body')).fill, wantRgb, st,
        halos: [...document.querySelectorAll('#markers circle.halo')].filter((h) => getComputedStyle(h).display !== 'none').length,
        halo: getComputedStyle(g.querySelector('circle.halo')).display !== 'none',
        onTop: [...routes.children].slice(-2).some((p) => p.dataset.key === key && p.classList.contains('selected')),
        rowBg: getComputedStyle(tr).backgroundColor, otherBg: getComputedStyle(other).backgroundColor,
        outline: getComputedStyle(tr).outlineWidth };
    }, pickKey);
    check('selection is a halo and an outline, never a change of the state colour', sel.fill === sel.wantRgb && sel.halo &&
      sel.halos === 1 && sel.rowBg === sel.otherBg && sel.outline === '2px', JSON.stringify(sel));
    const selWidth = (await mapMarkers(page))[pickKey];
    check('the selected vehicle\'s route is drawn on top and wider', sel.onTop && selWidth.baseWidth >
      Math.max(...serials.filter((s) => s !== pick).map((s) => markers[`v2/sim/${s}`].baseWidth)) * 1.5,
      `${selWidth.baseWidth.toFixed(3)} against ${markers[`v2/sim/${serials[2]}`].baseWidth.toFixed(3)}`);

    await mapChecks(page, ref, pickKey);
    await actionChecks(page, ref, pick, fleet);

    // Sort and filter.
    await page.click('th[data-sort="serial"]'); // serial was ascending: now descending
    const sorted = (await tableRows(page)).filter((r) => r.key.startsWith('v2/sim/')).map((r) => r.serial);
    check('a click on a column sorts by it, again reverses', JSON.stringify(sorted) ===
      JSON.stringify([...serials].sort().reverse()), sorted.join(','));
    await page.click('th[data-sort="serial"]');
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
    await site.persistenceChecks({ page, browser, fleet, ref, victim: victim.serial, check,
      alive: serials.filter((s) => s !== victim.serial) });

    // An error: level and type in the row, the vehicle's full text on hover and in the panel.
    const faulty = fleet.agents[3];
    ref.client.publish(`uagv/v2/sim/${faulty.serial}/order`, '{"orderId": 7}', { qos: 1 });
    const reported = await until('the validation error in a state', 5000, () => {
      const s = ref.states.get(`v2/sim/${faulty.serial}`);
      return s && s.msg.errors.find((e) => e.errorType === 'validationError');
    });
    // Row and panel read at once: the vehicle's next order clears the error.
    const errorCell = await until('the error in the row', 3000, () => page.evaluate((key) => {
      const td = document.querySelector(`#vehicles tr[data-key="${key}"] td[data-col="errors"]`);
      if (!td || !/validationError/.test(td.textContent)) return null;
      window.fleetView.select(key);
      return { text: td.textContent, title: td.title, panel: document.getElementById('detail-errors').textContent };
    }, `v2/sim/${faulty.serial}`)).catch(() => null);
    check('an error shows level and type in the row, its full text on hover and in the panel', errorCell &&
      errorCell.text.startsWith('WARNING validationError') && errorCell.title.includes(reported.errorDescription) &&
      errorCell.panel.includes(reported.errorDescription), errorCell ? `${errorCell.text} | ${errorCell.title}` : 'not shown');

    // A position from the visualization topic, for a vehicle that sent no state.
    const vis = { x: 3.5, y: -1.25, theta: 0.5, mapId: 'floor', positionInitialized: true };
    ref.client.publish('uagv/v2/other/vis1/visualization', JSON.stringify({ ...header('other', 'vis1'), agvPosition: vis }));
    const visMarker = await until('the visualization marker', 3000, async () => (await mapMarkers(page))['v2/other/vis1'])
      .catch(() => null);
    check('a position from the visualization topic is drawn', visMarker && near(visMarker.x, vis.x) &&
      near(visMarker.y, vis.y) && angleNear(visMarker.theta, vis.theta), JSON.stringify(visMarker && [visMarker.x, visMarker.y]));

    if (shots) {
      // The picture: one vehicle e-stopped, one paused, one with a validation error, one selected.
      fleet.agents[0].local('emergencyStop');
      await page.evaluate((key) => window.fleetView.sendInstantAction(key, 'startPause'), `v2/sim/${fleet.agents[4].serial}`);
      await sleep(1000);
      ref.client.publish(`uagv/v2/sim/${fleet.agents[5].serial}/order`, '{"orderId": 7}', { qos: 1 });
      await page.evaluate((key) => window.fleetView.select(key), pickKey);
      await page.click('#fit');
      await page.waitForFunction((key) => {
        const td = document.querySelector(`#vehicles tr[data-key="${key}"] td[data-col="errors"]`);
        return td && td.textContent !== '';
      }, { polling: 'mutation', timeout: 3000 }, `v2/sim/${fleet.agents[5].serial}`).catch(() => {});
      await sleep(50);
      await page.screenshot({ path: path.join(shots, 'fleet-view.png') });
    }
    await site.errorLogChecks({ page, ref, check, faulty: faulty.serial, reported });
    await site.lowBatteryChecks({ page, ref, check });
    await site.selectedClusterChecks({ page, ref, check });
    await site.fitToFilterChecks({ page, check, serial: pick });
    await hostileChecks(page, ref);

    await layoutChecks(page, ref, pickKey, fleet);
    await site.mapWidthChecks({ page, check, shots });
    await page.setViewport({ width: 1600, height: 1000 });

    // A larger fleet only has the rows in view in the page; scrolled to the end, the
    // last vehicle in sort order is the last row on screen.
    const present = await page.evaluate(() => window.fleetView.vehicleCount());
    const bulk = 300;
    for (let k = 0; k < bulk; ++k) {
      const serial = `b${String(k).padStart(3, '0')}`;
      ref.client.publish(`uagv/v2/bulk/${serial}/connection`, JSON.stringify({ ...header('bulk', serial), connectionState: 'OFFLINE' }), { qos: 1 });
    }
    await until('the bulk vehicles in the page', 5000, () =>
      page.evaluate((n) => window.fleetView.vehicleCount() >= n, bulk + present));
    await page.type('#filter', 'bulk');
    await page.click('th[data-sort="serial"]'); // descending: b000 last
    await page.$eval('#table-wrap', (e) => { e.scrollTop = e.scrollHeight; });
    await sleep(200);
    const tail = await page.evaluate(() => {
      const wrap = document.getElementById('table-wrap').getBoundingClientRect();
      const rows = [...document.querySelectorAll('#vehicles tbody tr[data-key]')].filter((tr) => !tr.hidden);
      const onScreen = rows.filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.top >= wrap.top && r.bottom <= wrap.bottom + 1;
      });
      return { dom: rows.length, keys: onScreen.map((tr) => tr.dataset.key) };
    });
    const expect = [...Array(tail.keys.length)].map((_, i) => `v2/bulk/b${String(tail.keys.length - 1 - i).padStart(3, '0')}`);
    check('a large fleet: only the rows in view exist, the end of the list scrolls into view', tail.dom < 100 &&
      JSON.stringify(tail.keys) === JSON.stringify(expect), `${tail.dom} rows in the page, on screen ${tail.keys[0]} … ${tail.keys[tail.keys.length - 1]}`);
    await page.$eval('#table-wrap', (e) => { e.scrollTop = 0; });
    await page.$eval('#filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
    await page.click('th[data-sort="serial"]'); // ascending again

    await settingsChecks(page, browser, fleet, ref, serials, consoleText, requested);

    if (largeCount > 0) {
      await runLarge({ page, fleet, check, figure, shots, count: largeCount, sims });
    }
    check('no credential in a requested URL or the console', !consoleText.concat(requested)
      .some((t) => /not-for-storage-7|to-be-kept-3|old-secret-9/.test(t)), `${requested.length} requests`);
    check('no script error on the page', !consoleText.some((t) => /^pageerror|Uncaught/.test(t)),
      consoleText.filter((t) => /^pageerror|Uncaught/.test(t)).join('; '));
  } finally {
    if (browser) await browser.close();
    if (ref) ref.client.end(true);
    if (idle) await idle.stop();
    for (const s of sims) await s.stop();
    const stopAt = Date.now();
    if (mixed) await mixed.stop();
    await fleet.stop();
    const slow = fleet.agents.filter((a) => a.killedAfterTimeout).map((a) => a.serial);
    process.stdout.write(`fleet stopped in ${((Date.now() - stopAt) / 1000).toFixed(1)} s${
      slow.length ? `; still running 3 s after SIGTERM, killed: ${slow.join(', ')}` : ''}\n`);
    fs.rmSync(fleet.workDir, { recursive: true, force: true });
  }
  await logsCheck();
  site.logFilesCheck({ check });
  await loginChecks();
  process.stdout.write(`fleet view browser test: ${vehicleCount} vehicles, then ${largeCount}, ${((Date.now() - started) / 1000).toFixed(1)} s\n`);
}

// Zoom and pan by wheel, drag and keys; fit; follow selected; markers shrink and then
// gather into clusters when zoomed out; a click on a cluster zooms into it.
async function mapChecks(page, ref, pickKey) {
  const box = await page.$eval('#map', (e) => { const r = e.getBoundingClientRect(); return [r.left + e.clientLeft, r.top + e.clientTop, e.clientWidth, e.clientHeight]; });
  const view = () => page.evaluate(() => window.fleetView.map().view());
  // A first turn of the wheel ends the view's following of what is drawn.
  await page.mouse.move(box[0] + box[2] / 2, box[1] + box[3] / 2);
  await page.mouse.wheel({ deltaY: 10 });
  await sleep(100);
  const v0 = await view();
  const X = Math.round(box[0] + box[2] * 0.3) - box[0];
  const Y = Math.round(box[1] + box[3] * 0.6) - box[1];
  const w0 = worldAt(v0, X, Y);
  await page.mouse.move(box[0] + X, box[1] + Y); // whole pixels: a mouse event's clientX is
  await page.mouse.wheel({ deltaY: -400 });
  await sleep(150);
  const v1 = await view();
  const w1 = worldAt(v1, X, Y);
  check('the wheel zooms in around the pointer', v1.s > v0.s * 1.5 && Math.hypot(w0[0] - w1[0], w0[1] - w1[1]) * v1.s < 0.05,
    `${v0.s.toFixed(2)} -> ${v1.s.toFixed(2)} px/m, point under the pointer (${w0.map((x) => x.toFixed(3))}) -> (${w1.map((x) => x.toFixed(3))})`);
  // Drag from an empty spot: the view moves with the pointer; nothing is selected.
  await page.mouse.move(box[0] + 6, box[1] + 6);
  await page.mouse.down();
  for (let i = 1; i <= 5; ++i) await page.mouse.move(box[0] + 6 + 8 * i, box[1] + 6 + 5 * i);
  await page.mouse.up();
  await sleep(100);
  const v2 = await view();
  const stillSelected = await page.$eval('#vehicles tr.selected', (tr) => tr.dataset.key).catch(() => '');
  check('a drag pans the map by the distance dragged', near(v2.tx - v1.tx, 40, 0.01) && near(v2.ty - v1.ty, 25, 0.01) &&
    stillSelected === pickKey, `moved by (${(v2.tx - v1.tx).toFixed(1)}, ${(v2.ty - v1.ty).toFixed(1)}) px`);
  await page.$eval('#map', (e) => e.focus());
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('+');
  await sleep(100);
  const v3 = await view();
  check('keys pan and zoom the map', near(v3.s, v2.s * 1.25, 1e-6 * v3.s) && !near(v3.tx, v2.tx, 1),
    `${v2.s.toFixed(2)} -> ${v3.s.toFixed(2)} px/m`);
  await page.click('#fit');
  await sleep(150);
  const fitted = await mapLayout(page);
  check('fit brings every vehicle into view', fitted.positioned === (await page.$$eval('#markers g.vehicle', (g) => g.length)) &&
    fitted.view.auto, `${fitted.positioned} on screen`);
  // Far out, markers shrink and then gather into clusters that count them.
  const r0 = (await mapMarkers(page))[pickKey].radius;
  await page.$eval('#map', (e) => e.focus());
  for (let i = 0; i < 14; ++i) await page.keyboard.press('-');
  await sleep(150);
  const far = await mapLayout(page);
  const clusters = far.circles.filter((c) => c.kind === 'cluster');
  const r1 = (await mapMarkers(page))[pickKey].radius;
  const farProblems = layoutProblems(far);
  check('zoomed out, markers shrink and gather into clusters with a count', r1 < r0 && clusters.length > 0 && farProblems.length === 0,
    `marker radius ${r0.toFixed(1)} -> ${r1.toFixed(1)} px, ${clusters.length} clusters of ${clusters.map((c) => c.count).join(',')}; ${farProblems.join('; ')}`);
  if (clusters.length) {
    const before = far.view.s;
    await page.mouse.click(clusters[0].x, clusters[0].y);
    await sleep(150);
    check('a click on a cluster zooms into it', (await view()).s >= before * 2, `${before.toFixed(2)} -> ${(await view()).s.toFixed(2)} px/m`);
  }
  // Follow selected: the selected vehicle stays in the middle as it moves.
  await page.click('#follow');
  const start = ref.states.get(pickKey).msg.agvPosition;
  const moved = await until('the selected vehicle to move', 6000, () => {
    const p = ref.states.get(pickKey).msg.agvPosition;
    return p.x !== start.x || p.y !== start.y ? p : null;
  }).catch(() => null);
  await sleep(150);
  const centred = await page.evaluate((key) => {
    const g = [...document.querySelectorAll('#markers g.vehicle')].find((e) => e.dataset.key === key);
    const c = g.querySelector('circle.body').getBoundingClientRect();
    const m = document.getElementById('map').getBoundingClientRect();
    return [c.left + c.width / 2 - (m.left + m.width / 2), c.top + c.height / 2 - (m.top + m.height / 2)];
  }, pickKey);
  check('follow selected keeps the selected vehicle in the middle as it moves', moved && Math.hypot(...centred) < 1.5 &&
    await page.$eval('#follow', (b) => b.getAttribute('aria-pressed')) === 'true', `${centred.map((x) => x.toFixed(1))} px from the middle`);
  await page.click('#fit');
}

// The row's buttons: grouped so that pause and cancel are not neighbours; each sends its
// message and shows the vehicle's status; cancelOrder only after an explicit confirmation.
async function actionChecks(page, ref, pick, fleet) {
  const key = `v2/sim/${pick}`;
  const rowSel = `#vehicles tr[data-key="${key}"]`;
  const geo = await page.evaluate((sel) => {
    const tr = document.querySelector(sel);
    const bs = [...tr.querySelectorAll('.inline-actions button')];
    return bs.map((b) => { const r = b.getBoundingClientRect(); return { type: b.dataset.action, left: r.left, right: r.right, group: b.parentElement.dataset.group }; });
  }, rowSel);
  const types = geo.map((g) => g.type);
  const pause = geo.find((g) => g.type === 'startPause');
  const cancel = geo.find((g) => g.type === 'cancelOrder');
  const beforeCancel = geo[types.indexOf('cancelOrder') - 1];
  check('the row\'s buttons are grouped: pause and cancel are not neighbours, cancel stands apart', Math.abs(types.indexOf('startPause') -
    types.indexOf('cancelOrder')) > 1 && cancel.group !== pause.group && cancel.left - beforeCancel.right >= 12 && cancel.left - pause.right > 60,
    `${types.join(' ')}; gap before cancel ${(cancel.left - beforeCancel.right).toFixed(0)} px`);
  const sent = [];
  const sentOf = (type, since) => ref.instantActions.filter((m) => m.key === key && m.type === type && m.at >= since);
  for (const type of ['startPause', 'stopPause', 'stateRequest', 'cancelOrder']) {
    const before = Date.now();
    await page.click(`${rowSel} button[data-action="${type}"]`);
    if (type === 'cancelOrder') {
      // Asked first: Escape and "Keep the order" send nothing; only "Cancel the order" does.
      const dlg = await page.evaluate(() => ({ open: document.getElementById('confirm').open, text: document.getElementById('confirm').textContent }));
      if (!check('cancelOrder opens a confirmation naming the vehicle and its order', dlg.open && dlg.text.includes(pick) &&
        dlg.text.includes(ref.states.get(key).msg.orderId), dlg.open ? dlg.text.replace(/\s+/g, ' ').trim().slice(0, 120) : 'sent at once')) {
        break;
      }
      await page.keyboard.press('Escape');
      await sleep(100);
      await page.click(`${rowSel} button[data-action="cancelOrder"]`);
      await page.click('#confirm-keep');
      await sleep(400);
      check('Escape and "Keep the order" send nothing', sentOf(type, before).length === 0 && !(await page.$eval('#confirm', (d) => d.open)));
      await page.click(`${rowSel} button[data-action="cancelOrder"]`);
      await page.click('#confirm-go');
    }
    const got = await until(`${type} on the broker`, 3000, () => sentOf(type, before)[0]);
    sent.push(got);
    const id = got.msg.actions[0].actionId;
    const final = await until(`${type}'s final status from the vehicle`, 5000, () => {
      for (const { key: k, msg } of ref.stateLog) {
        const a = k === key && msg.actionStates.find((x) => x.actionId === id);
        if (a && (a.actionStatus === 'FINISHED' || a.actionStatus === 'FAILED')) return a.actionStatus;
      }
      return null;
    });
    const shown = await until(`${type}'s status in the row`, 2000, async () => {
      const r = (await tableRows(page)).find((x) => x.key === key);
      return r && r.action === `${type}: ${final}` ? r.action : null;
    }).catch(() => '');
    check(`${type}: sent on ${got.topic}, the row shows the vehicle's status`, shown === `${type}: ${final}` &&
      got.topic === `uagv/v2/sim/${pick}/instantActions` && sentOf(type, before).length === 1, shown || 'not shown');
    if (type === 'startPause') {
      const paused = await until('paused in the row', 2000, async () =>
        (await tableRows(page)).find((x) => x.key === key).paused === 'yes').catch(() => false);
      check('startPause: the row shows the vehicle paused', paused);
    }
  }
  // The page's own state requests too: every message it sent validates.
  const auto = ref.instantActions.filter((m) => m.type === 'stateRequest' && m.key.startsWith('v2/sim/') && m.key !== key).slice(0, 3);
  const file = path.join(fleet.workDir, 'instantActions.jsonl');
  fs.writeFileSync(file, sent.concat(auto).map((m) => JSON.stringify({ topic: 'instantActions', payload: m.msg })).join('\n') + '\n');
  let validation = '';
  let valid = false;
  try {
    validation = execFileSync('python3', [path.join(__dirname, '..', '..', 'vda5050_validate.py'), '--schemas', schemas, file], { encoding: 'utf8' });
    valid = true;
  } catch (e) {
    validation = `${e.stdout || ''}${e.stderr || ''}`;
  }
  check(`the page's instantActions messages (the four buttons, ${auto.length} of its own state requests) validate against the 2.0.0 schema`,
    valid && auto.length > 0, validation.trim().split('\n').pop());
  const ids = sent.map((m) => m.msg.actions[0].actionId);
  const headers = ref.instantActions.filter((m) => m.key === key).map((m) => m.msg.headerId);
  check('each message has a fresh actionId, headerIds count up by one per vehicle, the vehicle\'s header names',
    new Set(ids).size === ids.length && headers.every((h, i) => h === i) &&
    sent.every((m) => m.msg.manufacturer === 'sim' && m.msg.serialNumber === pick && m.msg.version === '2.0.0'),
    `headerIds ${headers.join(',')}`);
}

// Payload text and topic levels reach the page as text only.
async function hostileChecks(page, ref) {
  const serial = '<img src=x onerror="window.__pwned=1">';
  const manufacturer = '<b onmouseover="window.__pwned=6">evil'; // a topic level: no '/'
  const orderId = '<svg onload="window.__pwned=2"></svg>';
  const description = '"><iframe src="javascript:window.__pwned=3"></iframe><script>window.__pwned=4</script>';
  ref.client.publish(`uagv/v2/${manufacturer}/${serial}/state`, JSON.stringify({ ...header(manufacturer, serial), orderId,
    orderUpdateId: 1, lastNodeId: '<script>window.__pwned=5</script>', lastNodeSequenceId: 0, nodeStates: [], edgeStates: [],
    driving: false, paused: false, newBaseRequest: false, actionStates: [], batteryState: { batteryCharge: 50, charging: false },
    operatingMode: '<i>AUTO</i>', errors: [{ errorType: '<u>x</u>', errorLevel: 'WARNING', errorDescription: description, errorReferences: [] }],
    safetyState: { eStop: 'NONE', fieldViolation: false }, agvPosition: { x: 0, y: 3, theta: 0, mapId: 'floor', positionInitialized: true } }));
  const key = `v2/${manufacturer}/${serial}`;
  await until('the hostile row', 3000, () => page.evaluate(() => window.fleetView.vehicleCount() > 0 &&
    [...document.querySelectorAll('#vehicles tr[data-key]')].some((tr) => tr.dataset.key.startsWith('v2/<b>')))).catch(() => null);
  await page.evaluate((k) => window.fleetView.select(k), key);
  await page.click(`#vehicles tr[data-key="${key.replace(/"/g, '\\"')}"] button[data-action="cancelOrder"]`).catch(() => {});
  await sleep(200);
  await page.$eval('#error-log', (d) => { d.open = true; });
  await sleep(300); // the error log's rows are drawn at most every 250 ms
  const r = await page.evaluate((k) => {
    const tr = [...document.querySelectorAll('#vehicles tr[data-key]')].find((x) => x.dataset.key === k);
    const logged = [...document.querySelectorAll('#error-rows tr')].find((x) => x.dataset.key === k);
    const cell = (c) => (tr ? tr.querySelector(`td[data-col="${c}"]`).textContent : null);
    const foreign = document.querySelectorAll('#vehicles img, #vehicles svg, #vehicles script, #vehicles iframe, #vehicles b, #vehicles i, #vehicles u,' +
      ' #detail img, #detail script, #detail iframe, #detail b, #confirm img, #confirm b, #labels img, #labels b, #markers img, #markers b, #markers svg,' +
      ' #error-rows img, #error-rows script, #error-rows iframe, #error-rows b, #error-rows u').length;
    document.getElementById('error-log').open = false;
    const dialog = document.getElementById('confirm').textContent;
    document.getElementById('confirm').close();
    return { serial: cell('serial'), manufacturer: cell('manufacturer'), order: cell('order'), lastNode: cell('lastNode'), mode: cell('mode'),
      errTitle: tr ? tr.querySelector('td[data-col="errors"]').title : '', detail: document.getElementById('detail').textContent,
      foreign, pwned: window.__pwned, dialog, logged: logged ? [...logged.cells].map((td) => td.textContent) : null };
  }, key);
  check('hostile strings in topics and payloads render as text', r.serial === serial && r.manufacturer === manufacturer &&
    r.order === `${orderId} / 1` && r.lastNode === '<script>window.__pwned=5</script>' && r.mode === '<i>AUTO</i>' &&
    r.errTitle.includes(description) && r.detail.includes(description) && r.dialog.includes(serial) && r.foreign === 0 && r.pwned === undefined &&
    !!r.logged && r.logged[1] === `${manufacturer} / ${serial}` && r.logged[3] === '<u>x</u>' && r.logged[4] === description,
    `${r.foreign} foreign elements, pwned ${r.pwned}; ${JSON.stringify(r).slice(0, 600)}`);
  await page.evaluate(() => window.fleetView.select(null));
  ref.client.publish(`uagv/v2/${manufacturer}/${serial}/connection`, JSON.stringify({ ...header(manufacturer, serial), connectionState: 'OFFLINE' }));
}

// At 1,280 px: no sideways scroll, the actions in a menu, full texts on hover; columns
// hidden and resized from the Columns menu and a header's edge, kept after a reload.
async function layoutChecks(page, ref, pickKey) {
  await page.setViewport({ width: 1280, height: 800 });
  await sleep(400);
  const fit = await page.evaluate(() => {
    const wrap = document.getElementById('table-wrap');
    const w = wrap.getBoundingClientRect();
    const ths = [...document.querySelectorAll('#vehicles th')].filter((t) => getComputedStyle(t).display !== 'none');
    const row = document.querySelector('#vehicles tr[data-key]');
    const menu = row.querySelector('.menu-button');
    const inline = row.querySelector('.inline-actions');
    return { scroll: wrap.scrollWidth - wrap.clientWidth, cut: ths.filter((t) => t.getBoundingClientRect().right > w.right + 0.5).map((t) => t.textContent),
      menu: getComputedStyle(menu).display !== 'none' && menu.getBoundingClientRect().right <= w.right, inline: getComputedStyle(inline).display,
      page: document.documentElement.scrollWidth - window.innerWidth };
  });
  check('at 1,280 px the table fits: no sideways scroll, every column in view, the actions in a menu', fit.scroll <= 0 && fit.page <= 0 &&
    fit.cut.length === 0 && fit.menu && fit.inline === 'none', JSON.stringify(fit));
  const rowSel = `#vehicles tr[data-key="${pickKey}"]`;
  const before = Date.now();
  await page.click(`${rowSel} button[data-menu]`);
  const menu = await page.evaluate(() => {
    const m = document.getElementById('action-menu');
    const r = m.getBoundingClientRect();
    return { shown: !m.hidden, items: [...m.querySelectorAll('button[data-action]')].map((b) => b.dataset.action),
      inside: r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight };
  });
  await page.click('#action-menu button[data-action="stateRequest"]');
  const viaMenu = await until('stateRequest from the menu', 3000, () => ref.instantActions.find((m) => m.key === pickKey &&
    m.type === 'stateRequest' && m.at >= before)).catch(() => null);
  await page.click(`${rowSel} button[data-menu]`);
  await page.click('#action-menu button[data-action="cancelOrder"]');
  const asks = await page.$eval('#confirm', (d) => d.open);
  await page.click('#confirm-keep');
  check('the actions menu lists every action in view, sends them, and asks before cancelOrder', menu.shown && menu.inside &&
    menu.items.join(',') === 'startPause,stopPause,stateRequest,cancelOrder' && viaMenu && asks, JSON.stringify(menu));
  // Texts cut by a narrow column are whole on hover.
  const cut = await page.evaluate(() => {
    const out = [];
    for (const td of document.querySelectorAll('#vehicles tr[data-key] td[data-col]')) {
      if (td.scrollWidth > td.clientWidth + 1 && td.dataset.col !== 'actions') out.push({ text: td.textContent, title: td.title });
    }
    return out;
  });
  await site.cutInPlaceChecks({ page, ref, check });
  check('every cut text is whole on hover', cut.every((c) => c.title.includes(c.text) || (c.text.includes(' +') && c.title.length > c.text.length)),
    `${cut.length} cut cells, e.g. ${cut.slice(0, 2).map((c) => `${c.text} | ${c.title}`).join('; ')}`);
  const errorCell = await page.$eval('#vehicles td.errors.err-WARNING', (td) => ({ text: td.textContent, title: td.title })).catch(() => null);
  if (shots) {
    await page.evaluate((k) => window.fleetView.select(k), pickKey);
    await page.screenshot({ path: path.join(shots, 'fleet-view-1280.png') });
  }
  // Hide a column, widen another by its header's edge; both kept after a reload.
  await page.click('#columns-menu summary');
  await page.click('#columns-list input[data-col="manufacturer"]');
  const orderTh = await page.$eval('th[data-col="order"]', (t) => { const r = t.getBoundingClientRect(); return [r.right, r.top + r.height / 2, r.width]; });
  await page.mouse.move(orderTh[0] - 2, orderTh[1]);
  await page.mouse.down();
  await page.mouse.move(orderTh[0] + 20, orderTh[1], { steps: 4 });
  await page.mouse.move(orderTh[0] + 38, orderTh[1], { steps: 4 });
  await page.mouse.up();
  await page.click('#columns-menu summary');
  const cols = () => page.evaluate(() => ({
    manufacturer: [...document.querySelectorAll('#vehicles [data-col="manufacturer"]')].filter((e) => getComputedStyle(e).display !== 'none').length,
    order: document.querySelector('th[data-col="order"]').getBoundingClientRect().width,
    scroll: document.getElementById('table-wrap').scrollWidth - document.getElementById('table-wrap').clientWidth,
  }));
  const changed = await cols();
  await page.reload({ waitUntil: 'load' });
  await page.click('#connect');
  await until('rows again', 5000, async () => (await tableRows(page)).length > 5);
  const kept = await cols();
  check('a column hidden from the Columns menu and one widened by its header\'s edge stay so after a reload', changed.manufacturer === 0 &&
    Math.abs(changed.order - orderTh[2] - 40) < 4 && kept.manufacturer === 0 && Math.abs(kept.order - changed.order) < 1,
    `order ${orderTh[2].toFixed(0)} -> ${changed.order.toFixed(0)} px, after reload ${kept.order.toFixed(0)} px; error cell ${errorCell && errorCell.text}`);
  await page.click('#columns-menu summary');
  await page.click('#columns-reset');
  await page.click('#columns-menu summary');
}

// Settings: URL, interface and user in local storage; the password only in this tab's
// session storage when asked, never in local storage; an old stored password removed.
async function settingsChecks(page, browser, fleet, ref, serials, consoleText, requested) {
  await page.$eval('#password', (e) => { e.value = ''; });
  await page.type('#password', 'not-for-storage-7');
  await page.click('#connect');
  const stored = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage));
  await page.reload({ waitUntil: 'load' });
  const kept = await page.evaluate(() => ({
    url: document.getElementById('broker-url').value, user: document.getElementById('username').value,
    password: document.getElementById('password').value, local: JSON.stringify(localStorage), session: JSON.stringify(sessionStorage),
  }));
  check('after a reload the settings are back, the password is not', kept.url === fleet.wsUrl && kept.user === 'operator' &&
    kept.password === '' && !stored.includes('not-for-storage-7') && !kept.local.includes('not-for-storage-7') &&
    !kept.session.includes('not-for-storage-7'), kept.local);
  await page.type('#password', 'to-be-kept-3');
  await page.click('#keep-password');
  await page.click('#connect');
  const storedKept = await page.evaluate(() => JSON.stringify(localStorage));
  await page.reload({ waitUntil: 'load' });
  const tab = await page.evaluate(() => ({ password: document.getElementById('password').value, local: JSON.stringify(localStorage) }));
  const other = await browser.browser.newPage();
  await other.goto(fleet.pageUrl, { waitUntil: 'load' });
  const otherTab = await other.evaluate(() => document.getElementById('password').value);
  // A password an older version kept in local storage is removed on load.
  await other.evaluate(() => localStorage.setItem('fleet-view.settings', JSON.stringify({ url: 'ws://127.0.0.1:1/mqtt', interface: 'uagv',
    username: 'operator', password: 'old-secret-9', rememberPassword: true })));
  await other.reload({ waitUntil: 'load' });
  const migrated = await other.evaluate(() => ({ local: localStorage.getItem('fleet-view.settings'), password: document.getElementById('password').value }));
  await other.close();
  check('"keep for this tab" keeps the password in this tab\'s session only; never in local storage', tab.password === 'to-be-kept-3' &&
    !tab.local.includes('to-be-kept-3') && !storedKept.includes('to-be-kept-3') && otherTab === '' && !migrated.local.includes('old-secret-9') && migrated.password === '',
    `other tab '${otherTab}', old settings now ${migrated.local}`);
  await page.$eval('#broker-url', (e, u) => { e.value = u; }, fleet.wsUrl);
  // Another interface name is another fleet: the table starts empty and fills from it.
  await page.click('#connect');
  await until('the fleet again', 5000, async () => (await tableRows(page)).length >= serials.length);
  await page.$eval('#interface', (e) => { e.value = 'fleet2'; });
  await page.click('#connect');
  await until('the page to connect', 5000, () => page.$eval('#link-status', (e) => e.dataset.state === 'connected'));
  ref.client.publish('fleet2/v2/acme/x1/connection', JSON.stringify({ ...header('acme', 'x1'), connectionState: 'ONLINE' }), { qos: 1 });
  const other2 = await until('the other fleet\'s vehicle', 3000, async () => {
    const r = await tableRows(page);
    return r.length && r.some((x) => x.key === 'v2/acme/x1') ? r : null;
  }).catch(() => []);
  await sleep(300); // time for any vehicle of the old interface to show up, which it must not
  const after = await tableRows(page);
  check('another interface name shows only that interface\'s vehicles', other2.length === 1 && after.length === 1 &&
    after[0].key === 'v2/acme/x1', after.map((r) => r.key).join(','));
}

// `fleet.js` as `make fleet-view` runs it: the log folder is named at start and at exit
// and kept, with the broker's, the vehicles' and the master control's logs in it.
async function logsCheck() {
  const parent = fs.mkdtempSync(path.join(require('os').tmpdir(), 'fleet-view-logs-test-'));
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'fleet.js'), '--vehicles', '2', '--logs', parent, '--log-limit-mb', '0.4'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: process.env });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  try {
    await until('the page URL from fleet.js', 15000, () => /fleet view: http:/.test(out));
    await sleep(1500); // orders go out
    process.kill(child.pid, 'SIGINT');
    const code = await Promise.race([exited, sleep(10000).then(() => 'running')]);
    const start = /fleet view: logs in (\S+)/.exec(out);
    const end = /fleet view: logs kept in (\S+)/.exec(out);
    const dir = start && start[1];
    const files = dir && fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    const bound = /each log rotated at 50 kB \(one older file kept\), all of them at most 400 kB/.test(out);
    check('fleet.js names its log folder at start and at exit, keeps it after Ctrl-C, and prints its logs\' bound', bound && code === 0 && start && end && end[1] === dir &&
      path.dirname(dir) === parent && ['mosquitto.log', 'v001.log', 'v002.log', 'master.log'].every((f) => files.includes(f)) &&
      fs.readFileSync(path.join(dir, 'master.log'), 'utf8').includes('order '), `exit ${code}, ${dir}: ${files.join(' ')}`);
  } finally {
    if (child.exitCode === null) try { process.kill(child.pid, 'SIGKILL'); } catch (e) { /* gone */ }
    fs.rmSync(parent, { recursive: true, force: true });
  }
}

// After a connect that fails the status says why, and keeps saying it through the
// close and the retries that follow: a wrong password, a port nothing listens on, a
// TLS listener whose certificate the browser does not trust; the right one connects.
async function loginChecks() {
  const dir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'fleet-view-login-test-'));
  let broker = null;
  let browser = null;
  try {
    broker = await startSecuredBroker(dir, [{ name: 'operator', password: 'right-pw-5' }]);
    browser = await launch();
    const page = await browser.browser.newPage();
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    page.on('pageerror', (e) => consoleText.push(`pageerror ${e.message}`));
    await page.goto(broker.pageUrl, { waitUntil: 'load' });
    const closed = `ws://127.0.0.1:${await freePort()}/mqtt`;
    const cases = [
      { name: 'a wrong password', url: broker.wsUrl, password: 'wrong-pw-6', says: /^not authorised: / },
      { name: 'a port nothing listens on', url: closed, password: 'right-pw-5', says: /^unreachable: .*127\.0\.0\.1/ },
      { name: 'a certificate the browser does not trust', url: broker.wssUrl, password: 'right-pw-5', says: /certificate not trusted/ },
      { name: 'the right password', url: broker.wsUrl, password: 'right-pw-5', says: /^connected$/ },
    ];
    const status = () => page.$eval('#link-status', (e) => ({ state: e.dataset.state, text: e.textContent }));
    for (const c of cases) {
      await page.$eval('#broker-url', (e, u) => { e.value = u; }, c.url);
      await page.$eval('#username', (e) => { e.value = 'operator'; });
      await page.$eval('#password', (e, p) => { e.value = p; }, c.password);
      await page.click('#connect');
      const first = await until(`the status after ${c.name}`, 8000, async () => {
        const st = await status();
        return c.says.test(st.text) ? st : null;
      }).catch(() => null);
      await sleep(2500); // past the close and the client's retry period (2 s)
      const later = await status();
      check(`after ${c.name} the status says so, also 2.5 s later`, first && c.says.test(later.text),
        `${later.state}: ${later.text}${first ? '' : ' (never so)'}`);
    }
    check('the login checks leave no password in the console and no script error', !consoleText
      .some((t) => /right-pw-5|wrong-pw-6|^pageerror|Uncaught/.test(t)), consoleText.join('; ').slice(0, 300));
  } finally {
    if (browser) await browser.close();
    if (broker) await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => {
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  process.exit(failed ? 1 : 0);
}, (e) => {
  process.stdout.write(`FAIL ${e.stack || e.message}\n${passed} passed, ${failed + 1} failed\n`);
  process.exit(1);
});
