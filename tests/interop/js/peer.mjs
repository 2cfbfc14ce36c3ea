// A js-libp2p peer driven by the C++ interop tests. It prints one JSON object
// per line on stdout (the test reads them) and exits when stdin closes or when
// its script is done. Only 127.0.0.1 is ever used.
//
//   node peer.mjs listen            listen on QUIC, report identify/ping events
//   node peer.mjs dial <multiaddr>  dial, report identify, ping, hang up
//   node peer.mjs relay-listen <relay multiaddr>
//                                   reserve a slot on the relay, report the
//                                   relayed addresses, accept circuits
//   node peer.mjs relay-dial <.../p2p-circuit/p2p/<peer>>
//                                   dial through the relay, ping, hang up
//   node peer.mjs relay-serve       listen on QUIC as a circuit relay v2
//                                   server (the relay keeps no event log)
//
// With JS_TRANSPORT=tcp in the environment the peer uses TCP with Noise and
// Yamux instead of QUIC, for listening and dialling alike.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { tcp } from '@libp2p/tcp'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const [mode, target] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('peer script timed out'), 60_000)

// Relayed connections are upgraded with Noise and Yamux end to end, whatever
// transport reaches the relay.
const relayed = mode === 'relay-listen' || mode === 'relay-dial'
const overTcp = process.env.JS_TRANSPORT === 'tcp'
const ownAddress = overTcp ? '/ip4/127.0.0.1/tcp/0' : '/ip4/127.0.0.1/udp/0/quic-v1'
const listen = mode === 'listen' || mode === 'relay-serve' ? [ownAddress] : mode === 'relay-listen' ? [target + '/p2p-circuit'] : []
const base = overTcp ? tcp() : quic()

const node = await createLibp2p({
  addresses: { listen },
  transports: relayed ? [base, circuitRelayTransport()] : [base],
  ...(relayed || overTcp ? { connectionEncrypters: [noise()], streamMuxers: [yamux()] } : {}),
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    ...(mode === 'relay-serve' ? { relay: circuitRelayServer() } : {})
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
node.addEventListener('connection:open', (evt) => say({ event: 'connection:open', peer: evt.detail.remotePeer.toString(), direction: evt.detail.direction, remoteAddr: evt.detail.remoteAddr.toString() }))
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
} else if (mode === 'relay-listen') {
  // The reservation is made while the node starts; its addresses appear
  // once the relay granted it.
  const deadlineAt = Date.now() + 20_000
  let circuits = []
  while (circuits.length === 0 && Date.now() < deadlineAt) {
    circuits = node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
    if (circuits.length === 0) await new Promise((r) => setTimeout(r, 50))
  }
  if (circuits.length === 0) fail('no reservation on ' + target)
  clearTimeout(deadline)
  say({ event: 'reserved', addrs: circuits })
} else if (mode === 'relay-dial') {
  try {
    const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(15_000) })
    say({ event: 'dialled', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString(), limitSeconds: conn.limits?.seconds, limitBytesLeft: conn.limits?.bytes?.toString() })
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
} else if (mode !== 'listen' && mode !== 'relay-serve') {
  fail('unknown mode ' + mode)
}
