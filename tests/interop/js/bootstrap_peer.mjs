// A js-libp2p node in the place of our bootstrap node, so that the same load
// can be measured against both (bench/server_connections_bench --server-kind
// js). It listens on QUIC on 127.0.0.1 and runs what a bootstrap node runs:
// identify, ping, Kademlia in server mode ("/ipfs/kad/1.0.0") and a circuit
// relay v2 server. The connection limits that guard a js node against a
// flood from one address are lifted: the load comes from 127.0.0.1 alone.
//
//   node bootstrap_peer.mjs [--port P]
//
// Prints one JSON line, {"event":"listening","peer":...,"addrs":[...]}, then
// serves until it is stopped by a signal. Nothing is printed per connection.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }

const args = process.argv.slice(2)
let port = 0
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port' && i + 1 < args.length) port = Number(args[++i])
  else fail('unknown argument ' + args[i])
}
if (!Number.isInteger(port) || port < 0 || port > 65535) fail('bad --port')

try {
  const node = await createLibp2p({
    addresses: { listen: [`/ip4/127.0.0.1/udp/${port}/quic-v1`] },
    transports: [quic()],
    connectionManager: {
      maxConnections: 100_000,
      maxIncomingPendingConnections: 10_000,
      inboundConnectionThreshold: 1_000_000
    },
    connectionGater: { denyDialMultiaddr: async () => false },
    services: {
      identify: identify({ protocolPrefix: 'ipfs', protocolVersion: 'js-bootstrap/1.0.0' }),
      ping: ping(),
      dht: kadDHT({
        protocol: '/ipfs/kad/1.0.0',
        clientMode: false,
        // Loopback addresses are the only ones there are here.
        peerInfoMapper: passthroughMapper
      }),
      relay: circuitRelayServer()
    }
  })
  process.on('SIGTERM', () => process.exit(0))
  process.on('SIGINT', () => process.exit(0))
  say({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
} catch (err) {
  fail(err)
}
