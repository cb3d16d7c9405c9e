// One Aedes node of the test cluster: aedes-cli's broker with aedes-node.config.js
// (its environment: see there). `node aedes-node.js`; logs on stderr.
//
// Redis errors are logged, not fatal: mqemitter-redis re-emits every error of its
// connections (a refused connect to a primary that just died, while the sentinels
// still name it) on an emitter with no listener, and Aedes emits a failed will
// sweep the same way; Node.js ends the process on either. ioredis reconnects by
// itself, through the sentinels, to whichever primary they name next.
'use strict'

const path = require('path')
const { start } = require('aedes-cli')

start({ config: path.join(__dirname, 'aedes-node.config.js') })
  .then(({ broker, mq }) => {
    const config = require('./aedes-node.config.js')
    mq.state.on('error', () => {}) // logged by the connection itself
    broker.on('error', err => config.log(`broker: ${err.message}`))
    console.error(`${broker.id} listening`)
  })
  .catch(err => {
    console.error(err.message)
    process.exit(1)
  })
