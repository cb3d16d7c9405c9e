// Fleet view: every vehicle seen on INTERFACE/v2/+/+/{connection,state,visualization}
// or INTERFACE/v3/... in a table and on a map (fleet-map.js), with instant-action
// buttons; columns in fleet-columns.js, settings in fleet-settings.js, the reading of a
// record in fleet-model.js, what differs between versions in fleet-versions.js (each
// vehicle is spoken to in its own). Runs in the browser as a classic script beside the
// mqtt UMD bundle (global `mqtt`). Not thread-safe: everything runs on the page's main
// thread.
//
// Messages are only stored when they arrive (the latest raw payload per vehicle and
// topic); one animation frame parses and applies everything that came since the last
// frame, and touches only the rows and markers that changed. Payload text reaches the
// page through textContent and attribute values only, never as markup.
(function () {
  'use strict';

  // Row order: the pause pair, the state request, and cancel apart at the end.
  const INSTANT_ACTIONS = [
    { type: 'startPause', label: '‖', blocking: 'HARD', group: 'pause' },
    { type: 'stopPause', label: '▶', blocking: 'HARD', group: 'pause' },
    { type: 'stateRequest', label: '↻', blocking: 'NONE', group: 'info' },
    { type: 'cancelOrder', label: '✕', blocking: 'HARD', group: 'end', endsOrder: true },
  ];
  const STALE_MS = 60000;
  // Past this many vehicles the map is redrawn at most every MAP_INTERVAL_MS and only
  // the selected vehicle's routes are drawn (unless told otherwise): software-painted
  // SVG with thousands of moving shapes is what limits the frame rate.
  const LARGE_FLEET = 200;
  const MAP_INTERVAL_MS = 100;
  // State requests sent by the page itself (on connect, and when a vehicle comes
  // ONLINE): a token bucket of REQUEST_BURST refilled at REQUEST_RATE per second.
  const REQUEST_RATE = 4000;
  const REQUEST_BURST = 100;
  const REQUEST_TICK_MS = 25;
  // The error log keeps the newest ERROR_LOG_MAX errors, each text cut to
  // ERROR_TEXT_MAX characters: its memory stays bounded however long the page runs.
  const ERROR_LOG_MAX = 1000;
  const ERROR_TEXT_MAX = 2000;
  const ERROR_LOG_RENDER_MS = 250;
  const SKIPPED_MAX = 100; // changes of a vehicle's errors kept between two frames
  // The page's own view settings in localStorage: the low-battery threshold and the
  // map's share of the width.
  const VIEW_KEY = 'fleet-view.view';
  const MAP_MIN = 300; // px
  const TABLE_MIN = 360; // px
  const SPLITTER = 10; // px

  const $ = (id) => document.getElementById(id);
  const decoder = new TextDecoder();

  // Measurements read by the browser test and the measurement script.
  const stats = { messages: 0, badMessages: 0, frames: 0, applied: 0, flushMs: [], maxFlushSamples: 20000,
    stateRequestTimes: [], connects: 0 };

  let client = null;
  let iface = 'uagv';
  let connectedTo = '';
  const vehicles = new Map(); // "manufacturer/serial" -> vehicle record
  let pending = new Map(); // same key -> latest raw payloads since the last frame
  let frameRequested = false;
  let sortKey = 'serial';
  let sortDir = 1;
  let order = []; // vehicles in row order
  let filterText = '';
  let filterState = 'all';
  let selectedKey = null;
  const sentActions = new Map(); // actionId -> { key, type, sentAt, status }
  const outstanding = new Map(); // vehicle key -> actions sent without a final status yet
  const FINAL = new Set(['FINISHED', 'FAILED']);
  let routesMode = 'auto';
  let routeColourMode = 'vehicle';
  let map = null;
  const { randomHex, uuid, finite, str, formatAge, errorText, errorsOf, vehicleColour, statusOf, sortValue, routePoints } =
    window.FleetModel;
  const versions = window.FleetVersions;
  const MAJOR_LEVELS = Object.keys(versions.MAJORS); // the topic levels subscribed to
  // What the page writes into its instant actions' description.
  const ACTION_DESCRIPTION = 'fleet view';
  const viewSettings = loadView();
  let lowBattery = finite(viewSettings.lowBattery) ? Math.min(100, Math.max(0, viewSettings.lowBattery)) : 20;

  function loadView() {
    try {
      const v = JSON.parse(localStorage.getItem(VIEW_KEY) || '{}');
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  function saveView() {
    localStorage.setItem(VIEW_KEY, JSON.stringify(viewSettings));
  }

  // A charge at or below the threshold is low.
  function lowCharge(v) {
    return !!(v.reading && v.reading.charge !== null && v.reading.charge <= lowBattery);
  }

  // As the vehicle reports it, never rounded up: 0.99 reads 0.9, not 1.
  function formatCharge(c) {
    return Number.isInteger(c) ? String(c) : (Math.floor(c * 10) / 10).toFixed(1);
  }

  // ---- vehicle records ---------------------------------------------------------

  // key: "MAJOR/MANUFACTURER/SERIAL", its topic's levels (one vehicle heard on v2 and
  // on v3 is two rows: each is spoken to on its own topics).
  function createVehicle(key, manufacturer, serial, major) {
    const v = {
      key, manufacturer, serial, major,
      version: versions.spoken(major, ''), // the version the page speaks to it
      versionFrom: '', // 'connection' or 'state': whose header gave the version
      connection: '',
      state: null,
      reading: null, // the state under one set of names (FleetVersions.readState)
      stateAt: 0,
      position: null, // { x, y, theta } from state or visualization, the newer one
      positionAt: 0,
      headerId: -1, // instantActions headerId, per topic, from this page
      lastActionId: null,
      boundRow: null, // the pooled table row showing it, while in the window
      shown: true, // matches the filter (map elements hidden otherwise)
      colour: vehicleColour(key),
      marker: null, base: null, horizon: null,
      errorSigs: new Set(), // the errors of its latest state read, to log each new one once
    };
    vehicles.set(key, v);
    order.push(v);
    viewDirty = true;
    return v;
  }

  // The connection message's header says which minor the vehicle speaks; a state's or
  // visualization's only while no connection message was read.
  function noteVersion(v, msg, from) {
    if (typeof msg.version !== 'string' || (from !== 'connection' && v.versionFrom === 'connection')) return;
    v.versionFrom = from;
    if (msg.version !== v.version.announced) v.version = versions.spoken(v.major, msg.version);
  }

  function applyState(v, msg, at) {
    noteVersion(v, msg, 'state');
    noteErrors(v, errorsOf(msg), at, msg.timestamp);
    v.state = msg;
    v.stateAt = at;
    v.reading = versions.readState(v.major, msg);
    const p = v.reading.position;
    if (p) {
      v.position = { x: p.x, y: p.y, theta: p.theta };
      v.positionAt = at;
    }
    noteActionStates(v.key, v.major, msg);
  }

  // Final statuses are kept even when a later state drops the action.
  function noteActionStates(key, major, msg) {
    for (const a of versions.instantActionStates(major, msg)) {
      const sent = a && sentActions.get(a.actionId);
      if (!sent || sent.key !== key || FINAL.has(sent.status)) continue;
      sent.status = str(a.actionStatus) || sent.status;
      if (FINAL.has(sent.status)) outstanding.set(key, (outstanding.get(key) || 1) - 1);
    }
  }

  // ---- error log -----------------------------------------------------------------

  // Every error a vehicle reported since the page opened, oldest first: an error is
  // logged when a state has it and the vehicle's state before did not.
  const errorLog = [];
  let errorLogDropped = 0;
  let errorLogDirty = false;
  let errorLogTimer = 0;
  let errorFilterText = '';
  let errorFilterLevel = 'all';
  const errorVehicles = new Set();
  const cut = (t) => (t.length > ERROR_TEXT_MAX ? `${t.slice(0, ERROR_TEXT_MAX)}…` : t);

  function errorSignature(e) {
    return JSON.stringify([str(e.errorType), str(e.errorLevel), str(e.errorDescription),
      Array.isArray(e.errorReferences) ? e.errorReferences.map((r) => [str(r && r.referenceKey), str(r && r.referenceValue)]) : []]);
  }

  function noteErrors(v, errors, at, stamp) {
    const now = new Set();
    for (const e of errors) {
      const sig = errorSignature(e);
      if (now.has(sig)) continue;
      now.add(sig);
      if (v.errorSigs.has(sig)) continue;
      const refs = Array.isArray(e.errorReferences)
        ? e.errorReferences.map((r) => `${str(r && r.referenceKey)}=${str(r && r.referenceValue)}`).join(', ') : '';
      errorLog.push({ at, stamp: cut(str(stamp)), key: v.key, vehicle: cut(`${v.manufacturer} / ${v.serial}`),
        level: cut(str(e.errorLevel)), severity: versions.severity(v.major, e.errorLevel), type: cut(str(e.errorType)),
        description: cut(`${str(e.errorDescription)}${refs ? ` [${refs}]` : ''}`) });
      errorVehicles.add(v.key);
      if (errorLog.length > ERROR_LOG_MAX) errorLogDropped += errorLog.splice(0, errorLog.length - ERROR_LOG_MAX).length;
      errorLogDirty = true;
    }
    v.errorSigs = now;
    if (errorLogDirty) scheduleErrorLog();
  }

  function errorMatches(e) {
    if (errorFilterLevel !== 'all' && e.level !== errorFilterLevel) return false;
    if (!errorFilterText) return true;
    return `${e.vehicle}\n${e.level}\n${e.type}\n${e.description}`.toLowerCase().includes(errorFilterText);
  }

  function scheduleErrorLog() {
    if (!errorLogTimer) errorLogTimer = setTimeout(renderErrorLog, ERROR_LOG_RENDER_MS);
  }

  function timeOfDay(ms) {
    const d = new Date(ms);
    const p = (n, w) => String(n).padStart(w || 2, '0');
    return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
  }

  // The summary always; the rows (newest first) only while the log is open.
  function renderErrorLog() {
    errorLogTimer = 0;
    const total = errorLog.length + errorLogDropped;
    $('error-log-count').textContent = total
      ? `: ${total} error${total === 1 ? '' : 's'} from ${errorVehicles.size} vehicle${errorVehicles.size === 1 ? '' : 's'} since the page opened${
        errorLogDropped ? ` (the newest ${ERROR_LOG_MAX} kept)` : ''}`
      : ': none since the page opened';
    if (!$('error-log').open) return;
    errorLogDirty = false;
    const rows = [];
    for (let i = errorLog.length - 1; i >= 0; --i) {
      const e = errorLog[i];
      if (!errorMatches(e)) continue;
      const tr = document.createElement('tr');
      tr.dataset.key = e.key;
      tr.className = `err-${e.severity === 'fatal' ? 'FATAL' : 'WARNING'}`;
      for (const [text, title] of [[timeOfDay(e.at), `received ${new Date(e.at).toISOString()}; state timestamp ${e.stamp}`],
        [e.vehicle], [e.level], [e.type], [e.description]]) {
        const td = document.createElement('td');
        td.textContent = text;
        td.title = title || text;
        tr.appendChild(td);
      }
      rows.push(tr);
    }
    $('error-rows').replaceChildren(...rows);
    $('error-log-shown').textContent = errorFilterText || errorFilterLevel !== 'all' ? `${rows.length} of ${errorLog.length} shown` : '';
  }

  // A state about to be replaced unread: its errors still count. Read only when it
  // has any (a byte search), or as none, which ends the ones before.
  const ERROR_TYPE = new TextEncoder().encode('"errorType"');
  function hasBytes(bytes, pattern) {
    for (let i = bytes.indexOf(pattern[0]); i >= 0 && i + pattern.length <= bytes.length; i = bytes.indexOf(pattern[0], i + 1)) {
      let k = 1;
      while (k < pattern.length && bytes[i + k] === pattern[k]) ++k;
      if (k === pattern.length) return true;
    }
    return false;
  }
  function skippedState(p) {
    let errors = [];
    let stamp = '';
    if (hasBytes(p.state, ERROR_TYPE)) {
      try {
        const msg = JSON.parse(decoder.decode(p.state));
        if (msg && typeof msg === 'object') { errors = errorsOf(msg); stamp = msg.timestamp; }
      } catch (e) { /* counted as bad when read */ }
    }
    // Only changes of the set of errors matter: a hidden tab (no frames) keeps one
    // entry per change, at most SKIPPED_MAX of them per vehicle.
    const sig = errors.map(errorSignature).sort().join('\n');
    const list = p.skipped || (p.skipped = []);
    if (list.length && list[list.length - 1].sig === sig) return;
    list.push({ errors, at: p.stateAt, stamp, sig });
    if (list.length > SKIPPED_MAX) list.splice(0, list.length - SKIPPED_MAX);
  }

  function applyVisualization(v, msg, at) {
    noteVersion(v, msg, 'visualization');
    const p = versions.position(v.major, msg);
    if (p && at >= v.positionAt) {
      v.position = { x: p.x, y: p.y, theta: p.theta };
      v.positionAt = at;
    }
  }

  const collator = new Intl.Collator(undefined, { numeric: true });
  // Each vehicle's sort value is computed once per sort (rebuildView), not per comparison.
  function compare(a, b) {
    const x = a.rank;
    const y = b.rank;
    let c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
    if (c === 0 && sortKey !== 'serial') c = collator.compare(a.key, b.key);
    return c * sortDir;
  }

  function matches(v) {
    const s = v.state || {};
    switch (filterState) {
      case 'online': if (v.connection !== 'ONLINE') return false; break;
      case 'offline': if (v.connection === 'ONLINE') return false; break;
      case 'errors': if (!errorsOf(s).length) return false; break;
      case 'paused': if (!s.paused) return false; break;
      case 'driving': if (!s.driving) return false; break;
      case 'estop': if (!(v.reading && v.reading.eStop && v.reading.eStop !== 'NONE')) return false; break;
      case 'lowBattery': if (!lowCharge(v)) return false; break;
      default: break;
    }
    if (!filterText) return true;
    const hay = [v.manufacturer, v.serial, v.connection, v.version.announced || v.version.major, str(s.orderId), str(s.lastNodeId), str(s.operatingMode),
      ...errorsOf(s).map(errorText)].join('\n').toLowerCase();
    return hay.includes(filterText);
  }

  // ---- table -------------------------------------------------------------------

  // The table is windowed: only the rows in view (and a few beyond) exist, a pool of
  // <tr> elements bound to whichever vehicles are there, so the cost of a frame does
  // not grow with the fleet. `view` is the sorted, filtered list the window shows.
  const ROW_HEIGHT = 22;
  const OVERSCAN = 8;
  let view = [];
  let viewDirty = true;
  const pool = []; // { tr, cells, v }

  function buildRow() {
    const tr = document.createElement('tr');
    const cells = {};
    for (const c of window.FleetColumns.COLUMNS) {
      const td = document.createElement('td');
      td.dataset.col = c.key;
      // The text in a span of its own: hovering a cut cell shows it whole in place.
      const span = document.createElement('span');
      td.appendChild(span);
      cells[c.key] = { td, span, text: null, cls: null, title: null };
      tr.appendChild(td);
    }
    const td = document.createElement('td');
    td.className = 'actions';
    td.dataset.col = 'actions';
    const inline = document.createElement('span');
    inline.className = 'inline-actions';
    let group = null;
    for (const a of INSTANT_ACTIONS) {
      if (!group || group.dataset.group !== a.group) {
        group = document.createElement('span');
        group.className = `group group-${a.group}`;
        group.dataset.group = a.group;
        inline.appendChild(group);
      }
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = a.label;
      b.title = a.endsOrder ? `${a.type} (asks first)` : a.type;
      b.dataset.action = a.type;
      if (a.endsOrder) b.className = 'danger';
      group.appendChild(b);
    }
    const menu = document.createElement('button');
    menu.type = 'button';
    menu.className = 'menu-button';
    menu.textContent = '⋯';
    menu.title = 'instant actions';
    menu.dataset.menu = '1';
    const status = document.createElement('span');
    status.className = 'action-status';
    td.append(inline, menu, status);
    cells.actionStatus = { td: status, span: status, text: null, cls: null, title: null };
    tr.appendChild(td);
    return { tr, cells, v: null };
  }

  const BASE_CLASS = { battery: 'num ', errors: 'errors ', actionStatus: 'action-status ' };

  // Writes only what changed, so a frame with few changes costs little layout. Text
  // cut by a narrow column is shown whole on hover (the title).
  function setCell(row, col, text, cls, title) {
    const c = row.cells[col];
    if (c.text !== text) { c.span.textContent = text; c.text = text; }
    const k = cls || '';
    if (c.cls !== k) { c.td.className = (BASE_CLASS[col] || '') + k; c.cls = k; }
    const t = title === undefined ? text : title;
    if (c.title !== t) { c.td.title = t; c.title = t; }
  }

  function renderRow(row, now) {
    const v = row.v;
    const s = v.state || {};
    if (row.tr.dataset.key !== v.key) row.tr.dataset.key = v.key;
    row.tr.classList.toggle('selected', v.key === selectedKey);
    row.tr.classList.toggle('nostate', !v.state);
    setCell(row, 'manufacturer', v.manufacturer);
    setCell(row, 'serial', v.serial);
    setCell(row, 'connection', v.connection || '?', `conn-${v.connection || 'none'}`);
    const ver = v.version;
    setCell(row, 'version', ver.announced || ver.major, ver.mismatch ? 'mismatch' : '',
      `${ver.announced ? `header version ${ver.announced} (from its ${v.versionFrom} message)` : 'no header seen yet'}; ` +
      `heard on ${iface}/${v.major}/…, spoken to in ${ver.header}${ver.mismatch ? ` (its header names another major than its topics: the topics' ${v.major} is spoken)` : ''}`);
    setCell(row, 'order', s.orderId ? `${str(s.orderId)} / ${str(s.orderUpdateId)}` : '');
    setCell(row, 'lastNode', str(s.lastNodeId));
    setCell(row, 'driving', v.state ? (s.driving ? 'yes' : 'no') : '', s.driving ? 'yes' : '');
    setCell(row, 'paused', v.state ? (s.paused ? 'yes' : 'no') : '', s.paused ? 'yes' : '');
    const r = v.reading;
    const estop = r ? r.eStop : '';
    setCell(row, 'eStop', estop, estop && estop !== 'NONE' ? 'estop' : '', r ? `${r.eStopName} ${estop}` : '');
    if (r && r.charge !== null) {
      const low = lowCharge(v);
      setCell(row, 'battery', `${formatCharge(r.charge)} %${r.charging ? ' ⚡' : ''}`, low ? 'low' : '',
        `${r.chargeName} ${r.charge} %${r.charging ? ', charging' : ''}${low ? `: low (at or below ${lowBattery} %)` : ''}`);
    } else {
      setCell(row, 'battery', '');
    }
    setCell(row, 'mode', str(s.operatingMode));
    const errors = errorsOf(s);
    if (errors.length) {
      const worst = errors.some((e) => versions.severity(v.major, e.errorLevel) === 'fatal') ? 'FATAL' : 'WARNING';
      const first = `${str(errors[0].errorLevel)} ${str(errors[0].errorType)}`;
      setCell(row, 'errors', errors.length > 1 ? `${first} +${errors.length - 1}` : first, `err-${worst}`,
        errors.map(errorText).join('\n'));
    } else {
      setCell(row, 'errors', '', '', '');
    }
    renderAge(row, now);
    renderActionStatus(row);
  }

  function renderAge(row, now) {
    const v = row.v;
    if (!v.stateAt) { setCell(row, 'age', '', '', v.connection === 'ONLINE' ? 'no state yet: asked for one' : ''); return; }
    const age = now - v.stateAt;
    setCell(row, 'age', formatAge(age), age > STALE_MS ? 'stale' : '', v.state ? `state timestamp ${str(v.state.timestamp)}` : '');
  }

  function renderActionStatus(row) {
    const v = row.v;
    const a = v.lastActionId && sentActions.get(v.lastActionId);
    setCell(row, 'actionStatus', a ? `${a.type}: ${a.status}` : '', '', a ? `${a.type}: ${a.status}, actionId ${v.lastActionId}` : '');
  }

  function rebuildView() {
    for (const v of order) v.rank = sortValue(v, sortKey);
    order.sort(compare);
    view = [];
    for (const v of order) {
      const m = matches(v);
      if (m) view.push(v);
      if (m !== v.shown) { v.shown = m; map.showMarker(v); map.invalidate(); }
    }
    viewDirty = false;
  }

  // The table's scroll position and height, read before a frame changes anything (a
  // read after a change would force a layout of the whole page, the map included).
  let scrollTop = 0;
  let viewHeight = 600;
  function measureWindow() {
    const wrap = $('table-wrap');
    scrollTop = wrap.scrollTop;
    viewHeight = wrap.clientHeight;
  }

  // Binds the pool to the rows in view; rows already bound to the same vehicle are only
  // re-rendered when `all` is set or their vehicle is in `dirty`.
  function renderWindow(now, all, dirty) {
    const tbody = $('vehicles').tBodies[0];
    const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.max(0, Math.min(view.length - first, Math.ceil(viewHeight / ROW_HEIGHT) + 2 * OVERSCAN));
    while (pool.length < count) {
      const row = buildRow();
      pool.push(row);
      tbody.insertBefore(row.tr, $('spacer-bottom'));
    }
    for (let i = 0; i < pool.length; ++i) {
      const row = pool[i];
      const v = i < count ? view[first + i] : null;
      row.tr.hidden = !v;
      if (!v) { if (row.v) { row.v.boundRow = null; row.v = null; delete row.tr.dataset.key; } continue; }
      if (row.v !== v) {
        if (row.v && row.v.boundRow === row) row.v.boundRow = null;
        row.v = v;
        v.boundRow = row;
        renderRow(row, now);
      } else if (all || (dirty && dirty.has(v))) {
        renderRow(row, now);
      }
    }
    $('spacer-top').style.height = `${first * ROW_HEIGHT}px`;
    $('spacer-bottom').style.height = `${Math.max(0, view.length - first - count) * ROW_HEIGHT}px`;
  }

  function renderCounts() {
    let online = 0;
    let filled = 0;
    let low = 0;
    for (const v of vehicles.values()) {
      if (v.connection === 'ONLINE') ++online;
      if (v.state) ++filled;
      if (lowCharge(v)) ++low;
    }
    $('counts').textContent = `${vehicles.size} vehicles, ${online} online, ${view.length} shown${
      low ? `, ${low} low battery` : ''}${filled < vehicles.size ? `, ${vehicles.size - filled} without a state yet` : ''}`;
    renderWelcome();
  }

  // What the page does and how to start, until there is something to show.
  function renderWelcome() {
    const empty = vehicles.size === 0;
    $('welcome').hidden = !empty;
    const connected = !!(client && client.connected);
    $('welcome-waiting').hidden = !connected;
    if (connected) $('welcome-topic').textContent = MAJOR_LEVELS.map((m) => `${iface}/${m}/+/+/connection`).join(' and ');
  }

  // ---- map glue ----------------------------------------------------------------

  function routesFor(v) {
    if (v.key === selectedKey) return true;
    if (routesMode === 'auto') return vehicles.size <= LARGE_FLEET;
    return routesMode === 'all';
  }

  const STATE_COLOUR = { driving: '#2e9d4f', idle: '#3a78c9', paused: '#d8a400', warning: '#e07b00', fatal: '#c62828',
    offline: '#8a8a8a' };
  function routeColour(v) {
    return routeColourMode === 'state' ? STATE_COLOUR[statusOf(v)] : v.colour;
  }

  function redrawAllRoutes() {
    const many = (routesMode === 'all' || (routesMode === 'auto' && vehicles.size <= LARGE_FLEET)) && vehicles.size > 100;
    $('routes').classList.toggle('plain', many); // node dots on the selected route only
    for (const v of vehicles.values()) map.update(v);
    map.render();
  }

  // ---- state requests ----------------------------------------------------------

  // Vehicles whose state the page asks for: queued on connect and when a vehicle comes
  // ONLINE, sent at a bounded rate, dropped when a state arrives before it is their turn.
  const requestQueue = new Map(); // key -> time queued
  let requestTimer = 0;
  let tokens = REQUEST_BURST;
  let tokensAt = 0;

  function queueStateRequest(v) {
    if (!client || !client.connected || requestQueue.has(v.key)) return;
    requestQueue.set(v.key, Date.now());
    if (!requestTimer) {
      tokensAt = performance.now();
      requestTimer = setInterval(drainStateRequests, REQUEST_TICK_MS);
      drainStateRequests();
    }
  }

  function drainStateRequests() {
    const now = performance.now();
    tokens = Math.min(REQUEST_BURST, tokens + ((now - tokensAt) * REQUEST_RATE) / 1000);
    tokensAt = now;
    for (const [key, at] of requestQueue) {
      if (tokens < 1) break;
      requestQueue.delete(key);
      const v = vehicles.get(key);
      const p = pending.get(key);
      if (!v || v.connection !== 'ONLINE' || v.stateAt > at || (p && p.state)) continue;
      if (publishAction(v, 'stateRequest', false)) {
        tokens -= 1;
        if (stats.stateRequestTimes.length < stats.maxFlushSamples) stats.stateRequestTimes.push(now);
      }
    }
    if (!requestQueue.size || !client) {
      clearInterval(requestTimer);
      requestTimer = 0;
    }
  }

  // ---- frame -------------------------------------------------------------------

  const mapDirty = new Set();
  let lastMapAt = -Infinity;
  let mapTimer = 0;
  let windowDirty = false;
  function scheduleWindow() {
    windowDirty = true;
    schedule();
  }

  function schedule() {
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(flush);
    }
  }

  function flush() {
    frameRequested = false;
    const t0 = performance.now();
    const now = Date.now();
    measureWindow();
    const batch = pending;
    pending = new Map();
    const dirty = new Set();
    const filtering = filterState !== 'all' || filterText !== '';
    const before = vehicles.size;
    for (const [key, p] of batch) {
      let v = vehicles.get(key);
      if (!v) v = createVehicle(key, p.manufacturer, p.serial, p.major);
      const rank = sortValue(v, sortKey);
      for (const kind of ['connection', 'state', 'visualization']) {
        const raw = p[kind];
        if (!raw) continue;
        let msg;
        try {
          msg = JSON.parse(decoder.decode(raw));
        } catch (e) {
          ++stats.badMessages;
          continue;
        }
        if (!msg || typeof msg !== 'object' || Array.isArray(msg)) { ++stats.badMessages; continue; }
        ++stats.applied;
        if (kind === 'state' && p.skipped) for (const k of p.skipped) noteErrors(v, k.errors, k.at, k.stamp);
        if (kind === 'connection') {
          noteVersion(v, msg, 'connection');
          const c = str(msg.connectionState);
          const was = v.connection;
          if (c) v.connection = c;
          if (c === 'ONLINE' && was !== 'ONLINE' && !p.state) queueStateRequest(v);
        } else if (kind === 'state') {
          applyState(v, msg, p.stateAt);
        } else {
          applyVisualization(v, msg, p.visualizationAt);
        }
      }
      if (filtering || sortValue(v, sortKey) !== rank) viewDirty = true;
      dirty.add(v);
      mapDirty.add(v);
      if (v.key === selectedKey) renderDetail();
    }
    // Crossing the large-fleet size changes whose routes are drawn by default.
    if (routesMode === 'auto' && (before <= LARGE_FLEET) !== (vehicles.size <= LARGE_FLEET)) {
      for (const v of vehicles.values()) mapDirty.add(v);
    }
    const t = performance.now();
    const interval = vehicles.size > LARGE_FLEET ? MAP_INTERVAL_MS : 0;
    if (mapDirty.size && t - lastMapAt >= interval) {
      for (const v of mapDirty) map.update(v);
      mapDirty.clear();
      lastMapAt = t;
      map.render();
    } else if (mapDirty.size && !mapTimer) {
      mapTimer = setTimeout(() => { mapTimer = 0; schedule(); }, interval - (t - lastMapAt));
    }
    const rebuilt = viewDirty;
    if (viewDirty) rebuildView();
    if (dirty.size || rebuilt || windowDirty) renderWindow(now, windowDirty, dirty);
    windowDirty = false;
    if (batch.size) renderCounts();
    ++stats.frames;
    if (stats.flushMs.length < stats.maxFlushSamples) stats.flushMs.push(performance.now() - t0);
  }

  function onMessage(topic, payload) {
    ++stats.messages;
    const levels = topic.split('/');
    if (levels.length !== 5 || levels[0] !== iface || !versions.majorOf(levels[1])) return;
    const kind = levels[4];
    if (kind !== 'state' && kind !== 'connection' && kind !== 'visualization') return;
    const key = `${levels[1]}/${levels[2]}/${levels[3]}`;
    let p = pending.get(key);
    if (!p) {
      p = { manufacturer: levels[2], serial: levels[3], major: levels[1] };
      pending.set(key, p);
    }
    // The latest one wins: states and connections are whole snapshots. Only the status
    // of an action sent from here could be lost between two frames, so such a
    // vehicle's states are read at once.
    if (kind === 'state' && outstanding.get(key) > 0) {
      try {
        const msg = JSON.parse(decoder.decode(payload));
        if (msg && typeof msg === 'object') noteActionStates(key, p.major, msg);
      } catch (e) {
        /* counted when the frame reads it */
      }
    }
    if (kind === 'state' && p.state) skippedState(p);
    p[kind] = payload;
    p[`${kind}At`] = Date.now();
    schedule();
  }

  // ---- selection and detail ----------------------------------------------------

  function select(key, scroll) {
    const old = selectedKey && vehicles.get(selectedKey);
    selectedKey = key;
    const v = vehicles.get(key);
    if (old) {
      if (old.boundRow) old.boundRow.tr.classList.remove('selected');
      map.update(old);
    }
    $('routes').classList.toggle('has-selection', !!v);
    if (!v) { $('detail').hidden = true; map.render(); return; }
    if (v.boundRow) v.boundRow.tr.classList.add('selected');
    map.update(v);
    map.raise(v);
    map.render();
    if (scroll) {
      const i = view.indexOf(v);
      const wrap = $('table-wrap');
      const head = $('vehicles').tHead.offsetHeight;
      if (i >= 0 && (i * ROW_HEIGHT < wrap.scrollTop || (i + 1) * ROW_HEIGHT + head > wrap.scrollTop + wrap.clientHeight)) {
        wrap.scrollTop = Math.max(0, i * ROW_HEIGHT - wrap.clientHeight / 2);
      }
      measureWindow();
      renderWindow(Date.now(), false, null);
    }
    renderDetail();
  }

  function renderDetail() {
    const v = selectedKey && vehicles.get(selectedKey);
    const d = $('detail');
    if (!v) { d.hidden = true; return; }
    d.hidden = false;
    const s = v.state || {};
    $('detail-title').textContent = `${v.manufacturer} / ${v.serial} (${v.version.header}) — ${v.connection || '?'}${
      v.position ? ` at (${v.position.x.toFixed(2)}, ${v.position.y.toFixed(2)}), heading ${(v.position.theta * 180 / Math.PI).toFixed(0)}°` : ''}${
      s.orderId ? `, order ${str(s.orderId)} / ${str(s.orderUpdateId)}` : ''}`;
    const errors = errorsOf(s);
    $('detail-errors').replaceChildren(...(errors.length ? errors.map((e) => li(errorText(e))) : [li('none')]));
    const acts = [];
    for (const [id, a] of sentActions) if (a.key === v.key) acts.push(li(`${a.type} ${id}: ${a.status}`));
    $('detail-actions').replaceChildren(...(acts.length ? acts.slice(-10).reverse() : [li('none')]));
  }

  function li(text) {
    const e = document.createElement('li');
    e.textContent = text;
    return e;
  }

  // Buttons by name, in the row's groups: pause and resume, state request, and cancel
  // apart at the end.
  function actionButtons(box, cls) {
    let group = null;
    for (const a of INSTANT_ACTIONS) {
      if (!group || group.dataset.group !== a.group) {
        group = document.createElement('div');
        group.className = `group group-${a.group}`;
        group.dataset.group = a.group;
        box.appendChild(group);
      }
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = a.endsOrder ? `${a.type}…` : a.type;
      b.dataset.action = a.type;
      b.className = `${cls || ''}${a.endsOrder ? ' danger' : ''}`;
      b.setAttribute('role', cls === 'menu-item' ? 'menuitem' : 'button');
      group.appendChild(b);
    }
  }

  // ---- instant actions ---------------------------------------------------------

  // The page's instantActions message for one action. `track`: shown in the row and the
  // panel with its status (the page's own state requests are not). `orderId`: the order
  // a cancelOrder was confirmed for.
  //
  // A vehicle that keeps its instant actions' states until clearInstantActions (3.0)
  // refuses every other instant action while that list is full. So the page puts a
  // clearInstantActions before the action in the same message (the vehicle takes a
  // message's actions in order) whenever the vehicle's latest state says the list is
  // full, and before every cancelOrder: the operator's cancel is never refused for want
  // of room. It removes only finished and failed actions; the page keeps the final
  // statuses it read itself.
  function publishAction(v, type, track, orderId) {
    const def = INSTANT_ACTIONS.find((a) => a.type === type);
    if (!v || !def || !client || !client.connected) return null;
    v.headerId += 1;
    const actionId = uuid();
    const rules = versions.MAJORS[v.major];
    const params = def.endsOrder && rules.cancelNamesOrder && orderId ? [{ key: 'orderId', value: orderId }] : [];
    const actions = [];
    if (rules.keepsInstantStates && (def.endsOrder || versions.instantStatesFull(v.major, v.state))) {
      actions.push(versions.instantAction(v.major, versions.CLEAR, uuid(), ACTION_DESCRIPTION));
    }
    actions.push(versions.instantAction(v.major, def, actionId, ACTION_DESCRIPTION, params));
    // In the vehicle's own version: its header version, member names and blocking types.
    const msg = {
      headerId: v.headerId,
      timestamp: new Date().toISOString(),
      version: v.version.header,
      manufacturer: v.manufacturer,
      serialNumber: v.serial,
      actions,
    };
    if (track) {
      sentActions.set(actionId, { key: v.key, type, sentAt: Date.now(), status: 'SENT' });
      outstanding.set(v.key, (outstanding.get(v.key) || 0) + 1);
      v.lastActionId = actionId;
    }
    client.publish(`${iface}/${v.major}/${v.manufacturer}/${v.serial}/instantActions`, JSON.stringify(msg), { qos: 1 });
    if (track && v.boundRow) renderActionStatus(v.boundRow);
    if (track && v.key === selectedKey) renderDetail();
    return actionId;
  }

  function sendInstantAction(key, type, orderId) {
    return publishAction(vehicles.get(key), type, true, orderId);
  }

  // An action that ends an order is sent only after the dialog's explicit "Cancel the
  // order"; Escape, "Keep the order" or a click beside it sends nothing.
  let confirming = null;
  function requestAction(key, type) {
    const def = INSTANT_ACTIONS.find((a) => a.type === type);
    const v = vehicles.get(key);
    if (!def || !v) return;
    if (!def.endsOrder) { sendInstantAction(key, type); return; }
    const s = v.state || {};
    // The order the dialog names is the one cancelled (3.0: the cancel carries its
    // orderId, so a vehicle that took another order meanwhile refuses it).
    confirming = { key, type, orderId: typeof s.orderId === 'string' ? s.orderId : '' };
    $('confirm-title').textContent = `Cancel the order of ${v.manufacturer} / ${v.serial}?`;
    $('confirm-text').textContent = `${s.orderId ? `Order ${str(s.orderId)} (update ${str(s.orderUpdateId)})` : 'Its order'} ends: the vehicle stops and drops the rest of it. This cannot be undone; the vehicle waits for a new order.`;
    $('confirm').returnValue = '';
    $('confirm').showModal();
    $('confirm-keep').focus();
  }

  function onConfirmClosed() {
    const c = confirming;
    confirming = null;
    if (c && $('confirm').returnValue === 'go') sendInstantAction(c.key, c.type, c.orderId);
  }

  // The row's actions as a menu, for tables too narrow for the buttons.
  let menuKey = null;
  function openActionMenu(key, button) {
    const m = $('action-menu');
    menuKey = key;
    const v = vehicles.get(key);
    m.replaceChildren();
    const title = document.createElement('div');
    title.className = 'menu-title';
    title.textContent = v ? `${v.manufacturer} / ${v.serial}` : key;
    m.appendChild(title);
    actionButtons(m, 'menu-item');
    m.hidden = false;
    const r = button.getBoundingClientRect();
    const w = m.offsetWidth;
    const h = m.offsetHeight;
    m.style.left = `${Math.max(4, Math.min(window.innerWidth - w - 4, r.right - w))}px`;
    m.style.top = `${r.bottom + h + 4 > window.innerHeight ? Math.max(4, r.top - h - 2) : r.bottom + 2}px`;
    m.querySelector('button').focus();
  }

  function closeActionMenu() {
    $('action-menu').hidden = true;
    menuKey = null;
  }

  // ---- settings and connection -------------------------------------------------

  function setStatus(state, text) {
    const e = $('link-status');
    e.dataset.state = state;
    e.textContent = text || state;
    renderWelcome();
  }

  // Why an attempt failed, from the error the client reported: the broker's answer
  // to the CONNECT (its reason code) or the client's own timeout.
  function failureText(err) {
    const code = err && typeof err.code === 'number' ? err.code : null;
    if (code === 4 || code === 5 || code === 134 || code === 135) {
      return 'not authorised: the broker refused this user name and password';
    }
    if (code === 138) return 'not authorised: the broker bans this client';
    const message = err && err.message ? String(err.message) : 'connection failed';
    if (message === 'connack timeout') return 'no answer: the broker did not answer the connect within 10 s';
    return code !== null ? `refused by the broker: ${message}` : `error: ${message}`;
  }

  // A connection closed before the broker answered: nothing took it, or (wss) the
  // browser refused the broker's certificate; a page is not told which.
  function unreachableText(url) {
    const u = new URL(url);
    if (u.protocol === 'wss:') {
      return `unreachable or certificate not trusted: no answer from ${u.host} over TLS ` +
        `(open https://${u.host}/ in a tab to see whether this browser trusts its certificate)`;
    }
    return `unreachable: nothing answers at ${u.host} (broker address, port, a broker down or a firewall)`;
  }

  function connect() {
    const s = window.FleetSettings.read();
    const problem = window.FleetSettings.check(s);
    if (problem) { setStatus('error', problem); return; }
    window.FleetSettings.save(s);
    disconnect();
    const fleetName = `${s.url}\n${s.interface}`;
    if (fleetName !== connectedTo) resetFleet(); // another broker or interface: another fleet
    connectedTo = fleetName;
    iface = s.interface;
    const options = { clientId: `fleet-view-${randomHex(6)}`, clean: true, reconnectPeriod: 2000, connectTimeout: 10000 };
    if (s.username) options.username = s.username;
    if (s.password) options.password = s.password;
    setStatus('connecting');
    const c = mqtt.connect(s.url, options);
    client = c;
    // Why the last attempt failed stays in the status, also through the close that
    // follows and while retrying; a refused login is not retried (the client's
    // default), so it stays until the next Connect.
    let up = false; // this attempt was accepted
    let reported = false; // this attempt's failure came with a reason
    let reason = '';
    c.on('connect', () => {
      if (client !== c) return;
      up = true;
      reason = '';
      ++stats.connects;
      setStatus('connected', 'connected');
      $('link-status').title = `connected to ${new URL(s.url).host} as ${options.clientId}`;
      const topics = [];
      for (const m of MAJOR_LEVELS) for (const kind of ['connection', 'state', 'visualization']) topics.push(`${iface}/${m}/+/+/${kind}`);
      c.subscribe(topics, { qos: 0 },
        () => {
          // States may have been missed while away: ask the vehicles known to be ONLINE
          // (the others are asked when their retained ONLINE arrives).
          if (client === c) for (const v of vehicles.values()) if (v.connection === 'ONLINE') queueStateRequest(v);
        });
    });
    c.on('reconnect', () => {
      if (client !== c) return;
      reported = false;
      setStatus('reconnecting', reason ? `${reason}; retrying` : 'reconnecting');
    });
    c.on('close', () => {
      if (client !== c) return;
      const lost = up;
      up = false;
      if (lost) {
        if (!c.reconnecting) setStatus('disconnected', 'disconnected: the connection was lost');
        return;
      }
      if (!reported) reason = unreachableText(s.url);
      setStatus('error', reason);
    });
    c.on('error', (err) => {
      if (client !== c) return;
      reported = true;
      reason = failureText(err);
      setStatus('error', reason);
    });
    c.on('message', (topic, payload) => client === c && onMessage(topic, payload));
    $('disconnect').disabled = false;
  }

  function resetFleet() {
    for (const v of vehicles.values()) map.remove(v);
    vehicles.clear();
    pending = new Map();
    mapDirty.clear();
    requestQueue.clear();
    stats.stateRequestTimes.length = 0;
    order = [];
    sentActions.clear();
    outstanding.clear();
    selectedKey = null;
    map.reset();
    map.render();
    $('detail').hidden = true;
    rebuildView();
    measureWindow();
    renderWindow(Date.now(), true, null);
    renderCounts();
  }

  function disconnect() {
    if (client) {
      const c = client;
      client = null;
      c.end(true);
    }
    requestQueue.clear();
    setStatus('disconnected');
    $('disconnect').disabled = true;
  }

  // ---- wiring ------------------------------------------------------------------

  // A click on the sorted column reverses it; another column sorts ascending.
  function setSort(key, dir) {
    if (dir) sortDir = dir;
    else if (sortKey === key) sortDir = -sortDir;
    else sortDir = 1;
    sortKey = key;
    for (const th of document.querySelectorAll('th[data-sort]')) {
      th.classList.toggle('sorted-asc', th.dataset.sort === sortKey && sortDir > 0);
      th.classList.toggle('sorted-desc', th.dataset.sort === sortKey && sortDir < 0);
    }
    refilter();
  }

  function refilter() {
    rebuildView();
    measureWindow();
    renderWindow(Date.now(), true, null);
    renderCounts();
  }

  function fitToFilter() {
    if (!map.following()) map.fit();
  }

  // ---- the map's share of the width ----------------------------------------------

  // By default the map gets what the table's preferred width leaves (at least 26 %
  // and 300 px, at most half); a drag of the splitter sets a share of its own, kept in
  // localStorage until a double-click on it.
  function mapWidth(content) {
    const share = viewSettings.mapShare;
    let w;
    if (finite(share) && share > 0 && share < 1) w = share * content;
    else w = Math.min(content / 2, Math.max(0.26 * content, content - window.FleetColumns.preferredWidth() - 2));
    return Math.round(Math.max(MAP_MIN, Math.min(content - TABLE_MIN, w)));
  }

  function layoutSplit() {
    const main = document.querySelector('main');
    const cs = getComputedStyle(main);
    const content = main.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - SPLITTER;
    const cols = `minmax(0, 1fr) ${SPLITTER}px ${mapWidth(content)}px`;
    if (main.style.gridTemplateColumns !== cols) main.style.gridTemplateColumns = cols;
    return content;
  }

  function setMapShare(share) {
    if (share === null) delete viewSettings.mapShare;
    else viewSettings.mapShare = Math.min(0.9, Math.max(0.05, share));
    saveView();
    layoutSplit();
  }

  function initSplitter() {
    const bar = $('splitter');
    const main = document.querySelector('main');
    bar.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      ev.preventDefault();
      bar.setPointerCapture(ev.pointerId);
      bar.classList.add('dragging');
      const move = (e) => {
        const r = main.getBoundingClientRect();
        const content = layoutSplit();
        const right = r.right - parseFloat(getComputedStyle(main).paddingRight);
        const w = Math.max(MAP_MIN, Math.min(content - TABLE_MIN, right - e.clientX - SPLITTER / 2));
        viewSettings.mapShare = w / content;
        layoutSplit();
      };
      const up = () => {
        bar.removeEventListener('pointermove', move);
        bar.removeEventListener('pointerup', up);
        bar.removeEventListener('pointercancel', up);
        bar.classList.remove('dragging');
        saveView();
      };
      bar.addEventListener('pointermove', move);
      bar.addEventListener('pointerup', up);
      bar.addEventListener('pointercancel', up);
    });
    bar.addEventListener('dblclick', () => setMapShare(null));
    bar.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      ev.preventDefault();
      const content = layoutSplit();
      const share = $('side').getBoundingClientRect().width / content;
      setMapShare(share + (ev.key === 'ArrowLeft' ? 0.05 : -0.05));
    });
    new ResizeObserver(layoutSplit).observe(main);
    window.FleetColumns.onChange(layoutSplit);
    layoutSplit();
  }

  function init() {
    map = window.FleetMap.create({
      svg: $('map'),
      vehicles: () => vehicles.values(),
      selectedKey: () => selectedKey,
      statusOf, routesFor, routePoints, routeColour, lowBattery: lowCharge,
      onSelect: (key) => select(key, true),
      onFollowChange: (on) => $('follow').setAttribute('aria-pressed', String(on)),
    });
    window.FleetColumns.init();
    window.FleetSettings.restore();
    $('settings').addEventListener('submit', (ev) => { ev.preventDefault(); connect(); });
    $('disconnect').addEventListener('click', disconnect);
    // A change of the filter fits the map to the vehicles it shows (all, once cleared).
    $('filter').addEventListener('input', () => { filterText = $('filter').value.trim().toLowerCase(); refilter(); fitToFilter(); });
    $('filter-state').addEventListener('change', () => { filterState = $('filter-state').value; refilter(); fitToFilter(); });
    $('low-battery').value = String(lowBattery);
    $('low-battery').addEventListener('input', () => {
      const t = Number($('low-battery').value);
      if ($('low-battery').value === '' || !finite(t) || t < 0 || t > 100) return;
      lowBattery = t;
      viewSettings.lowBattery = t;
      saveView();
      if (sortKey === 'battery' || filterState === 'lowBattery') rebuildView();
      for (const v of vehicles.values()) map.update(v);
      map.render();
      measureWindow();
      renderWindow(Date.now(), true, null);
      renderCounts();
    });
    $('error-log').addEventListener('toggle', renderErrorLog);
    $('error-filter').addEventListener('input', () => { errorFilterText = $('error-filter').value.trim().toLowerCase(); renderErrorLog(); });
    $('error-level').addEventListener('change', () => { errorFilterLevel = $('error-level').value; renderErrorLog(); });
    $('error-rows').addEventListener('click', (ev) => {
      const tr = ev.target.closest('tr[data-key]');
      if (tr && vehicles.has(tr.dataset.key)) select(tr.dataset.key, true);
    });
    renderErrorLog();
    initSplitter();
    for (const th of document.querySelectorAll('th[data-sort]')) {
      th.addEventListener('click', () => { if (!th.dataset.resized) setSort(th.dataset.sort); });
    }
    $('vehicles').tBodies[0].addEventListener('click', (ev) => {
      const tr = ev.target.closest('tr[data-key]');
      if (!tr) return;
      const key = tr.dataset.key;
      const b = ev.target.closest('button[data-action]');
      const m = ev.target.closest('button[data-menu]');
      select(key, false);
      if (b) requestAction(key, b.dataset.action);
      else if (m) openActionMenu(key, m);
    });
    $('action-menu').addEventListener('click', (ev) => {
      const b = ev.target.closest('button[data-action]');
      if (!b || !menuKey) return;
      const key = menuKey;
      closeActionMenu();
      requestAction(key, b.dataset.action);
    });
    document.addEventListener('pointerdown', (ev) => {
      if (!$('action-menu').hidden && !ev.target.closest('#action-menu, button[data-menu]')) closeActionMenu();
    });
    document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && !$('action-menu').hidden) closeActionMenu(); });
    $('confirm').addEventListener('close', onConfirmClosed);
    $('fit').addEventListener('click', () => map.fit());
    $('follow').addEventListener('click', () => map.setFollow(!map.following()));
    $('zoom-in').addEventListener('click', () => map.zoomBy(1.5));
    $('zoom-out').addEventListener('click', () => map.zoomBy(1 / 1.5));
    $('routes-mode').addEventListener('change', () => { routesMode = $('routes-mode').value; redrawAllRoutes(); });
    $('route-colour').addEventListener('change', () => { routeColourMode = $('route-colour').value; redrawAllRoutes(); });
    $('table-wrap').addEventListener('scroll', () => { closeActionMenu(); scheduleWindow(); }, { passive: true });
    window.addEventListener('resize', scheduleWindow);
    new ResizeObserver(scheduleWindow).observe($('table-wrap'));
    actionButtons($('detail-buttons'));
    $('detail-buttons').addEventListener('click', (ev) => {
      const b = ev.target.closest('button[data-action]');
      if (b && selectedKey) requestAction(selectedKey, b.dataset.action);
    });
    setSort('serial', 1);
    // Ages move on without messages.
    setInterval(() => {
      const now = Date.now();
      for (const row of pool) if (row.v) renderAge(row, now);
      if (sortKey === 'age') { rebuildView(); measureWindow(); renderWindow(now, false, null); }
    }, 1000);
  }

  window.fleetView = {
    stats,
    vehicleCount: () => vehicles.size,
    filledCount: () => { let n = 0; for (const v of vehicles.values()) if (v.state) ++n; return n; },
    sendInstantAction,
    select: (key) => select(key, true),
    map: () => map,
    compact: () => window.FleetColumns.compact(),
    stateRequestBound: { rate: REQUEST_RATE, burst: REQUEST_BURST },
    errorLog: () => errorLog.map((e) => ({ ...e })),
    errorLogBound: { entries: ERROR_LOG_MAX, text: ERROR_TEXT_MAX },
    lowBattery: () => lowBattery,
  };

  init();
})();
