// Fleet view: every vehicle seen on INTERFACE/v2/+/+/{connection,state,visualization}
// in a table and on a map, with instant-action buttons. Runs in the browser as a
// classic script beside the mqtt UMD bundle (global `mqtt`).
//
// Messages are only stored when they arrive (the latest raw payload per vehicle and
// topic); one animation frame parses and applies everything that came since the last
// frame, and touches only the rows and markers that changed. Payload text reaches the
// page through textContent and attribute values only, never as markup.
(function () {
  'use strict';

  const STORAGE_KEY = 'fleet-view.settings';
  const TOPIC_LEVEL = /^[A-Za-z0-9_.:-]+$/;
  const INSTANT_ACTIONS = [
    { type: 'startPause', label: '‖', blocking: 'HARD' },
    { type: 'stopPause', label: '▶', blocking: 'HARD' },
    { type: 'cancelOrder', label: '✕', blocking: 'HARD' },
    { type: 'stateRequest', label: '↻', blocking: 'NONE' },
  ];
  const STALE_MS = 60000;
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const MAX_LABELS = 60;
  // Past these many vehicles, routes are drawn for the selected vehicle only (unless
  // the page is told otherwise) and the map is redrawn at most every MAP_INTERVAL_MS:
  // software-painted SVG with thousands of moving shapes is what limits the frame rate.
  const ALL_ROUTES_MAX = 200;
  const LARGE_FLEET = 200;
  const MAP_INTERVAL_MS = 100;

  const $ = (id) => document.getElementById(id);
  const decoder = new TextDecoder();

  // Measurements read by the browser test and the 1,000-vehicle measurement.
  const stats = {
    messages: 0,
    badMessages: 0,
    frames: 0,
    applied: 0,
    flushMs: [],
    maxFlushSamples: 20000,
  };

  let client = null;
  let iface = 'uagv';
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
  let bounds = null; // { minX, maxX, minY, maxY } of everything drawn
  let markerScale = 0.3;

  // ---- helpers -----------------------------------------------------------------

  function randomHex(bytes) {
    const a = new Uint8Array(bytes);
    crypto.getRandomValues(a); // works outside secure contexts too (randomUUID does not)
    return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function uuid() {
    const h = randomHex(16).split('');
    h[12] = '4';
    h[16] = ((parseInt(h[16], 16) & 3) | 8).toString(16);
    const s = h.join('');
    return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
  }

  function finite(n) {
    return typeof n === 'number' && Number.isFinite(n);
  }

  function str(v) {
    return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
  }

  function formatAge(ms) {
    if (ms < 0 || !finite(ms)) return '';
    const s = Math.floor(ms / 1000);
    if (s < 60) return `${s} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min`;
    return `${Math.floor(s / 3600)} h`;
  }

  function errorText(e) {
    const refs = Array.isArray(e.errorReferences)
      ? e.errorReferences.map((r) => `${str(r && r.referenceKey)}=${str(r && r.referenceValue)}`).join(', ')
      : '';
    return `${str(e.errorLevel)} ${str(e.errorType)}${e.errorDescription ? ': ' + str(e.errorDescription) : ''}${
      refs ? ' [' + refs + ']' : ''
    }`;
  }

  // ---- vehicle records ---------------------------------------------------------

  function createVehicle(key, manufacturer, serial) {
    const v = {
      key,
      manufacturer,
      serial,
      connection: '',
      state: null,
      stateAt: 0,
      position: null, // { x, y, theta } from state or visualization, the newer one
      positionAt: 0,
      headerId: -1, // instantActions headerId, per topic, from this page
      lastActionId: null,
      boundRow: null, // the pooled table row showing it, while in the window
      shown: true, // matches the filter (map elements hidden otherwise)
      marker: null,
      base: null,
      horizon: null,
      label: null,
    };
    vehicles.set(key, v);
    order.push(v);
    viewDirty = true;
    return v;
  }

  function applyConnection(v, msg) {
    const c = str(msg.connectionState);
    if (c) v.connection = c;
  }

  function applyState(v, msg, at) {
    v.state = msg;
    v.stateAt = at;
    const p = msg.agvPosition;
    if (p && finite(p.x) && finite(p.y)) {
      v.position = { x: p.x, y: p.y, theta: finite(p.theta) ? p.theta : 0 };
      v.positionAt = at;
    }
    noteActionStates(v.key, msg);
  }

  // Final statuses are kept even when a later state drops the action.
  function noteActionStates(key, msg) {
    if (!Array.isArray(msg.actionStates)) return;
    for (const a of msg.actionStates) {
      const sent = a && sentActions.get(a.actionId);
      if (!sent || sent.key !== key || FINAL.has(sent.status)) continue;
      sent.status = str(a.actionStatus) || sent.status;
      if (FINAL.has(sent.status)) outstanding.set(key, (outstanding.get(key) || 1) - 1);
    }
  }

  function applyVisualization(v, msg, at) {
    const p = msg.agvPosition;
    if (p && finite(p.x) && finite(p.y) && at >= v.positionAt) {
      v.position = { x: p.x, y: p.y, theta: finite(p.theta) ? p.theta : 0 };
      v.positionAt = at;
    }
  }

  // What colours a vehicle, most important first.
  function statusOf(v) {
    const s = v.state;
    if (v.connection && v.connection !== 'ONLINE') return 'offline';
    if (!s) return v.connection === 'ONLINE' ? 'idle' : 'offline';
    const estop = s.safetyState && s.safetyState.eStop;
    const errors = Array.isArray(s.errors) ? s.errors : [];
    if ((estop && estop !== 'NONE') || errors.some((e) => e && e.errorLevel === 'FATAL')) return 'fatal';
    if (s.paused) return 'paused';
    if (errors.length) return 'warning';
    return s.driving ? 'driving' : 'idle';
  }

  function sortValue(v, key) {
    const s = v.state || {};
    switch (key) {
      case 'manufacturer': return v.manufacturer;
      case 'serial': return v.serial;
      case 'connection': return v.connection;
      case 'order': return `${str(s.orderId)}\u0000${String(s.orderUpdateId ?? '').padStart(10, '0')}`;
      case 'lastNode': return str(s.lastNodeId);
      case 'driving': return s.driving ? 1 : 0;
      case 'paused': return s.paused ? 1 : 0;
      case 'eStop': return str(s.safetyState && s.safetyState.eStop);
      case 'battery': return s.batteryState && finite(s.batteryState.batteryCharge) ? s.batteryState.batteryCharge : -1;
      case 'mode': return str(s.operatingMode);
      case 'errors': return Array.isArray(s.errors) ? s.errors.length : 0;
      case 'age': return v.stateAt ? -v.stateAt : -Infinity; // oldest state first when ascending
      default: return '';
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
      case 'errors': if (!(Array.isArray(s.errors) && s.errors.length)) return false; break;
      case 'paused': if (!s.paused) return false; break;
      case 'driving': if (!s.driving) return false; break;
      case 'estop': if (!(s.safetyState && s.safetyState.eStop && s.safetyState.eStop !== 'NONE')) return false; break;
      default: break;
    }
    if (!filterText) return true;
    const hay = [
      v.manufacturer, v.serial, v.connection, str(s.orderId), str(s.lastNodeId), str(s.operatingMode),
      ...(Array.isArray(s.errors) ? s.errors.map((e) => (e ? errorText(e) : '')) : []),
    ].join('\n').toLowerCase();
    return hay.includes(filterText);
  }

  // ---- table -------------------------------------------------------------------

  const COLUMNS = ['manufacturer', 'serial', 'connection', 'order', 'lastNode', 'driving', 'paused', 'eStop',
    'battery', 'mode', 'errors', 'age'];

  // The table is windowed: only the rows in view (and a few beyond) exist, a pool of
  // <tr> elements bound to whichever vehicles are there, so the cost of a frame does
  // not grow with the fleet. `view` is the sorted, filtered list the window shows.
  const ROW_HEIGHT = 22;
  const OVERSCAN = 8;
  let view = [];
  let viewDirty = true;
  const pool = []; // { tr, cells, v }
  let windowFirst = 0;

  function buildRow() {
    const tr = document.createElement('tr');
    const cells = {};
    for (const c of COLUMNS) {
      const td = document.createElement('td');
      td.dataset.col = c;
      cells[c] = { td, text: null, cls: null, title: null };
      tr.appendChild(td);
    }
    const td = document.createElement('td');
    td.className = 'actions';
    for (const a of INSTANT_ACTIONS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = a.label;
      b.title = a.type;
      b.dataset.action = a.type;
      td.appendChild(b);
    }
    const status = document.createElement('span');
    status.className = 'action-status';
    td.appendChild(status);
    cells.actionStatus = { td: status, text: null, cls: null, title: null };
    tr.appendChild(td);
    return { tr, cells, v: null };
  }

  const BASE_CLASS = { battery: 'num ', errors: 'errors ', actionStatus: 'action-status ' };

  // Writes only what changed, so a frame with few changes costs little layout.
  function setCell(row, col, text, cls, title) {
    const c = row.cells[col];
    if (c.text !== text) { c.td.textContent = text; c.text = text; }
    const k = cls || '';
    if (c.cls !== k) { c.td.className = (BASE_CLASS[col] || '') + k; c.cls = k; }
    const t = title || '';
    if (c.title !== t) { c.td.title = t; c.title = t; }
  }

  function renderRow(row, now) {
    const v = row.v;
    const s = v.state || {};
    if (row.tr.dataset.key !== v.key) row.tr.dataset.key = v.key;
    row.tr.classList.toggle('selected', v.key === selectedKey);
    setCell(row, 'manufacturer', v.manufacturer);
    setCell(row, 'serial', v.serial);
    setCell(row, 'connection', v.connection || '?', `conn-${v.connection || 'none'}`);
    setCell(row, 'order', s.orderId ? `${str(s.orderId)} / ${str(s.orderUpdateId)}` : '');
    setCell(row, 'lastNode', str(s.lastNodeId));
    setCell(row, 'driving', v.state ? (s.driving ? 'yes' : 'no') : '', s.driving ? 'yes' : '');
    setCell(row, 'paused', v.state ? (s.paused ? 'yes' : 'no') : '', s.paused ? 'yes' : '');
    const estop = str(s.safetyState && s.safetyState.eStop);
    setCell(row, 'eStop', estop, estop && estop !== 'NONE' ? 'estop' : '');
    const b = s.batteryState;
    setCell(row, 'battery', b && finite(b.batteryCharge) ? `${b.batteryCharge.toFixed(0)} %${b.charging ? ' ⚡' : ''}` : '');
    setCell(row, 'mode', str(s.operatingMode));
    const errors = Array.isArray(s.errors) ? s.errors.filter((e) => e && typeof e === 'object') : [];
    if (errors.length) {
      const worst = errors.some((e) => e.errorLevel === 'FATAL') ? 'FATAL' : 'WARNING';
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
    if (!v.stateAt) { setCell(row, 'age', ''); return; }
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
      if (m !== v.shown) { v.shown = m; showOnMap(v); }
    }
    viewDirty = false;
  }

  // Binds the pool to the rows in view; rows already bound to the same vehicle are only
  // re-rendered when `all` is set or their vehicle is in `dirty`.
  // The table's scroll position and height, read before a frame changes anything (a
  // read after a change would force a layout of the whole page, the map included).
  let scrollTop = 0;
  let viewHeight = 600;
  function measureWindow() {
    const wrap = $('table-wrap');
    scrollTop = wrap.scrollTop;
    viewHeight = wrap.clientHeight;
  }

  function renderWindow(now, all, dirty) {
    const tbody = $('vehicles').tBodies[0];
    const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.max(0, Math.min(view.length - first, Math.ceil(viewHeight / ROW_HEIGHT) + 2 * OVERSCAN));
    windowFirst = first;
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
    $('spacer-bottom').style.height = `${Math.max(0, view.length - first - Math.max(count, 0)) * ROW_HEIGHT}px`;
  }

  function showOnMap(v) {
    for (const e of [v.marker, v.base, v.horizon, v.label]) if (e) e.style.display = v.shown ? '' : 'none';
  }

  function renderCounts() {
    let online = 0;
    for (const v of vehicles.values()) if (v.connection === 'ONLINE') ++online;
    $('counts').textContent = `${vehicles.size} vehicles, ${online} online, ${view.length} shown`;
  }

  // ---- map ---------------------------------------------------------------------

  function svg(tag, attrs) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  function routePoints(v) {
    const s = v.state;
    if (!s || !Array.isArray(s.nodeStates)) return { base: [], horizon: [] };
    const nodes = s.nodeStates
      .filter((n) => n && n.nodePosition && finite(n.nodePosition.x) && finite(n.nodePosition.y))
      .sort((a, b) => (a.sequenceId || 0) - (b.sequenceId || 0));
    const start = v.position ? [[v.position.x, v.position.y]] : [];
    const base = start.concat(nodes.filter((n) => n.released).map((n) => [n.nodePosition.x, n.nodePosition.y]));
    const rest = nodes.filter((n) => !n.released).map((n) => [n.nodePosition.x, n.nodePosition.y]);
    const horizon = rest.length ? (base.length ? [base[base.length - 1]] : []).concat(rest) : [];
    return { base, horizon };
  }

  function grow(x, y) {
    if (!bounds) { bounds = { minX: x, maxX: x, minY: y, maxY: y }; return true; }
    let g = false;
    if (x < bounds.minX) { bounds.minX = x; g = true; }
    if (x > bounds.maxX) { bounds.maxX = x; g = true; }
    if (y < bounds.minY) { bounds.minY = y; g = true; }
    if (y > bounds.maxY) { bounds.maxY = y; g = true; }
    return g;
  }

  function applyViewBox() {
    if (!bounds) return;
    const w = Math.max(bounds.maxX - bounds.minX, 1);
    const h = Math.max(bounds.maxY - bounds.minY, 1);
    const m = Math.max(w, h) * 0.08 + 0.5;
    // The world group flips y, so world y maps to -y in the SVG's own coordinates.
    $('map').setAttribute('viewBox', `${bounds.minX - m} ${-bounds.maxY - m} ${w + 2 * m} ${h + 2 * m}`);
    const s = Math.max(w, h) / 28;
    if (Math.abs(s - markerScale) > markerScale * 0.2) {
      markerScale = s;
      // Route widths in world units (a non-scaling stroke costs a layout per shape).
      $('routes').style.setProperty('--w', String(0.12 * s));
      for (const v of vehicles.values()) if (v.marker) placeMarker(v);
    }
  }

  function fit() {
    bounds = null;
    for (const v of vehicles.values()) {
      if (v.position) grow(v.position.x, v.position.y);
      const r = routePoints(v);
      for (const [x, y] of r.base.concat(r.horizon)) grow(x, y);
    }
    applyViewBox();
  }

  function placeMarker(v) {
    const p = v.position;
    const deg = (p.theta * 180) / Math.PI;
    v.marker.setAttribute('transform', `translate(${p.x} ${p.y}) rotate(${deg}) scale(${markerScale})`);
    if (v.label) {
      // Labels sit outside the flipped world group, sized in world units like the markers.
      v.label.setAttribute('transform', `translate(${p.x} ${-p.y - 1.3 * markerScale})`);
      v.label.setAttribute('font-size', String(1.4 * markerScale));
    }
  }

  function renderMap(v) {
    let grew = false;
    if (v.position) {
      if (!v.marker) {
        const g = svg('g', { class: 'vehicle' });
        g.dataset.key = v.key;
        // Heading: the arrow's tip points along +x before the rotation by theta.
        g.appendChild(svg('path', { class: 'body', d: 'M 1.4 0 L -0.9 0.9 L -0.5 0 L -0.9 -0.9 Z' }));
        g.appendChild(svg('circle', { class: 'body', r: '0.45' }));
        const title = svg('title', {});
        g.appendChild(title);
        $('markers').appendChild(g);
        v.marker = g;
        if (vehicles.size <= MAX_LABELS || v.key === selectedKey) addLabel(v);
        if (!v.shown) showOnMap(v);
      }
      placeMarker(v);
      grew = grow(v.position.x, v.position.y) || grew;
      const cls = `vehicle st-${statusOf(v)}${v.key === selectedKey ? ' selected' : ''}`;
      if (v.marker.getAttribute('class') !== cls) v.marker.setAttribute('class', cls);
      const t = `${v.key} (${v.position.x.toFixed(2)}, ${v.position.y.toFixed(2)})`;
      if (v.marker.lastChild.textContent !== t) v.marker.lastChild.textContent = t;
    }
    const r = routesFor(v) ? routePoints(v) : { base: [], horizon: [] };
    for (const route of ['base', 'horizon']) {
      const pts = r[route];
      if (pts.length < 2) {
        if (v[route]) v[route].setAttribute('points', '');
        continue;
      }
      if (!v[route]) {
        v[route] = svg('polyline', { class: `route ${route}` });
        v[route].dataset.key = v.key;
        $('routes').appendChild(v[route]);
        if (!v.shown) showOnMap(v);
      }
      const text = pts.map((q) => `${q[0]},${q[1]}`).join(' ');
      if (v[route].getAttribute('points') !== text) v[route].setAttribute('points', text);
      v[route].classList.toggle('selected', v.key === selectedKey);
      for (const [x, y] of pts) grew = grow(x, y) || grew;
    }
    return grew;
  }

  let routesMode = 'auto';
  function routesFor(v) {
    if (v.key === selectedKey) return true;
    if (routesMode === 'auto') return vehicles.size <= ALL_ROUTES_MAX;
    return routesMode === 'all';
  }

  function setRoutesMode(mode) {
    routesMode = mode;
    const many = (mode === 'all' || (mode === 'auto' && vehicles.size <= ALL_ROUTES_MAX)) && vehicles.size > 100;
    $('routes').classList.toggle('plain', many); // node dots on the selected route only
    for (const v of vehicles.values()) renderMap(v);
  }

  function addLabel(v) {
    if (v.label) return;
    const t = svg('text', { 'text-anchor': 'middle' });
    t.textContent = v.serial;
    $('labels').appendChild(t);
    v.label = t;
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
    let grew = false;
    const dirty = new Set();
    const filtering = filterState !== 'all' || filterText !== '';
    for (const [key, p] of batch) {
      let v = vehicles.get(key);
      if (!v) v = createVehicle(key, p.manufacturer, p.serial);
      const before = sortValue(v, sortKey);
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
        if (kind === 'connection') applyConnection(v, msg);
        else if (kind === 'state') applyState(v, msg, p.stateAt);
        else applyVisualization(v, msg, p.visualizationAt);
      }
      if (filtering || sortValue(v, sortKey) !== before) viewDirty = true;
      dirty.add(v);
      mapDirty.add(v);
      if (v.key === selectedKey) renderDetail();
    }
    const t = performance.now();
    const interval = vehicles.size > LARGE_FLEET ? MAP_INTERVAL_MS : 0;
    if (mapDirty.size && t - lastMapAt >= interval) {
      for (const v of mapDirty) grew = renderMap(v) || grew;
      mapDirty.clear();
      lastMapAt = t;
    } else if (mapDirty.size && !mapTimer) {
      mapTimer = setTimeout(() => { mapTimer = 0; schedule(); }, interval - (t - lastMapAt));
    }
    const rebuilt = viewDirty;
    if (viewDirty) rebuildView();
    if (dirty.size || rebuilt || windowDirty) renderWindow(now, windowDirty, dirty);
    windowDirty = false;
    if (grew) applyViewBox();
    if (batch.size) renderCounts();
    ++stats.frames;
    if (stats.flushMs.length < stats.maxFlushSamples) stats.flushMs.push(performance.now() - t0);
  }

  function onMessage(topic, payload) {
    ++stats.messages;
    const levels = topic.split('/');
    if (levels.length !== 5 || levels[0] !== iface || levels[1] !== 'v2') return;
    const kind = levels[4];
    if (kind !== 'state' && kind !== 'connection' && kind !== 'visualization') return;
    const key = `${levels[2]}/${levels[3]}`;
    let p = pending.get(key);
    if (!p) {
      p = { manufacturer: levels[2], serial: levels[3] };
      pending.set(key, p);
    }
    // The latest one wins: states and connections are whole snapshots. Only the status
    // of an action sent from here could be lost between two frames, so such a
    // vehicle's states are read at once.
    if (kind === 'state' && outstanding.get(key) > 0) {
      try {
        const msg = JSON.parse(decoder.decode(payload));
        if (msg && typeof msg === 'object') noteActionStates(key, msg);
      } catch (e) {
        /* counted when the frame reads it */
      }
    }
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
      renderMap(old);
      if (old.label && vehicles.size > MAX_LABELS) { old.label.remove(); old.label = null; }
    }
    if (!v) { $('detail').hidden = true; return; }
    if (v.boundRow) v.boundRow.tr.classList.add('selected');
    if (v.marker) {
      addLabel(v);
      placeMarker(v);
      $('markers').appendChild(v.marker); // drawn on top
    }
    renderMap(v);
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
    $('detail-title').textContent = `${v.manufacturer} / ${v.serial} — ${v.connection || '?'}${
      v.position ? ` at (${v.position.x.toFixed(2)}, ${v.position.y.toFixed(2)})` : ''}`;
    const errs = $('detail-errors');
    const errors = Array.isArray(s.errors) ? s.errors.filter((e) => e && typeof e === 'object') : [];
    errs.replaceChildren(...(errors.length ? errors.map((e) => li(errorText(e))) : [li('none')]));
    const acts = [];
    for (const [id, a] of sentActions) if (a.key === v.key) acts.push(li(`${a.type} ${id}: ${a.status}`));
    $('detail-actions').replaceChildren(...(acts.length ? acts.slice(-10).reverse() : [li('none')]));
  }

  function li(text) {
    const e = document.createElement('li');
    e.textContent = text;
    return e;
  }

  function buildDetailButtons() {
    const box = $('detail-buttons');
    for (const a of INSTANT_ACTIONS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = a.type;
      b.dataset.action = a.type;
      box.appendChild(b);
    }
    box.addEventListener('click', (ev) => {
      const b = ev.target.closest('button[data-action]');
      if (b && selectedKey) sendInstantAction(selectedKey, b.dataset.action);
    });
  }

  // ---- instant actions ---------------------------------------------------------

  function sendInstantAction(key, type) {
    const v = vehicles.get(key);
    const def = INSTANT_ACTIONS.find((a) => a.type === type);
    if (!v || !def || !client || !client.connected) return null;
    v.headerId += 1;
    const actionId = uuid();
    const msg = {
      headerId: v.headerId,
      timestamp: new Date().toISOString(),
      version: '2.0.0',
      manufacturer: v.manufacturer,
      serialNumber: v.serial,
      actions: [{ actionId, actionType: type, blockingType: def.blocking, actionParameters: [] }],
    };
    sentActions.set(actionId, { key, type, sentAt: Date.now(), status: 'SENT' });
    outstanding.set(key, (outstanding.get(key) || 0) + 1);
    v.lastActionId = actionId;
    client.publish(`${iface}/v2/${v.manufacturer}/${v.serial}/instantActions`, JSON.stringify(msg), { qos: 1 });
    if (v.boundRow) renderActionStatus(v.boundRow);
    if (key === selectedKey) renderDetail();
    return actionId;
  }

  // ---- settings and connection -------------------------------------------------

  function loadSettings() {
    try {
      const s = JSON.parse(localStorage.getItem(STORAGE_KEY) || '{}');
      return s && typeof s === 'object' ? s : {};
    } catch (e) {
      return {};
    }
  }

  function saveSettings(s) {
    const keep = { url: s.url, interface: s.interface, username: s.username, rememberPassword: !!s.rememberPassword };
    if (s.rememberPassword && s.password) keep.password = s.password;
    localStorage.setItem(STORAGE_KEY, JSON.stringify(keep));
  }

  function defaultUrl() {
    if (location.protocol === 'http:' || location.protocol === 'https:') {
      return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/mqtt`;
    }
    return 'ws://127.0.0.1:9001/mqtt';
  }

  function setStatus(state, text) {
    const e = $('link-status');
    e.dataset.state = state;
    e.textContent = text || state;
  }

  // Returns a problem, or '' when the settings can be used.
  function checkSettings(s) {
    let u;
    try {
      u = new URL(s.url);
    } catch (e) {
      return 'the broker URL is not a URL';
    }
    if (u.protocol !== 'ws:' && u.protocol !== 'wss:') return 'the broker URL must start with ws:// or wss://';
    if (u.username || u.password) return 'put the user name and password in their fields, not in the URL';
    if (!TOPIC_LEVEL.test(s.interface)) return 'the interface name may use only A-Z a-z 0-9 _ . : -';
    if (s.password && !s.username) return 'a password needs a user name';
    return '';
  }

  function readForm() {
    return {
      url: $('broker-url').value.trim(),
      interface: $('interface').value.trim(),
      username: $('username').value,
      password: $('password').value,
      rememberPassword: $('remember-password').checked,
    };
  }

  function connect() {
    const s = readForm();
    const problem = checkSettings(s);
    if (problem) { setStatus('error', problem); return; }
    saveSettings(s);
    disconnect();
    const fleetName = `${s.url}\n${s.interface}`;
    if (fleetName !== connectedTo) resetFleet(); // another broker or interface: another fleet
    connectedTo = fleetName;
    iface = s.interface;
    const options = {
      clientId: `fleet-view-${randomHex(6)}`,
      clean: true,
      reconnectPeriod: 2000,
      connectTimeout: 10000,
    };
    if (s.username) options.username = s.username;
    if (s.password) options.password = s.password;
    setStatus('connecting');
    const c = mqtt.connect(s.url, options);
    client = c;
    c.on('connect', () => {
      if (client !== c) return;
      setStatus('connected', `connected to ${new URL(s.url).host}`);
      c.subscribe([`${iface}/v2/+/+/connection`, `${iface}/v2/+/+/state`, `${iface}/v2/+/+/visualization`], { qos: 0 });
    });
    c.on('reconnect', () => client === c && setStatus('reconnecting'));
    c.on('close', () => client === c && !c.reconnecting && setStatus('disconnected'));
    c.on('error', (err) => client === c && setStatus('error', `error: ${err && err.message ? err.message : 'connection failed'}`));
    c.on('message', (topic, payload) => client === c && onMessage(topic, payload));
    $('disconnect').disabled = false;
  }

  let connectedTo = '';

  function resetFleet() {
    for (const v of vehicles.values()) {
      for (const e of [v.marker, v.base, v.horizon, v.label]) if (e) e.remove();
    }
    vehicles.clear();
    pending = new Map();
    mapDirty.clear();
    order = [];
    sentActions.clear();
    outstanding.clear();
    bounds = null;
    selectedKey = null;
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
    rebuildView();
    measureWindow();
    renderWindow(Date.now(), true, null);
  }

  function refilter() {
    rebuildView();
    measureWindow();
    renderWindow(Date.now(), true, null);
    renderCounts();
  }

  function init() {
    const s = loadSettings();
    $('broker-url').value = typeof s.url === 'string' && s.url ? s.url : defaultUrl();
    $('interface').value = typeof s.interface === 'string' && s.interface ? s.interface : 'uagv';
    $('username').value = typeof s.username === 'string' ? s.username : '';
    $('remember-password').checked = !!s.rememberPassword;
    $('password').value = s.rememberPassword && typeof s.password === 'string' ? s.password : '';
    $('settings').addEventListener('submit', (ev) => { ev.preventDefault(); connect(); });
    $('disconnect').addEventListener('click', disconnect);
    $('remember-password').addEventListener('change', () => {
      const cur = loadSettings();
      cur.rememberPassword = $('remember-password').checked;
      if (!cur.rememberPassword) delete cur.password;
      localStorage.setItem(STORAGE_KEY, JSON.stringify(cur));
    });
    $('filter').addEventListener('input', () => { filterText = $('filter').value.trim().toLowerCase(); refilter(); });
    $('filter-state').addEventListener('change', () => { filterState = $('filter-state').value; refilter(); });
    for (const th of document.querySelectorAll('th[data-sort]')) th.addEventListener('click', () => setSort(th.dataset.sort));
    $('vehicles').tBodies[0].addEventListener('click', (ev) => {
      const tr = ev.target.closest('tr[data-key]');
      if (!tr) return;
      const b = ev.target.closest('button[data-action]');
      if (b) sendInstantAction(tr.dataset.key, b.dataset.action);
      select(tr.dataset.key, false);
    });
    $('markers').addEventListener('click', (ev) => {
      const g = ev.target.closest('g.vehicle');
      if (g) select(g.dataset.key, true);
    });
    $('fit').addEventListener('click', fit);
    $('routes-mode').addEventListener('change', () => setRoutesMode($('routes-mode').value));
    $('table-wrap').addEventListener('scroll', scheduleWindow, { passive: true });
    window.addEventListener('resize', scheduleWindow);
    buildDetailButtons();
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
    sendInstantAction,
    select: (key) => select(key, true),
  };

  init();
})();
