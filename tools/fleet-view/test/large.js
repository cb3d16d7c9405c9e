// The browser test's large fleet: N simulated vehicles (test/sim.js) on an interface of
// their own, idle until asked. Checks that every row fills after Connect (each vehicle
// asked once, at the page's bounded rate), that the map's circles and labels do not
// overlap and its clusters count every vehicle, and that zooming into a cluster splits
// it; prints the time until every row was filled and the frames per second.
'use strict';
const path = require('path');
const { SimFleet } = require('./sim');
const { sleep, until, mapLayout, layoutProblems } = require('./page-probes');

async function frames(page, ms, during) {
  const measuring = page.evaluate(async (span) => {
    const s = window.fleetView.stats;
    s.flushMs.length = 0;
    const intervals = [];
    let last = performance.now();
    const end = last + span;
    await new Promise((resolve) => {
      const tick = (t) => {
        intervals.push(t - last);
        last = t;
        if (t < end) requestAnimationFrame(tick);
        else resolve();
      };
      requestAnimationFrame(tick);
    });
    return { intervals: intervals.slice(1), flush: s.flushMs.filter((x) => x > 0) };
  }, ms);
  if (during) await during();
  const m = await measuring;
  const iv = m.intervals.sort((a, b) => a - b);
  const fl = m.flush.sort((a, b) => a - b);
  const mean = (a) => (a.length ? a.reduce((x, y) => x + y, 0) / a.length : NaN);
  return { fps: (iv.length / ms) * 1000, p95: iv[Math.floor(iv.length * 0.95)] || NaN, applyMean: mean(fl), applyP95: fl[Math.floor(fl.length * 0.95)] || NaN };
}

