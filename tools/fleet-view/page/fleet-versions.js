// Fleet view versions: what differs between the VDA 5050 versions the page speaks, as
// tables, and the few readers that walk them. A vehicle's major version is the topic
// level it is heard on (INTERFACE/v2/... or INTERFACE/v3/...), its minor the header
// version of its connection message (of its state while no connection message came);
// the page writes to it on that topic level with the header version of that minor.
// Shared by the page (a classic script: window.FleetVersions) and by the master
// control in node (module.exports). Keeps no state.
(function (root) {
  'use strict';

  // The versions spoken, oldest first: the header written for a vehicle that announces
  // that minor, and the topic level of its major.
  const VERSIONS = [
    { name: '2.0', header: '2.0.0', major: 'v2' },
    { name: '2.1', header: '2.1.0', major: 'v2' },
    { name: '3.0', header: '3.0.0', major: 'v3' },
  ];

  // Per topic level: where the members the page shows are in that major's state and
  // visualization, and how its instant actions and orders are written.
  const MAJORS = {
    v2: {
      position: 'agvPosition', localized: 'positionInitialized',
      power: 'batteryState', charge: 'batteryCharge',
      eStop: 'eStop',
      // The list in the state that carries the states of instant actions.
      instantActionStates: 'actionStates',
      actionDescription: 'actionDescription',
      // null: each action's own blocking type (HARD for pause and cancel).
      instantBlockingType: null,
      // Edges of an order name their start and end nodes.
      edgesNameNodes: true,
      // cancelOrder names the order it cancels (an orderId parameter).
      cancelNamesOrder: false,
      // The instant actions' states stay listed until clearInstantActions; a full list
      // refuses every other instant action.
      keepsInstantStates: false,
      // Error levels by how the page colours them.
      errorSeverity: { WARNING: 'warning', FATAL: 'fatal' },
    },
    v3: {
      position: 'mobileRobotPosition', localized: 'localized',
      power: 'powerSupply', charge: 'stateOfCharge',
      eStop: 'activeEmergencyStop',
      instantActionStates: 'instantActionStates',
      actionDescription: 'actionDescriptor',
      // 3.0: "The blockingType of an instant action is always NONE".
      instantBlockingType: 'NONE',
      edgesNameNodes: false,
      cancelNamesOrder: true,
      keepsInstantStates: true,
      // CRITICAL: the vehicle cannot go on with its order.
      errorSeverity: { WARNING: 'warning', URGENT: 'warning', CRITICAL: 'fatal', FATAL: 'fatal' },
    },
  };

  // Every error level of any version, most severe last (the error log's selector).
  const ERROR_LEVELS = ['WARNING', 'URGENT', 'CRITICAL', 'FATAL'];

  const finite = (n) => typeof n === 'number' && Number.isFinite(n);
  const obj = (x) => (x && typeof x === 'object' && !Array.isArray(x) ? x : null);

  function majorOf(level) { return Object.prototype.hasOwnProperty.call(MAJORS, level) ? MAJORS[level] : null; }

  // The version the page speaks to a vehicle on topic level `major` whose header says
  // `announced`: that minor when the page knows it, the newest of the major for a newer
  // minor, the oldest while nothing (or another major's version) was announced. Returns
  // { header, name, major, announced, mismatch } (mismatch: the header names another
  // major than the topic, whose level wins: it is where the vehicle listens).
  function spoken(major, announced) {
    const own = VERSIONS.filter((x) => x.major === major);
    const text = typeof announced === 'string' ? announced : '';
    const m = /^(\d+)\.(\d+)(?:\.|$)/.exec(text);
    let pick = own[0];
    let mismatch = false;
    if (m) {
      if (`v${m[1]}` !== major) {
        mismatch = true;
      } else {
        const exact = own.find((x) => x.name === `${m[1]}.${m[2]}`);
        const older = own.filter((x) => Number(x.name.split('.')[1]) < Number(m[2]));
        pick = exact || (older.length ? older[older.length - 1] : own[0]);
      }
    }
    return { header: pick.header, name: pick.name, major, announced: text, mismatch };
  }

  // A position { x, y, theta, localized } from a state or visualization of `major`, or null.
  function position(major, msg) {
    const t = MAJORS[major];
    const p = obj(msg[t.position]);
    if (!p || !finite(p.x) || !finite(p.y)) return null;
    return { x: p.x, y: p.y, theta: finite(p.theta) ? p.theta : 0, localized: p[t.localized] === true };
  }

  // What the page shows of a state of `major`, under one set of names: charge (a number
  // or null) and charging, the e-stop, the position, and where each was read.
  function readState(major, msg) {
    const t = MAJORS[major];
    const power = obj(msg[t.power]);
    const safety = obj(msg.safetyState);
    const estop = safety ? safety[t.eStop] : undefined;
    return {
      charge: power && finite(power[t.charge]) ? power[t.charge] : null,
      charging: !!(power && power.charging === true),
      eStop: typeof estop === 'string' ? estop : estop === undefined || estop === null ? '' : String(estop),
      position: position(major, msg),
      chargeName: `${t.power}.${t.charge}`,
      eStopName: `safetyState.${t.eStop}`,
      positionName: t.position,
    };
  }

  // The states of instant actions in a state of `major` (an array, maybe empty).
  function instantActionStates(major, msg) {
    const list = msg[MAJORS[major].instantActionStates];
    return Array.isArray(list) ? list : [];
  }

  // 'warning' or 'fatal' for an error level of `major` (an unknown level: 'warning').
  function severity(major, level) {
    const s = MAJORS[major] && MAJORS[major].errorSeverity[level];
    return s || 'warning';
  }

  // One instant action as `major` writes it: `def` is { type, blocking }; `parameters`
  // an array of { key, value } (none by default).
  function instantAction(major, def, actionId, description, parameters) {
    const t = MAJORS[major];
    return { actionId, actionType: def.type, blockingType: t.instantBlockingType || def.blocking,
      [t.actionDescription]: description, actionParameters: parameters || [] };
  }

  // The error a 3.0 vehicle reports while its instantActionStates is full.
  const STATES_FULL = 'INSTANT_ACTION_STATES_FULL';
  const CLEAR = { type: 'clearInstantActions', blocking: 'NONE' };

  // True when a state of `major` says its instant actions' list is full.
  function instantStatesFull(major, msg) {
    return !!(MAJORS[major] && MAJORS[major].keepsInstantStates && Array.isArray(msg && msg.errors) &&
      msg.errors.some((e) => e && e.errorType === STATES_FULL));
  }

  // How many of the instant actions listed in a state of `major` are over (FINISHED or
  // FAILED): what clearInstantActions would remove.
  function finishedInstantStates(major, msg) {
    return instantActionStates(major, msg).filter((a) => a && (a.actionStatus === 'FINISHED' || a.actionStatus === 'FAILED')).length;
  }

  const api = { VERSIONS, MAJORS, ERROR_LEVELS, STATES_FULL, CLEAR, majorOf, spoken, position, readState, instantActionStates,
    severity, instantAction, instantStatesFull, finishedInstantStates };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.FleetVersions = api;
})(this);
