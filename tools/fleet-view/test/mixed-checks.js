// The browser test's mixed fleet: real mission-agent vehicles speaking 2.1 and 3.0 (3.0
// on INTERFACE/v3/...) beside the 2.0 fleet, driven by the same master control. Checks
// that the page lists each with its version, shows a 3.0 vehicle's powerSupply,
// mobileRobotPosition and instantActionStates where a 2.x one shows batteryState,
// agvPosition and actionStates, and speaks to each in its own version (topic, header,
// member names, blocking types), every message it sent validated against that
// version's schema. Under 3.0 also: the page's cancel names the order its dialog named
// (and a vehicle that took the next order meanwhile refuses it), and however many
// instant actions the vehicle listed (the test fills its list) the cancel is taken.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startAgent, findAgent, stopChild } = require('../fleet');
const { until, tableRows, mapMarkers } = require('./page-probes');

const MANUFACTURER = 'mix';
// serial -> the version it speaks and the key the page lists it under.
const VEHICLES = [
  { serial: 'm21', protocol: '2.1', key: 'v2/mix/m21', header: '2.1.0', topic: 'uagv/v2/mix/m21/instantActions' },
  { serial: 'm30', protocol: '3.0', key: 'v3/mix/m30', header: '3.0.0', topic: 'uagv/v3/mix/m30/instantActions' },
];

// Starts the 2.1 and 3.0 vehicles on the fleet's broker (their logs in its folder);
// stop() ends them by pid.
function startMixed(fleet, edgeMs) {
  const agent = findAgent();
  const children = VEHICLES.map((x) => startAgent({ agent, workDir: fleet.workDir, logs: null, tcpPort: fleet.broker.tcpPort,
    manufacturer: MANUFACTURER, serial: x.serial, edgeMs, stateIntervalMs: 30000, iface: 'uagv', protocol: x.protocol }));
  return { children, byProtocol: (p) => children[VEHICLES.findIndex((x) => x.protocol === p)],
    stop: () => Promise.all(children.map((c) => stopChild(c, 'SIGTERM', 3000))) };
}

const near = (a, b) => Math.abs(a - b) < 1e-6;
const angleNear = (a, b) => Math.abs(Math.atan2(Math.sin(a - b), Math.cos(a - b))) < 1e-4;
const FINAL = new Set(['FINISHED', 'FAILED']);

function rowOf(page, key) {
  return page.evaluate((k) => {
    const tr = [...document.querySelectorAll('#vehicles tr[data-key]')].find((x) => x.dataset.key === k);
    if (!tr) return null;
    const cell = (c) => tr.querySelector(`td[data-col="${c}"]`);
    const out = {};
    for (const c of ['serial', 'connection', 'version', 'battery', 'eStop', 'paused']) out[c] = { text: cell(c).textContent, title: cell(c).title };
    out.action = tr.querySelector('.action-status').textContent;
    return out;
  }, key);
}

