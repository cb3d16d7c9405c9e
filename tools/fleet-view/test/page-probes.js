// What the fleet view shows, read from the page for the browser test: rows, markers,
// clusters and labels as drawn on screen, and the checks on them that do not depend
// on the fleet (overlaps, clusters accounting for every vehicle).
'use strict';

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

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

// Row cells of the page, by serial.
function tableRows(page) {
  return page.$$eval('#vehicles tbody tr[data-key]', (trs) => trs.map((tr) => {
    const cell = (c) => tr.querySelector(`td[data-col="${c}"]`).textContent;
    return {
      key: tr.dataset.key, hidden: tr.hidden, serial: cell('serial'), connection: cell('connection'),
      eStop: cell('eStop'), paused: cell('paused'), driving: cell('driving'), order: cell('order'), lastNode: cell('lastNode'),
      age: cell('age'), action: tr.querySelector('.action-status').textContent, selected: tr.classList.contains('selected'),
    };
  }));
}

// Each marker's translation and heading in world coordinates (from its transform
// matrix), whether it is drawn and where on screen, its fill, halo and base route.
function mapMarkers(page) {
  return page.evaluate(() => {
    const svgBox = document.getElementById('map').getBoundingClientRect();
    const out = {};
    for (const g of document.querySelectorAll('#markers g.vehicle')) {
      const m = g.transform.baseVal.consolidate().matrix;
      const shown = getComputedStyle(g).display !== 'none';
      const body = g.querySelector('circle.body');
      const r = body.getBoundingClientRect();
      const cx = r.left + r.width / 2;
      const cy = r.top + r.height / 2;
      const base = [...document.querySelectorAll('#routes polyline.base')].find((p) => p.dataset.key === g.dataset.key);
      out[g.dataset.key] = {
        x: m.e, y: m.f, theta: Math.atan2(m.b, m.a), shown,
        onScreen: shown && cx >= svgBox.left && cx <= svgBox.right && cy >= svgBox.top && cy <= svgBox.bottom,
        screen: [cx, cy], radius: g.querySelector('path.body').getBoundingClientRect().width / 2,
        base: base && base.getAttribute('points') ? [...base.points].map((p) => [p.x, p.y]) : [],
        baseStroke: base ? getComputedStyle(base).stroke : '', baseWidth: base ? parseFloat((/[\d.]+/.exec(getComputedStyle(base).strokeWidth) || ['0'])[0]) : 0,
        cls: g.getAttribute('class'), fill: getComputedStyle(g.querySelector('path.body')).fill,
        halo: getComputedStyle(g.querySelector('circle.halo')).display !== 'none',
      };
    }
    return out;
  });
}

// Drawn circles (markers not in a cluster, clusters) and labels, in screen pixels.
function mapLayout(page) {
  return page.evaluate(() => {
    const box = document.getElementById('map').getBoundingClientRect();
    const inside = (x, y) => x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    const circles = [];
    for (const g of document.querySelectorAll('#markers g.vehicle')) {
      if (getComputedStyle(g).display === 'none') continue;
      const r = g.querySelector('path.body').getBoundingClientRect();
      const c = g.querySelector('circle.body').getBoundingClientRect();
      const x = c.left + c.width / 2;
      const y = c.top + c.height / 2;
      if (inside(x, y)) circles.push({ kind: 'marker', key: g.dataset.key, x, y, r: Math.max(r.width, r.height) / 2, selected: g.classList.contains('selected') });
    }
    for (const g of document.querySelectorAll('#clusters g.cluster')) {
      if (g.style.display === 'none') continue;
      const c = g.querySelector('circle').getBoundingClientRect();
      circles.push({ kind: 'cluster', x: c.left + c.width / 2, y: c.top + c.height / 2, r: c.width / 2, count: Number(g.dataset.count),
        text: g.querySelector('text').textContent, badge: g.classList.contains('badge') });
    }
    const labels = [];
    for (const t of document.querySelectorAll('#labels text')) {
      if (t.style.display === 'none') continue;
      const r = t.getBoundingClientRect();
      labels.push({ key: t.dataset.key, text: t.textContent, box: [r.left, r.top, r.right, r.bottom] });
    }
    let positioned = 0;
    let hidden = 0;
    for (const g of document.querySelectorAll('#markers g.vehicle')) {
      const c = g.querySelector('circle.body').getBoundingClientRect();
      ++positioned;
      if (getComputedStyle(g).display === 'none') ++hidden;
      else if (!inside(c.left + c.width / 2, c.top + c.height / 2)) --positioned; // off screen
    }
    return { circles, labels, positioned, hidden, view: window.fleetView.map().view() };
  });
}

// Problems with a layout: overlapping circles or labels, clusters that do not add up.
function layoutProblems(l) {
  const problems = [];
  const c = l.circles;
  for (let i = 0; i < c.length && problems.length < 3; ++i) {
    for (let j = i + 1; j < c.length; ++j) {
      const d = Math.hypot(c[i].x - c[j].x, c[i].y - c[j].y);
      if (d < c[i].r + c[j].r - 0.5) {
        problems.push(`${c[i].kind} ${c[i].key || c[i].count} and ${c[j].kind} ${c[j].key || c[j].count} overlap (${d.toFixed(1)} px apart, radii ${c[i].r.toFixed(1)}, ${c[j].r.toFixed(1)})`);
        break;
      }
    }
  }
  const b = l.labels;
  for (let i = 0; i < b.length && problems.length < 6; ++i) {
    for (let j = i + 1; j < b.length; ++j) {
      const p = b[i].box;
      const q = b[j].box;
      if (p[0] < q[2] - 0.5 && q[0] < p[2] - 0.5 && p[1] < q[3] - 0.5 && q[1] < p[3] - 0.5) {
        problems.push(`labels ${b[i].text} and ${b[j].text} overlap`);
        break;
      }
    }
  }
  const clustered = c.filter((x) => x.kind === 'cluster').reduce((a, x) => a + x.count, 0);
  // A cluster counts two or more; the badge beside the selected vehicle one or more, as "+N".
  if (c.some((x) => x.kind === 'cluster' && (x.badge ? `+${x.count}` !== x.text || x.count < 1 : x.count < 2 || String(x.count) !== x.text))) {
    problems.push('a cluster without its count');
  }
  if (clustered !== l.hidden) problems.push(`clusters count ${clustered} vehicles, ${l.hidden} markers are hidden in them`);
  return problems;
}

// The world point under a screen point of the map, for the view `v`.
function worldAt(v, X, Y) { return [(X - v.tx) / v.s, (v.ty - Y) / v.s]; }

module.exports = { sleep, until, tableRows, mapMarkers, mapLayout, layoutProblems, worldAt };
