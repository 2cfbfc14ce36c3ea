// A js-libp2p peer driven by the C++ interop tests. It prints one JSON object
// per line on stdout (the test reads them) and exits when stdin closes or when
// its script is done. Only 127.0.0.1 is ever used.
//
//   node peer.mjs listen            listen on QUIC, report identify/ping events
//   node peer.mjs dial <multiaddr>  dial, report identify, ping, hang up
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, target] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('peer script timed out'), 60_000)

const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping()
  }
})

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  say({
    event: 'identify',
    peer: d.peerId.toString(),
    protocolVersion: d.protocolVersion,
    agentVersion: d.agentVersion,
    listenAddrs: d.listenAddrs.map((a) => a.toString()),
    protocols: d.protocols,
    observedAddr: d.observedAddr?.toString()
  })
})
node.addEventListener('connection:open', (evt) => say({ event: 'connection:open', peer: evt.detail.remotePeer.toString(), direction: evt.detail.direction }))
node.addEventListener('connection:close', (evt) => say({ event: 'connection:close', peer: evt.detail.remotePeer.toString() }))

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()

say({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

async function waitForIdentify (peer) {
  const deadlineAt = Date.now() + 15_000
  while (Date.now() < deadlineAt) {
    const p = await node.peerStore.get(peer).catch(() => null)
    if (p && p.protocols.length > 0) return p
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('no identify from ' + peer.toString())
}

if (mode === 'dial') {
  try {
    const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(15_000) })
    say({ event: 'dialled', peer: conn.remotePeer.toString() })
    await waitForIdentify(conn.remotePeer)
    const rtt = await node.services.ping.ping(conn.remotePeer, { signal: AbortSignal.timeout(10_000) })
    say({ event: 'ping', peer: conn.remotePeer.toString(), rtt })
    await node.hangUp(conn.remotePeer)
    say({ event: 'done' })
    clearTimeout(deadline)
    await node.stop()
    process.exit(0)
  } catch (err) {
    fail(err)
  }
} else if (mode !== 'listen') {
  fail('unknown mode ' + mode)
}
