// The browser test's checks of what a site meets on its second day: retained
// connection messages over broker restarts, the error log, the low-battery cue, the
// map's width, fit to filter, the selected vehicle beside a cluster, cut texts read
// in place, and the rotated logs. Each takes the running page and the test's
// reference subscriber; `check` prints one line per check.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { LogFiles } = require('../logs');
const { sleep, until, tableRows, mapMarkers, mapLayout, layoutProblems } = require('./page-probes');

const header = (manufacturer, serialNumber) => ({ headerId: 0, timestamp: new Date().toISOString(), version: '2.0.0', manufacturer, serialNumber });

// A state of a standing vehicle of the test's own.
function standing(manufacturer, serial, extra) {
  return JSON.stringify({ ...header(manufacturer, serial), orderId: '', orderUpdateId: 0, lastNodeId: '', lastNodeSequenceId: 0,
    nodeStates: [], edgeStates: [], driving: false, paused: false, newBaseRequest: false, actionStates: [],
    batteryState: { batteryCharge: 50, charging: false }, operatingMode: 'AUTOMATIC', errors: [],
    safetyState: { eStop: 'NONE', fieldViolation: false },
    agvPosition: { x: 0, y: 0, theta: 0, mapId: 'floor', positionInitialized: true }, ...extra });
}

const row = async (page, key) => (await tableRows(page)).find((r) => r.key === key);

// The broker restarted with SIGTERM (it saves its database) and then killed with
// SIGKILL (a crash, after its autosave): the page reconnects and still lists the dead
// vehicle as CONNECTIONBROKEN, and a page opened afterwards lists it so too.
async function persistenceChecks({ page, browser, fleet, ref, victim, alive, check }) {
  const key = `v2/sim/${victim}`;
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    if (signal === 'SIGKILL') await sleep(fleet.broker.autosaveSeconds * 1000 + 500); // past one autosave
    const at = Date.now();
    const connects = await page.evaluate(() => window.fleetView.stats.connects);
    await fleet.broker.restart(signal);
    const back = await until('the page connected again', 10000, () => page.evaluate((n) => window.fleetView.stats.connects > n &&
      document.getElementById('link-status').dataset.state === 'connected', connects)).catch(() => false);
    const fresh = await browser.browser.newPage();
    await fresh.goto(fleet.pageUrl, { waitUntil: 'load' });
    await fresh.click('#connect');
    const listed = await until('the dead vehicle in a new page', 5000, async () => {
      const r = await row(fresh, key);
      return r && r.connection === 'CONNECTIONBROKEN' ? r : null;
    }).catch(() => null);
    const old = await row(page, key);
    await fresh.close();
    // The others come back by themselves (a new state from each) before the test goes on.
    const others = await until('every other vehicle back', 15000, () => alive.every((s) => {
      const st = ref.states.get(`v2/sim/${s}`);
      return st && st.at > at;
    })).catch(() => false);
    check(`after a broker restart (${signal}) a dead vehicle is listed CONNECTIONBROKEN, in the open page and in a new one`,
      back && listed && old && old.connection === 'CONNECTIONBROKEN' && others,
      `${Date.now() - at} ms; open page: ${old && old.connection}, new page: ${listed ? listed.connection : 'not listed'}, others back: ${!!others}`);
  }
  check('the broker keeps its retained messages in the session\'s folder', fs.existsSync(fleet.broker.database) &&
    fs.readFileSync(fleet.broker.conf, 'utf8').includes(`persistence_location ${fleet.workDir}/`), fleet.broker.database);
}

