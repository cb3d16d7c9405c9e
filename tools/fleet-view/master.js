// A small master control for the simulated fleet: keeps every vehicle it hears on
// INTERFACE/v2/+/+/state or INTERFACE/v3/+/+/state busy with orders on a grid of
// positioned nodes, each order in the vehicle's own version (page/fleet-versions.js). Each order has
// a released base of BASE nodes past the vehicle's node and a HORIZON of unreleased
// ones; when the base is done the horizon is released by an update (same orderId,
// orderUpdateId + 1, starting at the node where the vehicle stands), and when nothing
// is left (after a cancelOrder, say) a new order starts there. A vehicle that keeps its
// instant actions' states until clearInstantActions (3.0) is sent one when its list is
// full or holds CLEAR_AT finished ones, so it takes instant actions over a long run.
'use strict';
const mqtt = require('mqtt');
const versions = require('./page/fleet-versions');

const BASE = 2;
const HORIZON = 2;
const RESEND_MS = 4000;
const CLEAR_AT = 32;

class Grid {
  constructor(size, spacing) {
    this.size = size;
    this.spacing = spacing;
  }
  id(i, j) { return `n${i}-${j}`; }
  parse(id) {
    const m = /^n(\d+)-(\d+)$/.exec(id || '');
    if (!m) return null;
    const i = Number(m[1]);
    const j = Number(m[2]);
    return i < this.size && j < this.size ? [i, j] : null;
  }
  position(id) {
    const [i, j] = this.parse(id);
    return { x: i * this.spacing, y: j * this.spacing, mapId: 'floor' };
  }
  nearest(x, y) {
    const c = (v) => Math.min(this.size - 1, Math.max(0, Math.round(v / this.spacing)));
    return this.id(c(x), c(y));
  }
  // Start node of the k-th vehicle: spread over the grid, two apart.
  start(k) {
    const per = Math.ceil(this.size / 2);
    return this.id((k % per) * 2 % this.size, (Math.floor(k / per) * 2) % this.size);
  }
  // A random walk that does not turn straight back.
  walk(from, steps, previous, random) {
    const out = [];
    let cur = this.parse(from);
    let prev = previous ? this.parse(previous) : null;
    for (let s = 0; s < steps; ++s) {
      const next = [[1, 0], [-1, 0], [0, 1], [0, -1]]
        .map(([di, dj]) => [cur[0] + di, cur[1] + dj])
        .filter(([i, j]) => i >= 0 && j >= 0 && i < this.size && j < this.size)
        .filter(([i, j]) => !prev || i !== prev[0] || j !== prev[1]);
      const pick = next[Math.floor(random() * next.length)];
      out.push(this.id(pick[0], pick[1]));
      prev = cur;
      cur = pick;
    }
    return out;
  }
}

