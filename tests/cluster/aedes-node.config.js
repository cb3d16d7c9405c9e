// One Aedes node of a test cluster (aedes-cli --config): loopback only, its port,
// id and the shared Redis from the environment (AEDES_PORT, AEDES_ID, REDIS_PORT).
// Retained messages, sessions and wills live in Redis; messages cross nodes
// through Redis pub/sub.
'use strict'

const redis = { host: '127.0.0.1', port: Number(process.env.REDIS_PORT) }

module.exports = {
  protos: ['tcp'],
  host: '127.0.0.1',
  port: Number(process.env.AEDES_PORT),
  brokerId: process.env.AEDES_ID || 'aedes-node',
  stats: false,
  persistence: { name: 'redis', options: redis },
  mq: { name: 'redis', options: redis },
  noPretty: true
}