async function runLarge({ page, fleet, check, figure, shots, count, sims }) {
  const sim = new SimFleet({ url: fleet.tcpUrl, iface: 'big', manufacturer: 'load', count, cols: 40, spacing: 5 });
  sims.push(sim);
  await sim.start();
  await page.$eval('#interface', (e) => { e.value = 'big'; });
  const t0 = Date.now();
  await page.click('#connect');
  let listedAt = 0;
  let filledAt = 0;
  await until(`${count} rows filled`, 15000, async () => {
    const [n, f] = await page.evaluate(() => [window.fleetView.vehicleCount(), window.fleetView.filledCount()]);
    if (!listedAt && n === count) listedAt = Date.now();
    if (f === count) filledAt = Date.now();
    return filledAt;
  }).catch(() => null);
  check(`at ${count} vehicles every row fills after Connect (they speak only when asked)`, filledAt > 0,
    filledAt ? `all listed ${listedAt - t0} ms, all filled ${filledAt - t0} ms after Connect` : 'not all filled in 15 s');
  figure(`${count} vehicles: every vehicle listed ${listedAt ? listedAt - t0 : '-'} ms, every row filled ${filledAt ? filledAt - t0 : '-'} ms after Connect`);
  await sleep(300);
  const requests = sim.received.filter((r) => r.msg.actions && r.msg.actions.some((a) => a.actionType === 'stateRequest'));
  const per = new Map();
  for (const r of requests) per.set(r.serial, (per.get(r.serial) || 0) + 1);
  const bound = await page.evaluate(() => window.fleetView.stateRequestBound);
  const peakIn = (times, ms) => {
    let peak = 0;
    for (let i = 0, j = 0; i < times.length; ++i) {
      while (times[i] - times[j] >= ms) ++j;
      peak = Math.max(peak, i - j + 1);
    }
    return peak;
  };
  // As sent (the page's clock) and as received by the vehicles (bunched by the transport).
  const sentAt = await page.evaluate(() => window.fleetView.stats.stateRequestTimes.slice());
  const times = requests.map((r) => r.at).sort((a, b) => a - b);
  const sentPeak = peakIn(sentAt, 100);
  const allowed = bound.burst + bound.rate / 10 + 1;
  const spread = sentAt.length ? sentAt[sentAt.length - 1] - sentAt[0] : 0;
  const least = (0.9 * 1000 * (count - bound.burst)) / bound.rate;
  check('each of them is asked for its state once, at the page\'s bounded rate', per.size === count &&
    [...per.values()].every((n) => n === 1) && sentAt.length === count && sentPeak <= allowed && spread >= least,
    `${requests.length} stateRequests to ${per.size} vehicles, sent over ${spread.toFixed(0)} ms (at least ${least.toFixed(0)}), at most ${sentPeak} in 100 ms (bound ${allowed})`);
  figure(`state requests: ${requests.length}, sent over ${spread.toFixed(0)} ms, at most ${sentPeak} in 100 ms; received by the vehicles over ${times[times.length - 1] - times[0]} ms, at most ${peakIn(times, 100)} in 100 ms (the page's bound: ${bound.rate}/s, bursts of ${bound.burst})`);

  // The end of the table is filled too.
  await page.$eval('#table-wrap', (e) => { e.scrollTop = e.scrollHeight; });
  await sleep(200);
  const tail = await page.evaluate(() => [...document.querySelectorAll('#vehicles tbody tr[data-key]')].filter((tr) => !tr.hidden)
    .map((tr) => tr.querySelector('td[data-col="driving"]').textContent));
  await page.$eval('#table-wrap', (e) => { e.scrollTop = 0; });
  check('scrolled to the end, the last rows are filled', tail.length > 10 && tail.every((t) => t === 'yes'), `${tail.length} rows bound`);

  // The map at N: fitted, clusters that count every hidden marker, nothing overlapping.
  sim.startPeriodic(1);
  await page.click('#fit');
  await sleep(400);
  const fitted = await mapLayout(page);
  const problems = layoutProblems(fitted);
  const clusters = fitted.circles.filter((c) => c.kind === 'cluster');
  const singles = fitted.circles.filter((c) => c.kind === 'marker');
  check(`at ${count} vehicles the fitted map shows clusters with counts, no overlapping circles or labels`, clusters.length > 0 &&
    problems.length === 0 && clusters.reduce((a, c) => a + c.count, 0) + singles.length >= count - 1,
    `${clusters.length} clusters holding ${clusters.reduce((a, c) => a + c.count, 0)}, ${singles.length} single markers, ${fitted.labels.length} labels; ${problems.join('; ')}`);
  const idle = await frames(page, 3000);
  // Zooming by wheel, a step every 100 ms.
  const box = await page.$eval('#map', (e) => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
  await page.mouse.move(box[0], box[1]);
  const zooming = await frames(page, 3000, async () => {
    for (let i = 0; i < 28; ++i) {
      await page.mouse.wheel({ deltaY: i < 14 ? -120 : 120 });
      await sleep(100);
    }
  });
  figure(`${count} vehicles at 1 state/s each: ${idle.fps.toFixed(1)} frames/s (interval p95 ${idle.p95.toFixed(1)} ms, apply per frame ${idle.applyMean.toFixed(2)} ms mean); while zooming by wheel ${zooming.fps.toFixed(1)} frames/s (p95 ${zooming.p95.toFixed(1)} ms)`);
  check('the map keeps drawing frames at this size', idle.fps > 5 && zooming.fps > 5, `${idle.fps.toFixed(1)} and ${zooming.fps.toFixed(1)} frames/s`);

  // A click on a cluster zooms in: clusters split into more single markers.
  await page.click('#fit');
  await sleep(300);
  const before = await mapLayout(page);
  const big = before.circles.filter((c) => c.kind === 'cluster').sort((a, b) => b.count - a.count)[0];
  if (big) await page.mouse.click(big.x, big.y);
  await sleep(400);
  const after = await mapLayout(page);
  const afterProblems = layoutProblems(after);
  check('a click on a cluster zooms in and its vehicles separate', big && after.view.s >= before.view.s * 2 &&
    after.circles.filter((c) => c.kind === 'marker').length > before.circles.filter((c) => c.kind === 'marker').length &&
    afterProblems.length === 0, `${before.view.s.toFixed(2)} -> ${after.view.s.toFixed(2)} px/m, ${after.labels.length} labels; ${afterProblems.join('; ')}`);
  if (shots) {
    // The single marker nearest the middle of the map, selected.
    const first = after.circles.filter((c) => c.kind === 'marker')
      .sort((a, b) => Math.hypot(a.x - box[0], a.y - box[1]) - Math.hypot(b.x - box[0], b.y - box[1]))[0];
    if (first) await page.evaluate((k) => { window.fleetView.select(k); document.activeElement.blur(); }, first.key);
    await sleep(300);
    await page.screenshot({ path: path.join(shots, 'fleet-view-1000.png') });
  }
  sim.stopPeriodic();
}

module.exports = { runLarge };