class Master {
  // options: { url, interface, gridSize, spacing, seed, log }
  constructor(options) {
    this.url = options.url;
    this.iface = options.interface || 'uagv';
    this.grid = new Grid(options.gridSize || 10, options.spacing || 2);
    this.log = options.log || (() => {});
    let seed = options.seed || 1;
    this.random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    this.vehicles = new Map();
    this.extra = new Map(); // nodes off the grid where a vehicle stopped -> position
    this.headerIds = new Map();
    this.ordersSent = 0;
    this.updatesSent = 0;
    this.clearsSent = 0;
    this.client = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const c = mqtt.connect(this.url, { clientId: `fleet-master-${process.pid}`, reconnectPeriod: 1000 });
      this.client = c;
      c.once('connect', () => {
        const topics = Object.keys(versions.MAJORS).map((m) => `${this.iface}/${m}/+/+/state`);
        c.subscribe(topics, { qos: 0 }, (err) => (err ? reject(err) : resolve()));
      });
      c.once('error', reject);
      c.on('message', (topic, payload) => this.onState(topic, payload));
    });
  }

  stop() {
    return new Promise((resolve) => (this.client ? this.client.end(true, {}, resolve) : resolve()));
  }

  vehicle(major, manufacturer, serial) {
    const key = `${major}/${manufacturer}/${serial}`;
    let v = this.vehicles.get(key);
    if (!v) {
      v = { major, manufacturer, serial, index: this.vehicles.size, orderId: '', updateId: 0, count: 0, version: versions.spoken(major, ''),
        horizon: [], lastSent: 0, awaiting: null, previous: null, clearedAt: 0, clears: 0 };
      this.vehicles.set(key, v);
    }
    return v;
  }

  onState(topic, payload) {
    const levels = topic.split('/');
    if (levels.length !== 5 || !versions.majorOf(levels[1])) return;
    let s;
    try {
      s = JSON.parse(payload.toString('utf8'));
    } catch (e) {
      return;
    }
    if (!s || typeof s !== 'object') return;
    const v = this.vehicle(levels[1], levels[2], levels[3]);
    if (typeof s.version === 'string' && s.version !== v.version.announced) v.version = versions.spoken(v.major, s.version);
    const reading = versions.readState(v.major, s);
    const now = Date.now();
    if (versions.MAJORS[v.major].keepsInstantStates && now - v.clearedAt >= RESEND_MS &&
        (versions.instantStatesFull(v.major, s) || versions.finishedInstantStates(v.major, s) >= CLEAR_AT)) {
      this.clear(v, now);
    }
    if (v.awaiting && s.orderId === v.awaiting.orderId && s.orderUpdateId === v.awaiting.updateId) v.awaiting = null;
    if (v.awaiting && now - v.lastSent < RESEND_MS) return;
    v.awaiting = null;
    const nodes = Array.isArray(s.nodeStates) ? s.nodeStates : [];
    const eStop = reading.eStop;
    if (s.driving || s.paused || (eStop && eStop !== 'NONE') || nodes.some((n) => n && n.released)) return;
    const here = this.grid.parse(s.lastNodeId) ? s.lastNodeId : this.grid.start(v.index);
    if (nodes.length && s.orderId === v.orderId && s.lastNodeId === here) {
      this.send(v, here, s.lastNodeSequenceId, v.updateId + 1, v.horizon);
      return;
    }
    v.orderId = `${v.serial}-o${++v.count}`;
    v.previous = null;
    // A vehicle stopped between two nodes (a cancelOrder on an edge) starts from a node
    // where it stands, then drives to the nearest grid node. One that does not know
    // where it is yet starts at its own start node of the grid.
    const p = reading.position;
    const at = this.grid.position(here);
    if (p && p.localized && Math.hypot(p.x - at.x, p.y - at.y) > 0.05) {
      const start = `${v.serial}-at${v.count}`;
      this.extra.set(start, { x: p.x, y: p.y, mapId: at.mapId });
      this.send(v, start, 0, 0, [this.grid.nearest(p.x, p.y)]);
    } else {
      this.send(v, here, 0, 0, []);
    }
  }

  // clearInstantActions (its actionId names the master and the vehicle's count).
  clear(v, now) {
    v.clearedAt = now;
    const topic = `${this.iface}/${v.major}/${v.manufacturer}/${v.serial}/instantActions`;
    const headerId = this.headerIds.get(topic) ?? 0;
    this.headerIds.set(topic, headerId + 1);
    const msg = {
      headerId,
      timestamp: new Date(now).toISOString(),
      version: v.version.header,
      manufacturer: v.manufacturer,
      serialNumber: v.serial,
      actions: [versions.instantAction(v.major, versions.CLEAR, `master-clear-${v.serial}-${++v.clears}`, 'fleet master')],
    };
    ++this.clearsSent;
    this.client.publish(topic, JSON.stringify(msg), { qos: 1 });
    this.log(`clearInstantActions to ${v.serial}`);
  }

  positionOf(id) { return this.extra.get(id) || this.grid.position(id); }

  // Releases `released` (the old horizon) plus fresh nodes up to BASE, and a new horizon.
  send(v, from, firstSeq, updateId, released) {
    const base = released.slice(0, BASE);
    const walkFrom = base.length ? base[base.length - 1] : from;
    const before = base.length > 1 ? base[base.length - 2] : base.length ? from : v.previous;
    const more = this.grid.walk(walkFrom, BASE - base.length + HORIZON, before, this.random);
    const all = base.concat(more);
    const ids = [from].concat(all);
    const nodes = ids.map((id, k) => ({
      nodeId: id,
      sequenceId: firstSeq + 2 * k,
      released: k <= BASE,
      nodePosition: this.positionOf(id),
      actions: [],
    }));
    const edges = [];
    const nameNodes = versions.MAJORS[v.major].edgesNameNodes;
    for (let k = 1; k < ids.length; ++k) {
      edges.push({
        edgeId: `${ids[k - 1]}>${ids[k]}`,
        sequenceId: firstSeq + 2 * k - 1,
        released: k <= BASE,
        ...(nameNodes ? { startNodeId: ids[k - 1], endNodeId: ids[k] } : {}),
        actions: [],
      });
    }
    v.updateId = updateId;
    v.horizon = ids.slice(BASE + 1);
    v.previous = ids[BASE - 1];
    const topic = `${this.iface}/${v.major}/${v.manufacturer}/${v.serial}/order`;
    const headerId = this.headerIds.get(topic) ?? 0;
    this.headerIds.set(topic, headerId + 1);
    const order = {
      headerId,
      timestamp: new Date().toISOString(),
      version: v.version.header,
      manufacturer: v.manufacturer,
      serialNumber: v.serial,
      orderId: v.orderId,
      orderUpdateId: updateId,
      nodes,
      edges,
    };
    v.awaiting = { orderId: v.orderId, updateId };
    v.lastSent = Date.now();
    if (updateId === 0) ++this.ordersSent;
    else ++this.updatesSent;
    this.client.publish(topic, JSON.stringify(order), { qos: 1 });
    this.log(`order ${v.orderId}/${updateId} to ${v.serial}: ${ids.join(' ')}`);
  }
}

module.exports = { Master, Grid };
