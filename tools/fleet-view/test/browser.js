// Headless Chromium for the fleet view's test and measurement: Debian's chromium
// (never a downloaded browser), a fresh profile each time, --no-sandbox only as root.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function findChromium() {
  const dirs = (process.env.PATH || '').split(path.delimiter).concat(['/usr/bin']);
  const candidates = [process.env.CHROMIUM].concat(dirs.map((d) => path.join(d, 'chromium')));
  for (const p of candidates) if (p && fs.existsSync(p)) return p;
  throw new Error('chromium not found (apt-get install chromium, or set CHROMIUM)');
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fleet-view-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--window-size=1600,1000'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args,
    defaultViewport: { width: 1600, height: 1000 } });
  const close = async () => {
    const pid = browser.process() && browser.process().pid;
    await browser.close().catch(() => { if (pid) try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } });
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

module.exports = { launch, findChromium };