// The error log: each error once, with its vehicle, time, level, type and
// description, also one that came and went between two frames; filterable; bounded.
async function errorLogChecks({ page, ref, check, faulty, reported }) {
  const log = () => page.evaluate(() => window.fleetView.errorLog());
  await page.$eval('#error-log', (d) => { d.open = true; });
  const seen = (await log()).filter((e) => e.key === `v2/sim/${faulty}` && e.type === 'validationError');
  // Selected, so that its row is in the table's window (only the rows in view exist).
  await page.evaluate((k) => window.fleetView.select(k), `v2/sim/${faulty}`);
  let errorsCell = 'no row';
  const rowGone = await until('the validation error to leave the row', 8000, async () => {
    const td = await page.$(`#vehicles tr[data-key="v2/sim/${faulty}"] td[data-col="errors"]`);
    errorsCell = td ? await td.evaluate((x) => x.textContent) : 'no row';
    return errorsCell === '';
  }).catch(() => false);
  const shown = await until('the log\'s row', 2000, () => page.evaluate((key) => [...document.querySelectorAll('#error-rows tr')]
    .filter((tr) => tr.dataset.key === key).map((tr) => [...tr.cells].map((td) => td.textContent))[0], `v2/sim/${faulty}`)).catch(() => null);
  check('the error log keeps a vehicle\'s error after its row cleared: time, vehicle, level, type, description', seen.length === 1 &&
    rowGone && shown && /^\d\d:\d\d:\d\d\.\d{3}$/.test(shown[0]) && shown[1] === `sim / ${faulty}` && shown[2] === 'WARNING' &&
    shown[3] === 'validationError' && shown[4].startsWith(reported.errorDescription),
    `${seen.length} logged, its row's errors: "${errorsCell}"; ${JSON.stringify(shown)}`);

  // Back to back, so they are read in one frame: an error, none, the same again, and
  // one that stays over two states; then a FATAL one of another vehicle.
  const e1 = { errorType: 'blockedPath', errorLevel: 'WARNING', errorDescription: 'an obstacle on elog-edge-7', errorReferences: [{ referenceKey: 'edgeId', referenceValue: 'elog-edge-7' }] };
  const e2 = { errorType: 'lowLocalization', errorLevel: 'WARNING', errorDescription: 'few features', errorReferences: [] };
  const e3 = { errorType: 'motorFault', errorLevel: 'FATAL', errorDescription: 'left drive', errorReferences: [] };
  for (const errors of [[e1], [], [e1, e2], [e2]]) ref.client.publish('uagv/v2/elog/e1/state', standing('elog', 'e1', { errors }));
  ref.client.publish('uagv/v2/elog/e2/state', standing('elog', 'e2', { errors: [e3] }));
  const mine = await until('the test\'s errors in the log', 3000, async () => {
    const l = (await log()).filter((e) => e.key.startsWith('v2/elog/'));
    return l.length >= 4 ? l : null;
  }).catch(async () => (await log()).filter((e) => e.key.startsWith('v2/elog/')));
  await sleep(300);
  const got = (await log()).filter((e) => e.key.startsWith('v2/elog/')).map((e) => `${e.key} ${e.type}`);
  check('each error is logged once per appearance, also one that came and went between two frames', JSON.stringify(got) ===
    JSON.stringify(['v2/elog/e1 blockedPath', 'v2/elog/e1 blockedPath', 'v2/elog/e1 lowLocalization', 'v2/elog/e2 motorFault']) &&
    mine[0].description === 'an obstacle on elog-edge-7 [edgeId=elog-edge-7]', got.join(', '));

  // A text no other vehicle's error can hold (the fleet's errors come and go meanwhile).
  await page.type('#error-filter', 'elog-edge-7');
  await sleep(ERROR_RENDER_WAIT);
  const byText = await page.$$eval('#error-rows tr', (trs) => trs.map((tr) => tr.cells[3].textContent));
  await page.$eval('#error-filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  await page.select('#error-level', 'FATAL');
  await sleep(ERROR_RENDER_WAIT);
  const byLevel = await page.$$eval('#error-rows tr', (trs) => trs.map((tr) => tr.cells[2].textContent));
  await page.select('#error-level', 'all');
  check('the error log filters by text and by level', byText.length === 2 && byText.every((t) => t === 'blockedPath') &&
    byLevel.length >= 1 && byLevel.every((l) => l === 'FATAL'), `"elog-edge-7": ${byText.join(',')}; FATAL: ${byLevel.join(',')}`);

  // Past the bound: 1,100 errors in one state, one with a 5,000 character description.
  const bound = await page.evaluate(() => window.fleetView.errorLogBound);
  const many = Array.from({ length: bound.entries + 100 }, (_, i) => ({ errorType: `flood${i}`, errorLevel: 'WARNING',
    errorDescription: i === bound.entries + 99 ? 'x'.repeat(5000) : `number ${i}`, errorReferences: [] }));
  ref.client.publish('uagv/v2/elog/flood/state', standing('elog', 'flood', { errors: many }));
  const full = await until('the flood in the log', 3000, async () => {
    const l = await log();
    return l.length && l[l.length - 1].type === `flood${bound.entries + 99}` ? l : null;
  }).catch(() => log());
  await sleep(ERROR_RENDER_WAIT);
  const summary = await page.$eval('#error-log summary', (s) => s.textContent);
  const rows = await page.$$eval('#error-rows tr', (trs) => trs.length);
  const last = full[full.length - 1];
  check(`the error log keeps the newest ${bound.entries} and says so, each text cut at ${bound.text} characters`,
    full.length === bound.entries && rows === bound.entries && last.description.length <= bound.text + 1 &&
    full[0].type === `flood${100}` && /newest 1000 kept/.test(summary),
    `${full.length} kept, ${rows} rows, last description ${last.description.length} characters; "${summary.trim()}"`);
  await page.$eval('#error-log', (d) => { d.open = false; });
}
const ERROR_RENDER_WAIT = 400; // the log's rows are redrawn at most every 250 ms

// Low battery: a colour at or below the threshold, a filter, a threshold the page keeps.
async function lowBatteryChecks({ page, ref, check }) {
  const charges = { b1: 15, b2: 0.99, b3: 60 };
  for (const [s, c] of Object.entries(charges)) {
    ref.client.publish(`uagv/v2/batt/${s}/state`, standing('batt', s, { batteryState: { batteryCharge: c, charging: false },
      agvPosition: { x: -6, y: 0, theta: 0, mapId: 'floor', positionInitialized: true } }));
  }
  const cells = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#vehicles tr[data-key^="v2/batt/"]')]
    .map((tr) => {
      const td = tr.querySelector('td[data-col="battery"]');
      return [tr.dataset.key.slice('v2/batt/'.length), { text: td.textContent, low: td.classList.contains('low'), bg: getComputedStyle(td).backgroundColor }];
    })));
  const at20 = await until('the battery rows', 3000, async () => {
    const c = await cells();
    return Object.keys(c).length === 3 ? c : null;
  }).catch(() => ({}));
  const markers = await mapMarkers(page);
  const rims = ['b1', 'b2', 'b3'].map((s) => markers[`v2/batt/${s}`] && /\blow\b/.test(markers[`v2/batt/${s}`].cls));
  const bgs = new Set(Object.values(at20).map((c) => c.bg));
  await page.select('#filter-state', 'lowBattery');
  await sleep(100);
  const filtered = (await tableRows(page)).filter((r) => !r.hidden).map((r) => r.key);
  await page.select('#filter-state', 'all');
  check('a charge at or below 20 % is coloured in the table and rimmed red on the map, 0.99 reads 0.9 %, the filter shows only those', at20.b1 && at20.b1.low &&
    at20.b2.low && !at20.b3.low && at20.b2.text === '0.9 %' && bgs.size === 2 && JSON.stringify(filtered) === JSON.stringify(['v2/batt/b1', 'v2/batt/b2']) &&
    rims.join() === 'true,true,false', `${JSON.stringify(at20)}; filter: ${filtered.join(',')}; red rims on the map ${rims.join(',')}`);
  await page.$eval('#low-battery', (e) => { e.value = '65'; e.dispatchEvent(new Event('input')); });
  await sleep(100);
  const at65 = await cells();
  const rim65 = /\blow\b/.test(((await mapMarkers(page))['v2/batt/b3'] || {}).cls || '');
  await page.reload({ waitUntil: 'load' });
  const kept = await page.$eval('#low-battery', (e) => e.value);
  await page.click('#connect');
  await until('rows again', 5000, async () => (await tableRows(page)).length > 5);
  await page.$eval('#low-battery', (e) => { e.value = '20'; e.dispatchEvent(new Event('input')); });
  check('the site sets the threshold (table and map follow it); the page keeps it over a reload', at65.b3 && at65.b3.low && rim65 && kept === '65',
    `at 65 %: b3 ${at65.b3 && at65.b3.low ? 'low' : 'not low'}; after reload ${kept}`);
}