async function mixedChecks({ page, ref, check, mixed, schemasRoot, workDir }) {
  const v30 = VEHICLES[1];
  // Listed with the version of its connection message's header.
  const listed = await until('the 2.1 and 3.0 vehicles listed with their versions', 8000, async () => {
    const rows = await Promise.all(VEHICLES.map((x) => rowOf(page, x.key)));
    const sim = (await tableRows(page)).find((r) => r.key.startsWith('v2/sim/'));
    const simVersion = sim && await page.$eval(`#vehicles tr[data-key="${sim.key}"] td[data-col="version"]`, (td) => td.textContent);
    return rows.every((r, i) => r && r.connection.text === 'ONLINE' && r.version.text === VEHICLES[i].header) && simVersion === '2.0.0'
      ? { rows, simVersion } : null;
  }).catch(() => null);
  check('a mixed fleet in one page: 2.0, 2.1 and 3.0 vehicles listed with their versions (from their connection messages\' headers)',
    listed && listed.rows.every((r, i) => r.version.title.includes(`spoken to in ${VEHICLES[i].header}`)),
    listed ? listed.rows.map((r, i) => `${VEHICLES[i].key} ${r.version.text}`).concat(`v2/sim/… ${listed.simVersion}`).join(', ') : 'not listed');

  // Its 3.0 fields: a driving 3.0 vehicle's marker at its mobileRobotPosition with its
  // base route, its powerSupply in the battery cell, activeEmergencyStop in the e-stop cell.
  let mismatch = 'no localized 3.0 state';
  const shown3 = await until('the 3.0 vehicle drawn where its state says', 10000, async () => {
    const st = ref.states.get(v30.key);
    if (!st || !st.msg.mobileRobotPosition || st.msg.mobileRobotPosition.localized !== true) return null;
    const s = st.msg;
    const p = s.mobileRobotPosition;
    const m = (await mapMarkers(page))[v30.key];
    const r = await rowOf(page, v30.key);
    if (!m || !r) { mismatch = 'no marker or row'; return null; }
    if (!near(m.x, p.x) || !near(m.y, p.y) || !angleNear(m.theta, p.theta)) {
      mismatch = `marker (${m.x}, ${m.y}, ${m.theta}), state (${p.x}, ${p.y}, ${p.theta})`;
      return null;
    }
    const released = s.nodeStates.filter((n) => n.released && n.nodePosition).sort((a, b) => a.sequenceId - b.sequenceId)
      .map((n) => [n.nodePosition.x, n.nodePosition.y]);
    const want = released.length ? [[p.x, p.y]].concat(released) : [];
    if (want.length !== m.base.length || want.some((q, i) => !near(q[0], m.base[i][0]) || !near(q[1], m.base[i][1]))) {
      mismatch = `base ${JSON.stringify(m.base)}, state ${JSON.stringify(want)}`;
      return null;
    }
    const soc = s.powerSupply.stateOfCharge;
    const text = `${Number.isInteger(soc) ? soc : (Math.floor(soc * 10) / 10).toFixed(1)} %${s.powerSupply.charging ? ' ⚡' : ''}`;
    if (r.battery.text !== text || !r.battery.title.startsWith(`powerSupply.stateOfCharge ${soc} %`)) {
      mismatch = `battery "${r.battery.text}" | ${r.battery.title}; state ${soc}`;
      return null;
    }
    if (r.eStop.text !== s.safetyState.activeEmergencyStop || r.eStop.title !== `safetyState.activeEmergencyStop ${r.eStop.text}`) {
      mismatch = `e-stop "${r.eStop.text}" | ${r.eStop.title}`;
      return null;
    }
    return { p, battery: r.battery.text, route: want.length };
  }).catch(() => null);
  check('a 3.0 vehicle: marker at its mobileRobotPosition with its base route, powerSupply.stateOfCharge as its battery, ' +
    'safetyState.activeEmergencyStop as its e-stop', shown3,
    shown3 ? `at (${shown3.p.x.toFixed(2)}, ${shown3.p.y.toFixed(2)}), ${shown3.route} route points, battery ${shown3.battery}` : mismatch);
  const agent30 = mixed.byProtocol('3.0');
  agent30.local('emergencyStop');
  const stopped = await until('MANUAL from activeEmergencyStop', 5000, async () => {
    const r = await rowOf(page, v30.key);
    const m = (await mapMarkers(page))[v30.key];
    return r && r.eStop.text === 'MANUAL' && m && /st-fatal/.test(m.cls) ? m.cls : null;
  }).catch(() => null);
  agent30.local('clearEmergency');
  check('a 3.0 vehicle\'s emergency stop (activeEmergencyStop MANUAL) shows in its row and in the fatal colour', stopped, stopped || 'not shown');
  await until('the 3.0 e-stop cleared', 5000, async () => (await rowOf(page, v30.key)).eStop.text === 'NONE').catch(() => null);

  // Instant actions from the page's buttons: on the vehicle's own topic in its version;
  // the 3.0 vehicle's status read from its instantActionStates.
  // A cancel names the order the dialog named (3.0: its orderId parameter; 2.x: none),
  // and under 3.0 a clearInstantActions goes first in the same message.
  const cancelCarries = (x, got, a, named, final) => {
    const p = a.actionParameters.find((y) => y.key === 'orderId');
    const types = got.msg.actions.map((y) => y.actionType).join(', ');
    const ok = x.protocol === '3.0'
      ? p && typeof p.value === 'string' && p.value !== '' && named.includes(`Order ${p.value} (`) && types === 'clearInstantActions, cancelOrder'
      : !p && types === 'cancelOrder';
    check(`the ${x.protocol} vehicle's cancel ${x.protocol === '3.0' ? 'carries the orderId the dialog named, after a clearInstantActions' : 'carries no orderId'}` +
      '; the vehicle FINISHED it', ok && final && final.status === 'FINISHED', `${types}; ${JSON.stringify(a.actionParameters)}; dialog "${named}"`);
  };
  const sent = [];
  const sentOf = (x, type, since) => ref.instantActions.filter((m) => m.key === x.key && m.type === type && m.at >= since);
  const plan = [[v30, 'startPause'], [v30, 'stopPause'], [v30, 'stateRequest'], [v30, 'cancelOrder'], [VEHICLES[0], 'stateRequest']];
  for (const [x, type] of plan) {
    const rowSel = `#vehicles tr[data-key="${x.key}"]`;
    const before = Date.now();
    await page.click(`${rowSel} button[data-action="${type}"]`);
    const named = type === 'cancelOrder' ? await page.$eval('#confirm-text', (e) => e.textContent) : '';
    if (type === 'cancelOrder') await page.click('#confirm-go');
    const got = await until(`${type} to ${x.key}`, 3000, () => sentOf(x, type, before)[0]).catch(() => null);
    if (!got) { check(`${type} to ${x.key} reaches the broker`, false); continue; }
    sent.push(got);
    const a = got.msg.actions.find((y) => y.actionType === type);
    const id = a.actionId;
    const list = x.protocol === '3.0' ? 'instantActionStates' : 'actionStates';
    const final = await until(`${type}'s final status in the vehicle's ${list}`, 5000, () => {
      for (const { key: k, msg } of ref.stateLog) {
        if (k !== x.key) continue;
        const a = (msg[list] || []).find((y) => y.actionId === id);
        if (a && FINAL.has(a.actionStatus)) return { status: a.actionStatus, inOrderList: x.protocol === '3.0' && msg.actionStates.some((y) => y.actionId === id) };
      }
      return null;
    }).catch(() => null);
    const shown = final && await until(`${type}'s status in the row`, 2000, async () => {
      const r = await rowOf(page, x.key);
      return r && r.action === `${type}: ${final.status}` ? r.action : null;
    }).catch(() => null);
    const blocking = x.protocol === '3.0' ? 'NONE' : (type === 'stateRequest' ? 'NONE' : 'HARD');
    const names = x.protocol === '3.0' ? 'actionDescriptor' in a && !('actionDescription' in a) : 'actionDescription' in a && !('actionDescriptor' in a);
    check(`${type} to the ${x.protocol} vehicle: on ${x.topic}, header ${x.header}, blockingType ${blocking}, its version's member names; ` +
      `the vehicle reports it in ${list}, the row shows its status`, got.topic === x.topic && got.msg.version === x.header &&
      a.blockingType === blocking && names && final && !final.inOrderList && shown && sentOf(x, type, before).length === 1,
      `${got.topic} ${JSON.stringify(got.msg).slice(0, 160)}; ${final ? final.status : 'no final status'}${final && final.inOrderList ? ' (also in actionStates)' : ''}; row ${shown || 'not shown'}`);
    if (type === 'cancelOrder') cancelCarries(x, got, a, named, final);
    if (type === 'startPause') {
      const paused = await until('paused in the 3.0 row', 2000, async () => (await rowOf(page, x.key)).paused.text === 'yes').catch(() => false);
      check('startPause with blockingType NONE pauses the 3.0 vehicle', paused && final && final.status === 'FINISHED');
    }
  }

  // Many instant actions later (more than the vehicle lists: the test sends 300 state
  // requests in one message) the master control clears the list, and the operator's
  // cancel is still taken.
  await fillAndCancel({ page, ref, check, v30 });

  // Every message the page sent to the 2.1 and 3.0 vehicles (their own state requests
  // too) against the schemas of the version it names.
  const mine = ref.instantActions.filter((m) => VEHICLES.some((x) => x.key === m.key));
  const file = path.join(workDir, 'mixed-instantActions.jsonl');
  fs.writeFileSync(file, mine.map((m) => JSON.stringify({ topic: 'instantActions', payload: m.msg })).join('\n') + '\n');
  let out = '';
  let valid = false;
  try {
    out = execFileSync('python3', [path.join(__dirname, '..', '..', 'vda5050_validate.py'), '--schemas', path.join(schemasRoot, '2.0.0'),
      '--own-version', schemasRoot, file], { encoding: 'utf8' });
    valid = true;
  } catch (e) {
    out = `${e.stdout || ''}${e.stderr || ''}`;
  }
  const counts = /against (.*)/.exec(out);
  const per = Object.fromEntries((counts ? counts[1] : '').split(', ').map((x) => x.split(': ')).map(([k, n]) => [path.basename(k || ''), Number(n)]));
  check(`the page's instantActions to the 2.1 and 3.0 vehicles (${mine.length}) validate against the 2.1.0 and 3.0.0 schemas`,
    valid && per['2.1.0'] > 0 && per['3.0.0'] >= 4, out.trim().split('\n').slice(-2).join(' | '));
  return sent;
}

