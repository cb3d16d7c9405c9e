// One Aedes node of a test cluster (aedes-cli --config): loopback only, its port,
// id and Redis from the environment: AEDES_PORT, AEDES_ID, REDIS_SENTINELS (the
// sentinels, "host:port,host:port,...") and REDIS_NAME (the name they monitor the
// primary under). Retained messages, sessions and wills live in Redis; messages
// cross nodes through Redis pub/sub. Both Redis back ends take ioredis's sentinel
// form: they ask the sentinels for the primary and again after losing it.
'use strict'

const sentinels = (process.env.REDIS_SENTINELS || '').split(',').filter(Boolean).map(address => {
  const at = address.lastIndexOf(':')
  return { host: address.slice(0, at), port: Number(address.slice(at + 1)) }
})
if (sentinels.length === 0) throw new Error('REDIS_SENTINELS names no sentinel')

const Redis = require('ioredis')

// Every connection: a command issued while the primary is gone waits for the next
// one however many reconnects that takes (ioredis fails it after 20 by default,
// within the 2 to 3 s a failover takes, and the message it carried is lost).
const base = { sentinels, name: process.env.REDIS_NAME || 'mission', maxRetriesPerRequest: null }
// Errors on stderr, one line per distinct error and second (a connection retrying
// every 20 ms repeats itself).
const logged = new Map() // line: when it was last written
function log (line) {
  const now = Date.now()
  if (now - (logged.get(line) || 0) < 1000) return
  logged.set(line, now)
  console.error(`${new Date(now).toISOString()} ${line}`)
}
// A connection that retries every `pause` ms, asking the sentinels each time.
// The subscribing one skips ioredis's ready check: an INFO that, sent once the
// connection has subscribed (a reconnect, or a subscription made while the first
// connect was under way), is refused in subscriber mode and ends the process.
function connection (what, pause) {
  const c = new Redis({
    ...base,
    retryStrategy: () => pause,
    sentinelRetryStrategy: () => pause,
    enableReadyCheck: what !== 'subscribe'
  })
  c.on('error', err => log(`redis (${what}): ${err.message}`))
  return c
}
// Messages cross nodes over Redis pub/sub, which keeps nothing for a subscriber
// not connected. A node's publishing connection holds what its clients sent during
// the failover and sends it all at once on reconnecting, so every node's
// subscribing connection must be back first: it retries every 20 ms, the
// publishing one every 300 ms. With both at one pace, every message sent during
// the failover was lost in 3 runs of 3 (0 of 400 lost in 6 runs of 7 this way).
const mq = { subConn: connection('subscribe', 20), pubConn: connection('publish', 300) }

module.exports = {
  protos: ['tcp'],
  host: '127.0.0.1',
  port: Number(process.env.AEDES_PORT),
  brokerId: process.env.AEDES_ID || 'aedes-node',
  // A node missing 3 heartbeats is dead, and every 4 heartbeats the others publish
  // the wills of dead nodes' clients: at 1 s they go out 3 to 7 s after a node dies
  // (at Aedes's default of 60 s, minutes later).
  heartbeatInterval: 1000,
  stats: false,
  persistence: { name: 'redis', options: { conn: connection('store', 100) } },
  mq: { name: 'redis', options: mq },
  noPretty: true,
  log
}