// Three vehicles on one spot, the first selected: it is drawn itself with a "+2"
// badge beside it, never inside a cluster, also zoomed out; nothing overlaps.
async function selectedClusterChecks({ page, ref, check }) {
  for (const s of ['p1', 'p2', 'p3']) {
    ref.client.publish(`uagv/v2/pair/${s}/state`, standing('pair', s, { agvPosition: { x: 4, y: 4, theta: 0, mapId: 'floor', positionInitialized: true } }));
  }
  await until('the three vehicles on one spot', 3000, async () => {
    const m = await mapMarkers(page);
    return m['v2/pair/p1'] && m['v2/pair/p2'] && m['v2/pair/p3'];
  });
  await page.evaluate(() => window.fleetView.select('v2/pair/p1'));
  await page.click('#fit');
  const results = [];
  for (const zoom of ['fitted', 'zoomed out']) {
    if (zoom === 'zoomed out') {
      await page.$eval('#map', (e) => e.focus());
      for (let i = 0; i < 10; ++i) await page.keyboard.press('-');
    }
    await sleep(150);
    const l = await mapLayout(page);
    const sel = l.circles.find((c) => c.key === 'v2/pair/p1');
    const covering = l.circles.filter((c) => c.kind === 'cluster' && sel && Math.hypot(c.x - sel.x, c.y - sel.y) < c.r + sel.r - 0.5);
    const badge = l.circles.find((c) => c.badge);
    const problems = layoutProblems(l);
    results.push({ zoom, ok: !!sel && covering.length === 0 && badge && badge.count >= 2 && problems.length === 0,
      detail: `${zoom}: selected ${sel ? 'drawn' : 'not drawn'}, ${covering.length} clusters over it, badge ${badge ? badge.text : 'none'}; ${problems.join('; ')}` });
  }
  check('the selected vehicle on a spot with two others is drawn itself with "+2" beside it, never inside a cluster',
    results.every((r) => r.ok), results.map((r) => r.detail).join(' | '));
  await page.evaluate(() => window.fleetView.select(null));
  await page.click('#fit');
}

