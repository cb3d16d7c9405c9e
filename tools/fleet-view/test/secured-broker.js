// A Mosquitto for the page's login checks: only the users of a password file, a
// websockets listener that serves the page and one over TLS with a self-signed
// certificate no browser trusts, both on free loopback ports. Started as a child,
// waited for, stopped by its pid (also when this process exits).
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { assemble } = require('../assemble');
const { freePort, stopChild, sleep } = require('../fleet');

let running = null;
process.on('exit', () => {
  if (running && running.exitCode === null) try { process.kill(running.pid, 'SIGKILL'); } catch (e) { /* gone */ }
});

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// users: [{ name, password }]. The passwords go to the file in clear and are hashed
// in place by mosquitto_passwd -U: never on a command line.
async function startSecuredBroker(workDir, users) {
  const passwords = path.join(workDir, 'passwords');
  fs.writeFileSync(passwords, users.map((u) => `${u.name}:${u.password}\n`).join(''), { mode: 0o600 });
  execFileSync('mosquitto_passwd', ['-U', passwords], { stdio: 'ignore' });
  const key = path.join(workDir, 'server.key');
  const crt = path.join(workDir, 'server.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', crt],
  { stdio: 'ignore' });
  const httpDir = assemble(path.join(workDir, 'www'));
  const tcpPort = await freePort();
  const wsPort = await freePort();
  const wssPort = await freePort();
  const conf = path.join(workDir, 'mosquitto.conf');
  fs.writeFileSync(conf, [
    'per_listener_settings false',
    'allow_anonymous false',
    `password_file ${passwords}`,
    'persistence false',
    'log_dest stderr',
    'log_type error',
    'log_type warning',
    'log_type notice',
    ...(process.getuid && process.getuid() === 0 ? ['user root'] : []),
    // Mosquitto 2.0.11 starts no websockets listener without another kind beside it.
    `listener ${tcpPort} 127.0.0.1`,
    `listener ${wsPort} 127.0.0.1`,
    'protocol websockets',
    `http_dir ${httpDir}`,
    `listener ${wssPort} 127.0.0.1`,
    'protocol websockets',
    `certfile ${crt}`,
    `keyfile ${key}`,
    '',
  ].join('\n'));
  const log = fs.openSync(path.join(workDir, 'mosquitto.log'), 'a');
  const child = spawn(process.env.MOSQUITTO || '/usr/sbin/mosquitto', ['-c', conf], { stdio: ['ignore', log, log], detached: true });
  fs.closeSync(log);
  running = child;
  const stop = () => stopChild(child, 'SIGTERM', 3000);
  const until = Date.now() + 5000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`mosquitto exited: ${fs.readFileSync(path.join(workDir, 'mosquitto.log'), 'utf8')}`);
    if (await accepts(tcpPort) && await accepts(wsPort) && await accepts(wssPort)) break;
    if (Date.now() > until) {
      await stop();
      throw new Error('mosquitto did not listen within 5 s');
    }
    await sleep(50);
  }
  return {
    pageUrl: `http://127.0.0.1:${wsPort}/`,
    wsUrl: `ws://127.0.0.1:${wsPort}/mqtt`,
    wssUrl: `wss://127.0.0.1:${wssPort}/mqtt`,
    log: () => fs.readFileSync(path.join(workDir, 'mosquitto.log'), 'utf8'),
    stop,
  };
}

module.exports = { startSecuredBroker };
