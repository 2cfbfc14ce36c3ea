// A js-libp2p peer with the AutoNAT service (@libp2p/autonat), over QUIC on
// 127.0.0.1, for the AutoNAT interop tests. One JSON object per line on
// stdout; exits when its script is done or when stdin closes.
//
//   node autonat_peer.mjs serve
//       listen and answer AutoNAT requests until stdin closes
//   node autonat_peer.mjs ask <multiaddr>
//       dial the node at <multiaddr>, wait until identify shows it answers
//       AutoNAT, ask it to dial us back at our listen address and report its
//       answer and the dial-back connection
//
// js-libp2p's AutoNAT service neither asks about nor dials addresses it
// takes for private (loopback among them), and has no option to change
// that. So on 127.0.0.1 its server refuses every request
// ("no dialable addresses") and its client never sends one; `ask` sends
// the DIAL itself, written with the package's own message codec, over the
// stream js-libp2p opens for the protocol.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { autoNAT } from '@libp2p/autonat'
import { multiaddr } from '@multiformats/multiaddr'
import { pbStream } from 'it-protobuf-stream'
import { Message } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'

const [mode, target] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('autonat peer script timed out'), 60_000)
const protocol = '/libp2p/autonat/1.0.0'

if (mode !== 'serve' && mode !== 'ask') fail('unknown mode ' + mode)

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    autoNAT: autoNAT({ startupDelay: 0 })
  }
})

node.addEventListener('connection:open', (evt) => say({
  event: 'connection:open',
  peer: evt.detail.remotePeer.toString(),
  direction: evt.detail.direction,
  remoteAddr: evt.detail.remoteAddr.toString()
}))

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()
say({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

async function waitForProtocol (peer) {
  const deadlineAt = Date.now() + 15_000
  while (Date.now() < deadlineAt) {
    const p = await node.peerStore.get(peer).catch(() => null)
    if (p && p.protocols.includes(protocol)) return p
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('identify of ' + peer.toString() + ' did not list ' + protocol)
}

async function runAsk () {
  const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(15_000) })
  await waitForProtocol(conn.remotePeer)
  say({ event: 'identified', peer: conn.remotePeer.toString() })
  const ours = node.getMultiaddrs().map((a) => a.decapsulateCode(421)) // 421: /p2p
  const stream = await conn.newStream(protocol, { signal: AbortSignal.timeout(10_000) })
  const messages = pbStream(stream).pb(Message)
  const signal = AbortSignal.timeout(30_000)
  await messages.write({
    type: Message.MessageType.DIAL,
    dial: { peer: { id: node.peerId.toMultihash().bytes, addrs: ours.map((a) => a.bytes) } }
  }, { signal })
  const response = await messages.read({ signal })
  await stream.close({ signal }).catch(() => {})
  const r = response.dialResponse ?? {}
  say({
    event: 'answer',
    type: response.type,
    status: r.status ?? null, // the codec's enum names: 'OK', 'E_DIAL_ERROR', ...
    statusText: r.statusText ?? '',
    addr: r.addr != null ? multiaddr(r.addr).toString() : null,
    asked: ours.map((a) => a.toString())
  })
}

try {
  if (mode === 'ask') {
    await runAsk()
    say({ event: 'done' })
  } else {
    say({ event: 'ready' })
  }
  clearTimeout(deadline)
  // Stay until the test closes stdin; never outlive a test that forgot to.
  setTimeout(() => fail('autonat peer left running'), 120_000)
} catch (err) {
  fail(err)
}