// Fit to filter: a search that narrows the rows brings what it shows to the map's
// middle at a closer scale; clearing it shows the whole fleet again.
async function fitToFilterChecks({ page, check, serial }) {
  await page.click('#fit');
  await sleep(150);
  const all = (await mapLayout(page)).view;
  await page.type('#filter', serial);
  await sleep(200);
  const narrowed = await mapLayout(page);
  const m = (await mapMarkers(page))[`v2/sim/${serial}`];
  const box = await page.$eval('#map', (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.width, r.height]; });
  const off = m ? [Math.abs(m.screen[0] - box[0]) / box[2], Math.abs(m.screen[1] - box[1]) / box[3]] : [1, 1];
  await page.$eval('#filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });
  await sleep(200);
  const cleared = await mapLayout(page);
  const markers = await page.$$eval('#markers g.vehicle', (g) => g.length);
  check('a filter fits the map to the vehicles it shows, clearing it to the whole fleet', narrowed.view.s > all.s * 2 &&
    off[0] < 0.45 && off[1] < 0.45 && cleared.positioned === markers && cleared.view.s < narrowed.view.s / 2,
    `${all.s.toFixed(1)} -> ${narrowed.view.s.toFixed(1)} -> ${cleared.view.s.toFixed(1)} px/m; found vehicle ${off.map((x) => (x * 100).toFixed(0))} % off the middle`);
}

