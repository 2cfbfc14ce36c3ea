// A js-libp2p peer with DCUtR for the C++ interop tests. It listens on QUIC
// on 127.0.0.1, prints one JSON object per line on stdout and exits when
// stdin closes.
//
//   node dcutr_peer.mjs listen-relayed <relay multiaddr>
//       reserve a slot on the relay and wait to be dialled through it; this
//       peer then starts the upgrade (it is "B")
//   node dcutr_peer.mjs dial-relayed <.../p2p-circuit/p2p/<peer>>
//       dial the peer through the relay and answer its upgrade ("A")
//
// Either way it reports "direct" once it holds a connection to the other
// peer that does not run through the relay.
//
// js-libp2p's DCUtR dials only public addresses, and everything here is on
// 127.0.0.1: this peer takes every address it has a transport for instead.
// The messages, their order and timing are the library's own.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { multiaddr } from '@multiformats/multiaddr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const [mode, target] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
setTimeout(() => fail('peer script timed out'), 60_000)
if (mode !== 'listen-relayed' && mode !== 'dial-relayed') fail('unknown mode ' + mode)

const listen = ['/ip4/127.0.0.1/udp/0/quic-v1']
if (mode === 'listen-relayed') listen.push(target + '/p2p-circuit')

const node = await createLibp2p({
  addresses: { listen },
  transports: [quic(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    dcutr: dcutr()
  }
})

node.services.dcutr.getDialableMultiaddrs = function (addrs) {
  const out = []
  for (const bytes of addrs) {
    try {
      const ma = multiaddr(bytes)
      if (ma.toString().includes('/p2p-circuit')) continue
      if (this.transportManager.dialTransportForMultiaddr(ma) == null) continue
      out.push(ma)
    } catch {}
  }
  return out
}

let other = null
const isCircuit = (conn) => conn.remoteAddr.toString().includes('/p2p-circuit')
node.addEventListener('connection:open', (evt) => {
  const conn = evt.detail
  say({ event: 'connection:open', peer: conn.remotePeer.toString(), direction: conn.direction, remoteAddr: conn.remoteAddr.toString() })
  if (other != null && conn.remotePeer.toString() === other && !isCircuit(conn)) {
    say({ event: 'direct', peer: other, direction: conn.direction, remoteAddr: conn.remoteAddr.toString() })
  }
})
node.addEventListener('connection:close', (evt) => say({ event: 'connection:close', peer: evt.detail.remotePeer.toString(), remoteAddr: evt.detail.remoteAddr.toString() }))

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()

say({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

if (mode === 'listen-relayed') {
  const deadlineAt = Date.now() + 20_000
  let circuits = []
  while (circuits.length === 0 && Date.now() < deadlineAt) {
    circuits = node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
    if (circuits.length === 0) await new Promise((r) => setTimeout(r, 50))
  }
  if (circuits.length === 0) fail('no reservation on ' + target)
  // The first peer that reaches us through the relay is the one to upgrade.
  node.addEventListener('connection:open', (evt) => {
    if (other == null && isCircuit(evt.detail)) other = evt.detail.remotePeer.toString()
  })
  say({ event: 'reserved', addrs: circuits })
} else {
  try {
    other = multiaddr(target).getPeerId()
    const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(15_000) })
    say({ event: 'dialled', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() })
  } catch (err) {
    fail(err)
  }
}
