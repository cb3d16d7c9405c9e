// Fleet view table columns: which are shown and how wide, so the table fits its space
// (narrowed towards each column's minimum, the row's action buttons in a menu when
// that is not enough); hidden columns and widths set by a header's edge are kept in
// localStorage. Classic script beside fleet-view.js; defines window.FleetColumns.
// Not thread-safe (the page's main thread only).
(function () {
  'use strict';

  const COLUMNS_KEY = 'fleet-view.columns'; // localStorage: hidden columns, widths
  const $ = (id) => document.getElementById(id);
  const finite = (n) => typeof n === 'number' && Number.isFinite(n);

  // Preferred and narrowest widths in px. The page narrows columns towards `min` and
  // puts the row's action buttons into a menu when the table would not fit; a user
  // hides columns or sets a width (a header's right edge) in the Columns menu.
  const COLUMNS = [
    { key: 'manufacturer', label: 'Manufacturer', pref: 76, min: 44 },
    { key: 'serial', label: 'Serial', pref: 66, min: 48, last: true },
    { key: 'connection', label: 'Connection', pref: 124, min: 100 },
    { key: 'version', label: 'Version', pref: 50, min: 40 },
    { key: 'order', label: 'Order / update', pref: 110, min: 70, last: true },
    { key: 'lastNode', label: 'Last node', pref: 76, min: 48 },
    { key: 'driving', label: 'Driving', pref: 56, min: 40 },
    { key: 'paused', label: 'Paused', pref: 56, min: 40 },
    { key: 'eStop', label: 'E-stop', pref: 64, min: 46 },
    { key: 'battery', label: 'Battery', pref: 60, min: 44, num: true },
    { key: 'mode', label: 'Mode', pref: 80, min: 54 },
    { key: 'errors', label: 'Errors', pref: 130, min: 76 },
    { key: 'age', label: 'Age', pref: 44, min: 38 },
  ];
  const ACTIONS_WIDE = 206; // ‖ ▶  ↻   ✕ and the last action's status
  const ACTIONS_MENU = 124; // ⋯ and the status
  let hiddenCols = new Set();
  let userWidths = {};
  let compact = false;
  const listeners = [];

  // The table's width with every shown column at its preferred width and the buttons in the row.
  function preferredWidth() {
    return COLUMNS.filter((c) => !hiddenCols.has(c.key)).reduce((a, c) => a + (userWidths[c.key] ?? c.pref), ACTIONS_WIDE);
  }

  function loadColumns() {
    try {
      const c = JSON.parse(localStorage.getItem(COLUMNS_KEY) || '{}');
      if (Array.isArray(c.hidden)) hiddenCols = new Set(c.hidden.filter((k) => COLUMNS.some((x) => x.key === k)));
      if (c.widths && typeof c.widths === 'object') {
        for (const col of COLUMNS) if (finite(c.widths[col.key])) userWidths[col.key] = Math.max(24, c.widths[col.key]);
      }
    } catch (e) { /* defaults */ }
  }

  function saveColumns() {
    localStorage.setItem(COLUMNS_KEY, JSON.stringify({ hidden: [...hiddenCols], widths: userWidths }));
  }

  function buildHeader() {
    const head = $('head');
    for (const col of COLUMNS) {
      const th = document.createElement('th');
      th.dataset.sort = col.key;
      th.dataset.col = col.key;
      th.textContent = col.label;
      th.title = `sort by ${col.label.toLowerCase()}; drag the right edge to resize`;
      const grip = document.createElement('span');
      grip.className = 'grip';
      th.appendChild(grip);
      head.appendChild(th);
    }
    const th = document.createElement('th');
    th.dataset.col = 'actions';
    th.textContent = 'Instant actions';
    head.appendChild(th);
    const list = $('columns-list');
    for (const col of COLUMNS) {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.dataset.col = col.key;
      label.append(box, ` ${col.label}`);
      list.appendChild(label);
    }
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.id = 'columns-reset';
    reset.textContent = 'all columns, default widths';
    list.appendChild(reset);
  }

  // Sets the columns' widths for the table's current width; returns nothing.
  function layoutColumns() {
    const wrap = $('table-wrap');
    const avail = wrap.clientWidth;
    const vis = COLUMNS.filter((c) => !hiddenCols.has(c.key));
    const pref = (c) => userWidths[c.key] ?? c.pref;
    const sumPref = vis.reduce((a, c) => a + pref(c), 0);
    const slack = vis.reduce((a, c) => a + (c.key in userWidths ? 0 : Math.max(0, c.pref - c.min)), 0);
    // Buttons stay in the row while the columns need narrowing by at most half their slack.
    compact = sumPref + ACTIONS_WIDE - slack / 2 > avail;
    const actions = compact ? ACTIONS_MENU : ACTIONS_WIDE;
    const need = Math.max(0, sumPref + actions - avail);
    // Serial and order are narrowed only once the others are at their narrowest.
    const give = (c) => (c.key in userWidths ? 0 : Math.max(0, c.pref - c.min));
    const slackFirst = vis.reduce((a, c) => a + (c.last ? 0 : give(c)), 0);
    const slackLast = slack - slackFirst;
    const f1 = slackFirst > 0 ? Math.min(1, need / slackFirst) : 0;
    const f2 = slackLast > 0 ? Math.min(1, Math.max(0, need - slackFirst) / slackLast) : 0;
    const widths = vis.map((c) => (c.key in userWidths ? pref(c) : Math.floor(c.pref - give(c) * (c.last ? f2 : f1))));
    const cols = $('cols');
    cols.replaceChildren(...widths.concat([actions]).map((w) => {
      const e = document.createElement('col');
      e.style.width = `${w}px`;
      return e;
    }));
    const total = widths.reduce((a, w) => a + w, actions);
    $('vehicles').style.width = total > avail ? `${total}px` : '100%';
    $('vehicles').classList.toggle('compact', compact);
    $('col-style').textContent = [...hiddenCols].map((k) => `#vehicles [data-col="${k}"]{display:none}`).join('\n');
    for (const td of document.querySelectorAll('#vehicles tr.spacer td')) td.colSpan = vis.length + 1;
    for (const box of document.querySelectorAll('#columns-list input[data-col]')) box.checked = !hiddenCols.has(box.dataset.col);
  }

  function changed() {
    layoutColumns();
    for (const fn of listeners) fn();
  }

  // A header's right edge: drag to set that column's width.
  function startResize(ev, th) {
    ev.preventDefault();
    ev.stopPropagation();
    const key = th.dataset.col;
    const x0 = ev.clientX;
    const w0 = th.getBoundingClientRect().width;
    const move = (e) => {
      userWidths[key] = Math.max(24, Math.round(w0 + e.clientX - x0));
      layoutColumns();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      saveColumns();
      for (const fn of listeners) fn();
      // The click that ends a drag is not a sort.
      th.dataset.resized = '1';
      setTimeout(() => { delete th.dataset.resized; }, 0);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  function init() {
    const style = document.createElement('style');
    style.id = 'col-style';
    document.head.appendChild(style);
    loadColumns();
    buildHeader();
    for (const th of document.querySelectorAll('th[data-sort]')) {
      th.querySelector('.grip').addEventListener('pointerdown', (ev) => startResize(ev, th));
      th.querySelector('.grip').addEventListener('click', (ev) => ev.stopPropagation());
    }
    $('columns-list').addEventListener('change', (ev) => {
      const key = ev.target.dataset.col;
      if (!key) return;
      if (ev.target.checked) hiddenCols.delete(key);
      else hiddenCols.add(key);
      saveColumns();
      changed();
    });
    $('columns-reset').addEventListener('click', () => {
      hiddenCols.clear();
      userWidths = {};
      saveColumns();
      changed();
    });
    new ResizeObserver(layoutColumns).observe($('table-wrap'));
    layoutColumns();
  }

  window.FleetColumns = { COLUMNS, init, layout: layoutColumns, compact: () => compact, preferredWidth,
    onChange: (fn) => listeners.push(fn) };
})();