// The map's share of the width: wider by default on a wide screen, set by dragging
// the splitter, kept over a reload, back to the default by a double-click.
async function mapWidthChecks({ page, check, shots }) {
  const width = () => page.evaluate(() => ({ map: document.getElementById('side').getBoundingClientRect().width,
    table: document.getElementById('fleet').getBoundingClientRect().width,
    tableUsed: document.getElementById('vehicles').getBoundingClientRect().width, window: window.innerWidth }));
  await page.setViewport({ width: 1920, height: 1080 });
  await sleep(300);
  const wide = await width();
  if (shots) await page.screenshot({ path: path.join(shots, 'fleet-view-1920.png') });
  await page.setViewport({ width: 1280, height: 800 });
  await sleep(300);
  const narrow = await width();
  const bar = await page.$eval('#splitter', (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
  await page.mouse.move(bar[0], bar[1]);
  await page.mouse.down();
  await page.mouse.move(bar[0] - 100, bar[1], { steps: 3 });
  await page.mouse.move(bar[0] - 200, bar[1], { steps: 3 });
  await page.mouse.up();
  await sleep(200);
  const dragged = await width();
  await page.reload({ waitUntil: 'load' });
  await sleep(200);
  const kept = await width();
  await page.mouse.click(bar[0] - 200, bar[1], { clickCount: 2 });
  await sleep(200);
  const reset = await width();
  check('the map takes 35-50 % of 1,920 px (the table its preferred width), 26 % of 1,280 px; the splitter sets it, kept over a reload, reset by a double-click',
    wide.map >= 0.35 * wide.window && wide.map <= 0.5 * wide.window && Math.abs(narrow.map - 0.26 * (narrow.window - 30)) < 4 &&
    Math.abs(dragged.map - narrow.map - 200) < 3 && Math.abs(kept.map - dragged.map) < 1 && Math.abs(reset.map - narrow.map) < 1,
    `1,920: map ${wide.map.toFixed(0)} px, table ${wide.table.toFixed(0)} px; 1,280: ${narrow.map.toFixed(0)} -> dragged ${dragged.map.toFixed(0)}, after reload ${kept.map.toFixed(0)}, reset ${reset.map.toFixed(0)}`);
  await page.click('#connect');
  await until('rows again', 5000, async () => (await tableRows(page)).length > 5);
}

// At 1,280 px a cut serial or order is read whole in place: hovering it shows all of
// it over its neighbours, on top and inside the table.
async function cutInPlaceChecks({ page, ref, check }) {
  const serial = 'a-serial-number-much-longer-than-its-column-42';
  ref.client.publish(`uagv/v2/cut/${serial}/state`, standing('cut', serial, { orderId: 'an-order-id-longer-than-its-column-0001', orderUpdateId: 12345 }));
  const key = `v2/cut/${serial}`;
  await until('the long row', 3000, () => row(page, key));
  const out = [];
  for (const col of ['serial', 'order']) {
    const sel = `#vehicles tr[data-key="${key}"] td[data-col="${col}"]`;
    const before = await page.$eval(sel, (td) => ({ cut: td.firstChild.scrollWidth > td.firstChild.clientWidth, text: td.textContent }));
    await page.mouse.move(2, 2);
    await page.hover(sel);
    await sleep(50);
    const r = await page.$eval(sel, (td) => {
      const span = td.firstChild;
      const b = span.getBoundingClientRect();
      const wrap = document.getElementById('table-wrap').getBoundingClientRect();
      // What is drawn on top at the text's end (the pointer passes through the span).
      span.style.pointerEvents = 'auto';
      const top = document.elementFromPoint(b.right - 3, b.top + b.height / 2);
      span.style.pointerEvents = '';
      return { whole: span.scrollWidth <= span.clientWidth + 1, inside: b.left >= wrap.left && b.right <= wrap.right, onTop: top === span || span.contains(top),
        width: b.width };
    });
    out.push({ col, ...before, ...r });
  }
  await page.mouse.move(2, 2);
  check('at 1,280 px a cut serial or order shows whole in place on hover, on top and inside the table', out.every((o) => o.cut && o.whole &&
    o.inside && o.onTop), JSON.stringify(out));
}

// Logs rotated by size: many writes to two logs keep each file and their sum under
// the bound, the newest lines in the current file, one older file each.
function logFilesCheck({ check }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-view-logfiles-test-'));
  try {
    const logs = new LogFiles(dir, 32768, 2);
    for (let i = 0; i < 400; ++i) {
      logs.write('a.log', `line ${i} ${'a'.repeat(90)}\n`);
      if (i % 4 === 0) logs.write('b.log', `line ${i} ${'b'.repeat(300)}\n`);
    }
    logs.write('b.log', Buffer.alloc(20000, 'z')); // one chunk larger than a file: its newest part
    logs.close();
    const files = fs.readdirSync(dir).sort();
    const sizes = files.map((f) => fs.statSync(path.join(dir, f)).size);
    const total = sizes.reduce((a, b) => a + b, 0);
    const a = fs.readFileSync(path.join(dir, 'a.log'), 'utf8');
    check('logs rotate by size: each file and all together under the bound, the newest lines kept', JSON.stringify(files) ===
      JSON.stringify(['a.log', 'a.log.1', 'b.log', 'b.log.1']) && sizes.every((n) => n <= logs.fileBytes) && total <= 32768 &&
      a.endsWith(`line 399 ${'a'.repeat(90)}\n`) && fs.readFileSync(path.join(dir, 'b.log'), 'utf8') === 'z'.repeat(logs.fileBytes),
      `${files.map((f, i) => `${f} ${sizes[i]}`).join(', ')}; ${total} of 32768 bytes`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { persistenceChecks, errorLogChecks, lowBatteryChecks, selectedClusterChecks, fitToFilterChecks, mapWidthChecks,
  cutInPlaceChecks, logFilesCheck };