async function fillAndCancel({ page, ref, check, v30 }) {
  const fill = (n) => {
    const actions = Array.from({ length: n }, (_, i) => ({ actionId: `fill-${Date.now()}-${i}`, actionType: 'stateRequest',
      blockingType: 'NONE', actionDescriptor: 'test fill', actionParameters: [] }));
    ref.client.publish(v30.topic, JSON.stringify({ headerId: 0, timestamp: new Date().toISOString(), version: v30.header,
      manufacturer: MANUFACTURER, serialNumber: v30.serial, actions }), { qos: 1 });
  };
  const full = (msg) => (msg.errors || []).some((e) => e.errorType === 'INSTANT_ACTION_STATES_FULL');
  const since = Date.now();
  fill(300);
  const seenFull = await until('INSTANT_ACTION_STATES_FULL in the 3.0 state', 4000, () =>
    ref.stateLog.find((x) => x.key === v30.key && x.at >= since && full(x.msg))).catch(() => null);
  const cleared = seenFull && await until('the master\'s clearInstantActions and a state with room', 6000, () => {
    const m = ref.instantActions.find((x) => x.key === v30.key && x.at >= since && x.type === 'clearInstantActions' &&
      /^master-clear-/.test(x.msg.actions[0].actionId));
    const st = m && ref.stateLog.find((x) => x.key === v30.key && x.at >= m.at && !full(x.msg) && x.msg.instantActionStates.length < 32);
    return st ? { left: st.msg.instantActionStates.length, ms: st.at - seenFull.at } : null;
  }).catch(() => null);
  check('a 3.0 vehicle whose instantActionStates filled up (300 state requests) reports INSTANT_ACTION_STATES_FULL, ' +
    'and the master control clears it (clearInstantActions)', cleared,
    cleared ? `full state seen, cleared ${cleared.ms} ms later, ${cleared.left} left` : seenFull ? 'not cleared' : 'never full');

  // Filled again, then the operator cancels at once: the page's own clearInstantActions
  // ahead of the cancel makes room whoever clears first.
  const busy = await until('the 3.0 vehicle on an order', 8000, () => {
    const st = ref.states.get(v30.key);
    return st && (st.msg.nodeStates || []).some((n) => n.released) ? st.msg.orderId : null;
  }).catch(() => null);
  const before = Date.now();
  fill(300);
  await until('full again', 3000, () => ref.stateLog.find((x) => x.key === v30.key && x.at >= before && full(x.msg))).catch(() => null);
  const rowSel = `#vehicles tr[data-key="${v30.key}"]`;
  await page.click(`${rowSel} button[data-action="cancelOrder"]`);
  const named = await page.$eval('#confirm-text', (e) => e.textContent);
  await page.click('#confirm-go');
  const got = await until('the cancel after the fill', 3000, () =>
    ref.instantActions.find((m) => m.key === v30.key && m.type === 'cancelOrder' && m.at >= before)).catch(() => null);
  const a = got && got.msg.actions.find((y) => y.actionType === 'cancelOrder');
  const p = a && a.actionParameters.find((y) => y.key === 'orderId');
  const final = a && await finalOf(ref, v30.key, a.actionId);
  // The master control clears at most once in 4 s, so the list was still full when the
  // cancel came: the page's own clearInstantActions made its room.
  const masterCleared = ref.instantActions.some((m) => m.key === v30.key && m.at >= before && (!got || m.at <= got.at) &&
    /^master-clear-/.test(m.msg.actions[0].actionId));
  check('after 600 instant actions, the list full again, the 3.0 vehicle still takes the operator\'s cancel (FINISHED), ' +
    'which names the order the dialog named', busy && !masterCleared && p && named.includes(`Order ${p.value} (`) && final === 'FINISHED',
    `on order ${busy}; sent ${got ? got.msg.actions.map((y) => y.actionType).join(', ') : 'nothing'} orderId ${p ? p.value : '-'}; ` +
    `${final || 'no final status'}${masterCleared ? '; the master cleared first' : ''}`);

  // A cancel confirmed for one order, while the vehicle took the next: refused
  // (NO_ORDER_TO_CANCEL), the next order goes on.
  const first = await until('the 3.0 vehicle on an order again', 8000, () => {
    const st = ref.states.get(v30.key);
    return st && (st.msg.nodeStates || []).some((n) => n.released) ? st.msg.orderId : null;
  }).catch(() => null);
  const orderCell = () => page.$eval(`${rowSel} td[data-col="order"]`, (td) => td.textContent);
  await until('the row showing that order', 2000, async () => (await orderCell()).startsWith(`${first} `)).catch(() => null);
  await page.click(`${rowSel} button[data-action="cancelOrder"]`);
  const shown = await page.$eval('#confirm-text', (e) => e.textContent);
  const at = Date.now();
  ref.client.publish(v30.topic, JSON.stringify({ headerId: 1, timestamp: new Date().toISOString(), version: v30.header,
    manufacturer: MANUFACTURER, serialNumber: v30.serial, actions: [{ actionId: `test-cancel-${at}`, actionType: 'cancelOrder',
      blockingType: 'NONE', actionDescriptor: 'test', actionParameters: [] }] }), { qos: 1 });
  const next = await until('the next order', 8000, () => {
    const st = ref.states.get(v30.key);
    return st && st.at > at && st.msg.orderId !== first && (st.msg.nodeStates || []).some((n) => n.released) ? st.msg.orderId : null;
  }).catch(() => null);
  await page.click('#confirm-go');
  const late = await until('the late cancel', 3000, () =>
    ref.instantActions.find((m) => m.key === v30.key && m.type === 'cancelOrder' && m.at > at && !/^test-/.test(m.msg.actions[0].actionId))).catch(() => null);
  const la = late && late.msg.actions.find((y) => y.actionType === 'cancelOrder');
  const lp = la && la.actionParameters.find((y) => y.key === 'orderId');
  const lateFinal = la && await finalOf(ref, v30.key, la.actionId);
  const after = lateFinal && await until('a state after it', 3000, () => {
    const st = ref.states.get(v30.key);
    return st && st.at > late.at ? st.msg : null;
  }).catch(() => null);
  const refused = after && (after.errors || []).some((e) => e.errorType === 'NO_ORDER_TO_CANCEL' &&
    (e.errorReferences || []).some((r) => r.referenceValue === la.actionId));
  check('a cancel confirmed for one order after the 3.0 vehicle took the next names the first: FAILED with NO_ORDER_TO_CANCEL, ' +
    'the next order not cancelled', first && next && lp && lp.value === first && shown.includes(`Order ${first} (`) &&
    lateFinal === 'FAILED' && refused && after.orderId === next,
    `dialog for ${first}, vehicle on ${next}; sent orderId ${lp ? lp.value : '-'}; ${lateFinal || 'no final status'}; ` +
    `${refused ? 'NO_ORDER_TO_CANCEL' : 'no NO_ORDER_TO_CANCEL'}; then on ${after ? after.orderId : '?'}`);
}

function finalOf(ref, key, actionId) {
  return until(`${actionId}'s final status`, 5000, () => {
    for (const { key: k, msg } of ref.stateLog) {
      if (k !== key) continue;
      const s = (msg.instantActionStates || []).find((y) => y.actionId === actionId);
      if (s && FINAL.has(s.actionStatus)) return s.actionStatus;
    }
    return null;
  }).catch(() => null);
}

module.exports = { startMixed, mixedChecks, MIXED: VEHICLES };
