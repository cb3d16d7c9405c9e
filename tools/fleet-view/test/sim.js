// Many simulated vehicles from one MQTT client, for the fleet view's test: each has a
// retained ONLINE connection message, answers a stateRequest with its state (the
// action FINISHED in it) and, when asked, publishes states at a rate of its own while
// driving around a square of 4 m. Everything it received on instantActions is kept.
'use strict';
const mqtt = require('mqtt');

class SimFleet {
  // options: { url, iface, manufacturer, count, cols, spacing }
  constructor(options) {
    this.url = options.url;
    this.iface = options.iface;
    this.manufacturer = options.manufacturer;
    this.count = options.count;
    this.cols = options.cols || Math.ceil(Math.sqrt(options.count * 1.6));
    this.spacing = options.spacing || 5;
    this.serials = Array.from({ length: this.count }, (_, k) => `s${String(k).padStart(4, '0')}`);
    this.received = []; // { serial, at, msg }
    this.headerIds = new Map();
    this.client = null;
    this.timer = null;
    this.t0 = Date.now();
  }

  topic(serial, kind) { return `${this.iface}/v2/${this.manufacturer}/${serial}/${kind}`; }

  header(serial, kind) {
    const t = this.topic(serial, kind);
    const h = this.headerIds.get(t) ?? 0;
    this.headerIds.set(t, h + 1);
    return { headerId: h, timestamp: new Date().toISOString(), version: '2.0.0', manufacturer: this.manufacturer,
      serialNumber: serial };
  }

  start() {
    return new Promise((resolve, reject) => {
      const c = mqtt.connect(this.url, { clientId: `fleet-view-sim-${this.iface}-${process.pid}` });
      this.client = c;
      c.once('error', reject);
      c.on('message', (topic, payload) => this.onInstantActions(topic, payload));
      c.once('connect', () => {
        c.subscribe(`${this.iface}/v2/${this.manufacturer}/+/instantActions`, { qos: 1 }, (err) => {
          if (err) return reject(err);
          let left = this.serials.length;
          for (const s of this.serials) {
            this.publishConnection(s, 'ONLINE', () => { if (--left === 0) resolve(this); });
          }
        });
      });
    });
  }

  publishConnection(serial, connectionState, done) {
    this.client.publish(this.topic(serial, 'connection'),
      JSON.stringify({ ...this.header(serial, 'connection'), connectionState }), { qos: 1, retain: true }, done);
  }

  // Vehicle k's state at time t: driving around its own square of 4 m.
  state(k, extra) {
    const serial = this.serials[k];
    const cx = (k % this.cols) * this.spacing;
    const cy = Math.floor(k / this.cols) * this.spacing;
    const phase = ((Date.now() - this.t0) / 8000 + k / 7) % 1;
    const side = Math.floor(phase * 4);
    const f = phase * 4 - side;
    const corners = [[0, 0], [4, 0], [4, 4], [0, 4]];
    const [ax, ay] = corners[side];
    const [bx, by] = corners[(side + 1) % 4];
    const nodes = [1, 2, 3].map((i) => {
      const [nx, ny] = corners[(side + i) % 4];
      return { nodeId: `c${k}-${(side + i) % 4}`, sequenceId: 2 * i, released: i <= 2, nodePosition: { x: cx + nx, y: cy + ny, mapId: 'floor' } };
    });
    return {
      ...this.header(serial, 'state'),
      orderId: `o${k}`, orderUpdateId: 0, lastNodeId: `c${k}-${side}`, lastNodeSequenceId: 0,
      nodeStates: nodes, edgeStates: [], driving: true, paused: false, newBaseRequest: false,
      actionStates: (extra && extra.actionStates) || [],
      batteryState: { batteryCharge: 90, charging: false }, operatingMode: 'AUTOMATIC', errors: [],
      safetyState: { eStop: 'NONE', fieldViolation: false },
      agvPosition: { x: cx + ax + (bx - ax) * f, y: cy + ay + (by - ay) * f, theta: Math.atan2(by - ay, bx - ax),
        mapId: 'floor', positionInitialized: true },
    };
  }

  publishState(k, extra) {
    this.client.publish(this.topic(this.serials[k], 'state'), JSON.stringify(this.state(k, extra)), { qos: 0 });
  }

  onInstantActions(topic, payload) {
    const serial = topic.split('/')[3];
    let msg;
    try { msg = JSON.parse(payload.toString('utf8')); } catch (e) { return; }
    this.received.push({ serial, at: Date.now(), msg });
    const k = this.serials.indexOf(serial);
    const actions = Array.isArray(msg.actions) ? msg.actions : [];
    const done = actions.filter((a) => a && a.actionType === 'stateRequest');
    if (k >= 0 && done.length) {
      this.publishState(k, { actionStates: done.map((a) => ({ actionId: a.actionId, actionType: a.actionType, actionStatus: 'FINISHED' })) });
    }
  }

  // States at `hz` per vehicle and second, spread evenly over 10 ms ticks.
  startPeriodic(hz) {
    const perTick = (this.count * hz) / 100;
    let carry = 0;
    let next = 0;
    this.timer = setInterval(() => {
      carry += perTick;
      while (carry >= 1) {
        this.publishState(next);
        next = (next + 1) % this.count;
        carry -= 1;
      }
    }, 10);
  }

  stopPeriodic() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  stop() {
    this.stopPeriodic();
    return new Promise((resolve) => (this.client ? this.client.end(true, {}, resolve) : resolve()));
  }
}

module.exports = { SimFleet };
