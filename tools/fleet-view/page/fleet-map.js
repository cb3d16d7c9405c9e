// Fleet view map: vehicles and their routes in the vehicles' own coordinates (x right,
// y up, theta counter-clockwise from x), with zoom and pan (wheel, drag, keyboard,
// buttons), markers that shrink as the view zooms out and gather into counted clusters
// where they would overlap, and labels only where they fit. Classic script beside
// fleet-view.js; defines window.FleetMap. Not thread-safe (the page's main thread only).
//
// Screen from world: X = x * s + tx, Y = -y * s + ty (the world group's matrix). Routes
// and markers live in world units; clusters and labels in screen pixels.
(function () {
  'use strict';

  const SVG_NS = 'http://www.w3.org/2000/svg';
  // A cluster takes the colour of its most severe member.
  const SEVERITY = ['fatal', 'paused', 'warning', 'offline', 'driving', 'idle'];
  const R_MIN = 5; // marker radius on screen, px
  const R_MAX = 12;
  const VEHICLE_RADIUS_M = 0.6;
  const CLUSTER_R = 9; // px; markers closer than two of these (and a gap) are grouped
  const GAP = 2;
  const LABEL_PX = 11;
  const MAX_LABELS = 150;
  const S_MIN = 0.02; // px per metre
  const S_MAX = 500;
  const MARGIN = 24;
  const FIT_MIN_M = 6; // a fit shows at least this much floor, so one vehicle keeps its surroundings
  const BADGE_R = 7; // px: the count of vehicles hidden where the selected one stands

  function svg(tag, attrs) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }

  function setAttr(e, name, value) {
    if (e.getAttribute(name) !== value) e.setAttribute(name, value);
  }

  // o: { svg, vehicles() -> iterable, selectedKey() -> key|null, statusOf(v),
  //      routesFor(v) -> bool, routePoints(v) -> {base, horizon}, routeColour(v),
  //      lowBattery(v) -> bool, onSelect(key), onFollowChange(bool) }
  function create(o) {
    const root = o.svg;
    const world = root.querySelector('#world');
    const routesG = root.querySelector('#routes');
    const markersG = root.querySelector('#markers');
    const clustersG = root.querySelector('#clusters');
    const labelsG = root.querySelector('#labels');
    const view = { s: 20, tx: 0, ty: 0 };
    let width = 400;
    let height = 300;
    let auto = true; // fits itself to what is drawn until the user zooms or pans
    let follow = false;
    let bounds = null; // world box of everything drawn since the last fit
    let radius = R_MAX;
    let scale = 1; // a marker's scale: its unit shape to `radius` px
    let viewChanged = true;
    let layoutDirty = true;
    let frameRequested = false;
    const clusterPool = []; // { g, circle, text, title, members }
    const labelPool = []; // { t, key }
    const measure = document.createElement('canvas').getContext('2d');
    measure.font = `${LABEL_PX}px system-ui, sans-serif`;
    const stats = { layouts: 0, clusters: 0, labels: 0, layoutMs: 0 };

    function invalidate() {
      layoutDirty = true;
      if (!frameRequested) {
        frameRequested = true;
        requestAnimationFrame(() => { frameRequested = false; render(); });
      }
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

    function clampS(s) { return Math.min(S_MAX, Math.max(S_MIN, s)); }

    function fitBox(b) {
      if (!b) return;
      const w = Math.max(b.maxX - b.minX, FIT_MIN_M);
      const h = Math.max(b.maxY - b.minY, FIT_MIN_M);
      view.s = clampS(Math.min((width - 2 * MARGIN) / w, (height - 2 * MARGIN) / h));
      view.tx = width / 2 - ((b.minX + b.maxX) / 2) * view.s;
      view.ty = height / 2 + ((b.minY + b.maxY) / 2) * view.s;
      viewChanged = true;
    }

    // Everything shown, from scratch; the view follows what is drawn again.
    function fit() {
      bounds = null;
      for (const v of o.vehicles()) {
        if (!v.shown) continue;
        if (v.position) grow(v.position.x, v.position.y);
        if (o.routesFor(v)) {
          const r = o.routePoints(v);
          for (const [x, y] of r.base.concat(r.horizon)) grow(x, y);
        }
      }
      auto = true;
      setFollow(false);
      fitBox(bounds);
      invalidate();
    }

    function userMoved() {
      auto = false;
      invalidate();
    }

    function zoomAt(X, Y, factor) {
      const s = clampS(view.s * factor);
      const wx = (X - view.tx) / view.s;
      const wy = (view.ty - Y) / view.s;
      view.s = s;
      view.tx = X - wx * s;
      view.ty = Y + wy * s;
      viewChanged = true;
      userMoved();
    }

    function panBy(dx, dy) {
      view.tx += dx;
      view.ty += dy;
      viewChanged = true;
      setFollow(false);
      userMoved();
    }

    function setFollow(on) {
      const was = follow;
      follow = !!on;
      if (follow) auto = false;
      if (was !== follow && o.onFollowChange) o.onFollowChange(follow);
      invalidate();
    }

    function centreOn(v) {
      if (!v || !v.position) return;
      const tx = width / 2 - v.position.x * view.s;
      const ty = height / 2 + v.position.y * view.s;
      if (Math.abs(tx - view.tx) > 0.01 || Math.abs(ty - view.ty) > 0.01) {
        view.tx = tx;
        view.ty = ty;
        viewChanged = true;
      }
    }

    function placeMarker(v) {
      const p = v.position;
      const deg = (p.theta * 180) / Math.PI;
      setAttr(v.marker, 'transform', `translate(${p.x} ${p.y}) rotate(${deg}) scale(${scale})`);
    }

    function showMarker(v) {
      const visible = v.shown && !v.inCluster;
      if (v.marker && v.markerVisible !== visible) {
        v.marker.style.display = visible ? '' : 'none';
        v.markerVisible = visible;
      }
      const d = v.shown ? '' : 'none';
      for (const r of [v.base, v.horizon]) if (r && r.style.display !== d) r.style.display = d;
    }

    // A vehicle's position, state or route changed. Returns nothing; draws at render().
    function update(v) {
      const selected = v.key === o.selectedKey();
      let grew = false;
      if (v.position) {
        if (!v.marker) {
          const g = svg('g', { class: 'vehicle' });
          g.dataset.key = v.key;
          g.appendChild(svg('circle', { class: 'halo', r: '1.55' }));
          // Heading: the arrow's tip points along +x before the rotation by theta.
          g.appendChild(svg('path', { class: 'body', d: 'M 1 0 L -0.7 0.68 L -0.36 0 L -0.7 -0.68 Z' }));
          g.appendChild(svg('circle', { class: 'body', r: '0.34' }));
          g.appendChild(svg('title', {}));
          markersG.appendChild(g);
          v.marker = g;
          v.markerVisible = true;
          showMarker(v);
        }
        placeMarker(v);
        // Only what is shown widens the view: a filter's fit stays on what it shows.
        if (v.shown) grew = grow(v.position.x, v.position.y) || grew;
        setAttr(v.marker, 'class', `vehicle st-${o.statusOf(v)}${selected ? ' selected' : ''}${o.lowBattery && o.lowBattery(v) ? ' low' : ''}`);
        const t = `${v.key} (${v.position.x.toFixed(2)}, ${v.position.y.toFixed(2)}, ${v.position.theta.toFixed(2)} rad)`;
        if (v.marker.lastChild.textContent !== t) v.marker.lastChild.textContent = t;
      }
      const r = o.routesFor(v) ? o.routePoints(v) : { base: [], horizon: [] };
      const colour = o.routeColour(v);
      for (const route of ['base', 'horizon']) {
        const pts = r[route];
        if (pts.length < 2) {
          if (v[route]) setAttr(v[route], 'points', '');
          continue;
        }
        if (!v[route]) {
          v[route] = svg('polyline', { class: `route ${route}` });
          v[route].dataset.key = v.key;
          routesG.appendChild(v[route]);
          showMarker(v);
        }
        setAttr(v[route], 'points', pts.map((q) => `${q[0]},${q[1]}`).join(' '));
        setAttr(v[route], 'class', `route ${route}${selected ? ' selected' : ''}`);
        if (v[route].style.stroke !== colour) v[route].style.stroke = colour;
        if (v.shown) for (const [x, y] of pts) grew = grow(x, y) || grew;
      }
      if (grew && auto) fitBox(bounds);
      layoutDirty = true;
    }

    // The selected vehicle is drawn on top: its marker and routes last in their groups.
    function raise(v) {
      if (!v) return;
      if (v.marker) markersG.appendChild(v.marker);
      if (v.base) routesG.appendChild(v.base);
      if (v.horizon) routesG.appendChild(v.horizon);
    }

    function remove(v) {
      for (const e of [v.marker, v.base, v.horizon]) if (e) e.remove();
      v.marker = v.base = v.horizon = null;
    }

    function reset() {
      bounds = null;
      auto = true;
      setFollow(false);
      layoutDirty = true;
    }

    function applyView() {
      world.setAttribute('transform', `matrix(${view.s} 0 0 ${-view.s} ${view.tx} ${view.ty})`);
      // Route widths in world units: a non-scaling stroke costs a layout per shape.
      routesG.style.setProperty('--w', String(1.6 / view.s));
      const r = Math.min(R_MAX, Math.max(R_MIN, VEHICLE_RADIUS_M * view.s));
      const k = r / view.s;
      if (Math.abs(k - scale) > scale * 1e-3) {
        radius = r;
        scale = k;
        for (const v of o.vehicles()) if (v.marker) placeMarker(v);
      }
      viewChanged = false;
      layoutDirty = true;
    }

    function labelWidth(v) {
      if (v.labelText !== v.serial) {
        v.labelText = v.serial;
        v.labelWidth = measure.measureText(v.serial).width;
      }
      return v.labelWidth;
    }

    // Groups vehicles whose markers would overlap (leader clustering on a grid of
    // cells: leaders stay at least D apart, so no two drawn circles overlap), then
    // places labels greedily where they overlap no other label and no cluster. The
    // selected vehicle is never in a cluster: it is drawn itself, and the vehicles
    // that would overlap it or its badge are counted in that badge ("+2") beside it.
    function layout() {
      const t0 = performance.now();
      const D = 2 * Math.max(radius, CLUSTER_R) + GAP;
      const selKey = o.selectedKey();
      const cells = new Map();
      const leaders = [];
      const singles = [];
      const was = [];
      let selected = null;
      for (const v of o.vehicles()) if (v.key === selKey && v.marker && v.shown) selected = v;
      // The badge's centre, off the selected marker's lower right; vehicles nearer the
      // selected one than DS join the badge, so no other circle reaches it.
      const badgeOff = radius + BADGE_R + 1;
      const DS = Math.max(D, badgeOff + BADGE_R + Math.max(radius, CLUSTER_R) + GAP);
      const selGroup = selected ? { X: selected.position.x * view.s + view.tx, Y: -selected.position.y * view.s + view.ty, members: [] } : null;
      for (const v of o.vehicles()) {
        if (!v.marker) continue;
        if (v.inCluster) was.push(v);
        v.inCluster = false;
        if (!v.shown) continue;
        const X = v.position.x * view.s + view.tx;
        const Y = -v.position.y * view.s + view.ty;
        v.screenX = X;
        v.screenY = Y;
        if (v === selected || X < -D || Y < -D || X > width + D || Y > height + D) {
          singles.push(v);
          continue;
        }
        if (selGroup && (selGroup.X - X) ** 2 + (selGroup.Y - Y) ** 2 < DS * DS) {
          selGroup.members.push(v);
          continue;
        }
        const cx = Math.floor(X / D);
        const cy = Math.floor(Y / D);
        let leader = null;
        for (let i = cx - 1; i <= cx + 1 && !leader; ++i) {
          for (let j = cy - 1; j <= cy + 1 && !leader; ++j) {
            const list = cells.get(i * 65536 + j);
            if (!list) continue;
            for (const l of list) {
              if ((l.X - X) ** 2 + (l.Y - Y) ** 2 < D * D) { leader = l; break; }
            }
          }
        }
        if (leader) { leader.members.push(v); continue; }
        const l = { X, Y, members: [v] };
        leaders.push(l);
        const key = cx * 65536 + cy;
        if (!cells.has(key)) cells.set(key, []);
        cells.get(key).push(l);
      }
      let used = 0;
      const obstacles = new Map(); // cell of 64 px -> boxes [x0, y0, x1, y1]
      const addBox = (b) => {
        for (let i = Math.floor(b[0] / 64); i <= Math.floor(b[2] / 64); ++i) {
          for (let j = Math.floor(b[1] / 64); j <= Math.floor(b[3] / 64); ++j) {
            const k = i * 65536 + j;
            if (!obstacles.has(k)) obstacles.set(k, []);
            obstacles.get(k).push(b);
          }
        }
      };
      const overlaps = (b) => {
        for (let i = Math.floor(b[0] / 64); i <= Math.floor(b[2] / 64); ++i) {
          for (let j = Math.floor(b[1] / 64); j <= Math.floor(b[3] / 64); ++j) {
            const list = obstacles.get(i * 65536 + j);
            if (list && list.some((c) => b[0] < c[2] && c[0] < b[2] && b[1] < c[3] && c[1] < b[3])) return true;
          }
        }
        return false;
      };
      const groups = leaders.slice();
      if (selGroup && selGroup.members.length) {
        const k = badgeOff / Math.SQRT2;
        groups.push({ X: selGroup.X + k, Y: selGroup.Y + k, members: selGroup.members, badge: true });
      }
      for (const l of groups) {
        if (l.members.length === 1 && !l.badge) { singles.push(l.members[0]); continue; }
        let worst = SEVERITY.length - 1;
        for (const v of l.members) {
          v.inCluster = true;
          if (v.markerVisible) showMarker(v);
          worst = Math.min(worst, SEVERITY.indexOf(o.statusOf(v)));
        }
        if (used === clusterPool.length) {
          const g = svg('g', { class: 'cluster' });
          const circle = svg('circle', { r: String(CLUSTER_R) });
          const text = svg('text', { 'text-anchor': 'middle', dy: '0.35em' });
          const title = svg('title', {});
          g.append(circle, text, title);
          g.dataset.index = String(clusterPool.length);
          clustersG.appendChild(g);
          clusterPool.push({ g, circle, text, title, members: null });
        }
        const c = clusterPool[used++];
        c.members = l.badge ? l.members.concat([selected]) : l.members;
        c.g.style.display = '';
        const r = l.badge ? BADGE_R : CLUSTER_R;
        setAttr(c.circle, 'r', String(r));
        setAttr(c.g, 'class', `cluster st-${SEVERITY[worst]}${l.badge ? ' badge' : ''}`);
        setAttr(c.g, 'transform', `translate(${l.X.toFixed(1)} ${l.Y.toFixed(1)})`);
        c.g.dataset.count = String(l.members.length);
        const n = String(l.members.length);
        const shown = l.badge ? `+${n}` : n;
        if (c.text.textContent !== shown) c.text.textContent = shown;
        const names = l.members.slice(0, 12).map((v) => v.serial).join(', ');
        const title = `${l.badge ? `${n} more where ${selected.serial} stands` : `${n} vehicles`}: ${names}${
          l.members.length > 12 ? ', …' : ''} (click to zoom in)`;
        if (c.title.textContent !== title) c.title.textContent = title;
        addBox([l.X - r, l.Y - r, l.X + r, l.Y + r]);
      }
      for (let i = used; i < clusterPool.length; ++i) {
        clusterPool[i].g.style.display = 'none';
        clusterPool[i].members = null;
      }
      for (const v of was) if (!v.inCluster) showMarker(v); // out of a cluster again
      if (selected) addBox([selGroup.X - radius, selGroup.Y - radius, selGroup.X + radius, selGroup.Y + radius]);
      // Labels: the selected vehicle first, then in the fleet's order, where they fit.
      const sel = selected;
      const candidates = sel ? [sel].concat(singles.filter((v) => v !== sel)) : singles;
      let placed = 0;
      for (const v of candidates) {
        if (placed >= MAX_LABELS) break;
        const X = v.screenX;
        const Y = v.screenY;
        if (X < 0 || Y < 0 || X > width || Y > height) continue;
        const w = labelWidth(v) + 4;
        const box = [X - w / 2, Y - radius - LABEL_PX - 3, X + w / 2, Y - radius - 1];
        if (v !== sel && overlaps(box)) continue;
        addBox(box);
        if (placed === labelPool.length) {
          const t = svg('text', { 'text-anchor': 'middle' });
          labelsG.appendChild(t);
          labelPool.push({ t });
        }
        const lab = labelPool[placed++];
        lab.t.style.display = '';
        if (lab.t.textContent !== v.serial) lab.t.textContent = v.serial;
        lab.t.dataset.key = v.key;
        setAttr(lab.t, 'transform', `translate(${X.toFixed(1)} ${(Y - radius - 3).toFixed(1)})`);
        setAttr(lab.t, 'class', v === sel ? 'selected' : '');
      }
      for (let i = placed; i < labelPool.length; ++i) {
        labelPool[i].t.style.display = 'none';
        delete labelPool[i].t.dataset.key;
      }
      stats.layouts += 1;
      stats.clusters = used;
      stats.labels = placed;
      stats.layoutMs = performance.now() - t0;
      layoutDirty = false;
    }

    // Draws what changed since the last call. Called from the page's frame and from
    // the map's own frames after a zoom, a pan or a resize.
    function render() {
      if (follow) {
        const sel = o.selectedKey();
        let v = null;
        for (const x of o.vehicles()) if (x.key === sel) { v = x; break; }
        centreOn(v);
      }
      if (viewChanged) applyView();
      if (layoutDirty) layout();
    }

    function resize() {
      const w = Math.max(50, root.clientWidth);
      const h = Math.max(50, root.clientHeight);
      if (w === width && h === height) return;
      const cx = (width / 2 - view.tx) / view.s;
      const cy = (view.ty - height / 2) / view.s;
      width = w;
      height = h;
      root.setAttribute('viewBox', `0 0 ${w} ${h}`);
      if (auto) fitBox(bounds);
      else { view.tx = w / 2 - cx * view.s; view.ty = h / 2 + cy * view.s; viewChanged = true; }
      invalidate();
    }

    // ---- input ------------------------------------------------------------------

    let drag = null;
    let suppressClick = false;
    root.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      // The view box maps to the content box, inside the border.
      const r = root.getBoundingClientRect();
      const dy = ev.deltaMode === 1 ? ev.deltaY * 16 : ev.deltaY;
      zoomAt(ev.clientX - r.left - root.clientLeft, ev.clientY - r.top - root.clientTop, Math.exp(-dy * 0.0015));
    }, { passive: false });
    root.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      drag = { id: ev.pointerId, x: ev.clientX, y: ev.clientY, moved: false };
    });
    root.addEventListener('pointermove', (ev) => {
      if (!drag || ev.pointerId !== drag.id) return;
      const dx = ev.clientX - drag.x;
      const dy = ev.clientY - drag.y;
      if (!drag.moved && dx * dx + dy * dy < 16) return;
      if (!drag.moved) { drag.moved = true; root.setPointerCapture(ev.pointerId); root.classList.add('dragging'); }
      drag.x = ev.clientX;
      drag.y = ev.clientY;
      panBy(dx, dy);
    });
    const endDrag = (ev) => {
      if (!drag || ev.pointerId !== drag.id) return;
      if (drag.moved) suppressClick = true;
      root.classList.remove('dragging');
      drag = null;
    };
    root.addEventListener('pointerup', endDrag);
    root.addEventListener('pointercancel', endDrag);
    root.addEventListener('click', (ev) => {
      if (suppressClick) { suppressClick = false; return; }
      const g = ev.target.closest('g.vehicle, g.cluster');
      if (!g) return;
      if (g.classList.contains('vehicle')) { o.onSelect(g.dataset.key); return; }
      const c = clusterPool[Number(g.dataset.index)];
      if (!c || !c.members) return;
      // Zoom into the cluster's members: far enough that they separate, or 4 times.
      let b = null;
      for (const v of c.members) {
        const p = v.position;
        if (!b) b = { minX: p.x, maxX: p.x, minY: p.y, maxY: p.y };
        else { b.minX = Math.min(b.minX, p.x); b.maxX = Math.max(b.maxX, p.x); b.minY = Math.min(b.minY, p.y); b.maxY = Math.max(b.maxY, p.y); }
      }
      const before = view.s;
      fitBox(b);
      view.s = clampS(Math.max(before * 2, Math.min(view.s, before * 4)));
      view.tx = width / 2 - ((b.minX + b.maxX) / 2) * view.s;
      view.ty = height / 2 + ((b.minY + b.maxY) / 2) * view.s;
      setFollow(false);
      userMoved();
    });
    root.addEventListener('keydown', (ev) => {
      const step = 60;
      const k = ev.key;
      if (k === '+' || k === '=') zoomAt(width / 2, height / 2, 1.25);
      else if (k === '-' || k === '_') zoomAt(width / 2, height / 2, 0.8);
      else if (k === 'ArrowLeft') panBy(step, 0);
      else if (k === 'ArrowRight') panBy(-step, 0);
      else if (k === 'ArrowUp') panBy(0, step);
      else if (k === 'ArrowDown') panBy(0, -step);
      else if (k === 'f' || k === '0') fit();
      else if (k === 'c') setFollow(!follow);
      else return;
      ev.preventDefault();
    });
    new ResizeObserver(resize).observe(root);
    resize();

    return {
      update, raise, remove, reset, render, fit, invalidate, showMarker,
      zoomBy: (f) => zoomAt(width / 2, height / 2, f),
      setFollow,
      following: () => follow,
      // World point to screen point, and the view, for the test.
      view: () => ({ s: view.s, tx: view.tx, ty: view.ty, width, height, radius, auto, follow }),
      stats,
    };
  }

  window.FleetMap = { create };
})();
