// Fleet view model: what the page reads from a vehicle's record and messages, as pure
// functions (state colour, sort values, error texts, routes), and the page's ids.
// Classic script beside fleet-view.js; defines window.FleetModel. Keeps no state;
// called from the page's main thread.
(function () {
  'use strict';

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

  function finite(n) { return typeof n === 'number' && Number.isFinite(n); }

  function str(v) { return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v); }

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
      refs ? ' [' + refs + ']' : ''}`;
  }

  function errorsOf(s) {
    return Array.isArray(s.errors) ? s.errors.filter((e) => e && typeof e === 'object') : [];
  }

  // A stable colour per vehicle (the same after a reload): a hue from its key.
  function vehicleColour(key) {
    let h = 2166136261;
    for (let i = 0; i < key.length; ++i) h = Math.imul(h ^ key.charCodeAt(i), 16777619);
    return `hsl(${(h >>> 0) % 360} 70% 38%)`;
  }

  // What colours a vehicle, most important first. v.reading: its latest state read
  // under its version's names (FleetVersions.readState).
  function statusOf(v) {
    const s = v.state;
    if (v.connection && v.connection !== 'ONLINE') return 'offline';
    if (!s) return v.connection === 'ONLINE' ? 'idle' : 'offline';
    const estop = v.reading.eStop;
    const errors = errorsOf(s);
    if ((estop && estop !== 'NONE') || errors.some((e) => window.FleetVersions.severity(v.major, e.errorLevel) === 'fatal')) return 'fatal';
    if (s.paused) return 'paused';
    if (errors.length) return 'warning';
    return s.driving ? 'driving' : 'idle';
  }

  function sortValue(v, key) {
    const s = v.state || {};
    const r = v.reading;
    switch (key) {
      case 'manufacturer': return v.manufacturer;
      case 'serial': return v.serial;
      case 'connection': return v.connection;
      case 'version': return v.version.announced || v.version.major;
      case 'order': return `${str(s.orderId)}\u0000${String(s.orderUpdateId ?? '').padStart(10, '0')}`;
      case 'lastNode': return str(s.lastNodeId);
      case 'driving': return s.driving ? 1 : 0;
      case 'paused': return s.paused ? 1 : 0;
      case 'eStop': return r ? r.eStop : '';
      case 'battery': return r && r.charge !== null ? r.charge : -1;
      case 'mode': return str(s.operatingMode);
      case 'errors': return errorsOf(s).length;
      case 'age': return v.stateAt ? -v.stateAt : -Infinity; // oldest state first when ascending
      default: return '';
    }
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

  window.FleetModel = { randomHex, uuid, finite, str, formatAge, errorText, errorsOf, vehicleColour, statusOf, sortValue, routePoints };
})();
