// A js-libp2p cluster member driven by the C++ interop tests: it joins a
// cluster whose only known peer is one bootstrap node, over QUIC on 127.0.0.1.
// One JSON object per line on stdout; exits when its script is done or when
// stdin closes.
//
//   node cluster_peer.mjs publisher <bootstrap multiaddr> <record key> <value>
//       serve the DHT, reserve a slot on the bootstrap node's relay, put the
//       record through the bootstrap node, then stay until stdin closes,
//       reporting connections that reach it through the relay
//   node cluster_peer.mjs fetcher <bootstrap multiaddr> <record key> <publisher id> <circuit multiaddr>
//       get the record, look up the publisher's closest peers, then dial the
//       publisher through the relay and ping it over that circuit
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { byteStream } from 'it-byte-stream'
import { randomBytes } from 'node:crypto'

const [mode, bootstrap, recordKey, ...rest] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('cluster peer script timed out'), 55_000)
const enc = new TextEncoder()
const dec = new TextDecoder()
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })

if (mode !== 'publisher' && mode !== 'fetcher') fail('unknown mode ' + mode)
const publisher = mode === 'publisher'
const bootstrapAddr = multiaddr(bootstrap)
const bootstrapId = peerIdFromString(bootstrapAddr.getPeerId())

const node = await createLibp2p({
  // The publisher listens directly (its address reaches the bootstrap node's
  // routing table through identify) and through the bootstrap node's relay.
  addresses: { listen: publisher ? ['/ip4/127.0.0.1/udp/0/quic-v1', bootstrap + '/p2p-circuit'] : [] },
  // Relayed connections are upgraded with Noise and Yamux end to end.
  transports: [quic(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      // The publisher must answer the fetcher's lookup; 127.0.0.1 is not a
      // public address, so js would otherwise stay a client.
      clientMode: !publisher,
      peerInfoMapper: passthroughMapper,
      // Cluster records: any value is accepted, the first one wins.
      validators: { 'llama-cluster': async () => {} },
      selectors: { 'llama-cluster': () => 0 }
    })
  }
})
const dht = node.services.dht

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()

node.addEventListener('connection:open', (evt) => {
  const conn = evt.detail
  if (conn.remoteAddr.toString().includes('/p2p-circuit')) {
    say({ event: 'relayed-connection', peer: conn.remotePeer.toString(), direction: conn.direction, remoteAddr: conn.remoteAddr.toString() })
  }
})

say({ event: 'started', peer: node.peerId.toString() })

// Resolves once `test()` holds, checked now and on every `name` event of
// `target`; rejects after `ms`.
function until (target, name, test, ms, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { target.removeEventListener(name, check); reject(new Error('timed out waiting for ' + what)) }, ms)
    const check = async () => {
      try {
        if (await test()) {
          clearTimeout(timer)
          target.removeEventListener(name, check)
          resolve()
        }
      } catch (err) {
        clearTimeout(timer)
        target.removeEventListener(name, check)
        reject(err)
      }
    }
    target.addEventListener(name, check)
    check()
  })
}

// js queries only peers in its routing table, and takes the bootstrap node in
// after identify listed the DHT protocol and the node answered a ping.
async function joinThroughBootstrap () {
  const joined = until(dht.routingTable, 'peer:add', async () => (await dht.routingTable.find(bootstrapId)) != null, 20_000, 'the bootstrap node in the routing table')
  joined.catch(() => {}) // awaited below, after the dial
  await node.dial(bootstrapAddr, within(15_000))
  await joined
  say({ event: 'joined', routingTableSize: dht.routingTable.size })
}

async function collect (events) {
  const out = []
  for await (const e of events) out.push(e)
  return out
}
const errors = (events) => events.filter((e) => e.name === 'QUERY_ERROR').map((e) => `${e.from}: ${e.error?.message ?? e.error}`)

async function runPublisher (value) {
  const relayed = () => node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
  const reserved = until(node, 'self:peer:update', () => relayed().length > 0, 20_000, 'a relay reservation')
  reserved.catch(() => {}) // awaited below, after joining
  await joinThroughBootstrap()
  await reserved
  say({ event: 'reserved', addrs: relayed() })

  const put = await collect(dht.put(enc.encode(recordKey), enc.encode(value), within(30_000)))
  say({
    event: 'put',
    errors: errors(put),
    storedAt: put.filter((e) => e.name === 'PEER_RESPONSE' && e.record != null).map((e) => e.from.toString())
  })
}

async function runFetcher (publisherId, circuitAddr) {
  await joinThroughBootstrap()

  // js yields only the best VALUE; the answers show who held the record.
  const got = await collect(dht.get(enc.encode(recordKey), within(30_000)))
  say({
    event: 'get',
    value: got.filter((e) => e.name === 'VALUE').map((e) => dec.decode(e.value))[0],
    answers: got.filter((e) => e.name === 'PEER_RESPONSE' && e.record != null).map((e) => ({ from: e.from.toString(), value: dec.decode(e.record.value) })),
    errors: errors(got)
  })

  const target = peerIdFromString(publisherId)
  const lookup = await collect(dht.getClosestPeers(target.toMultihash().bytes, within(30_000)))
  const closerFrom = (peer) => lookup
    .filter((e) => e.name === 'PEER_RESPONSE' && e.from.equals(peer))
    .flatMap((e) => e.closer.map((p) => p.id.toString()))
  say({
    event: 'closest',
    fromBootstrap: closerFrom(bootstrapId),
    final: lookup.filter((e) => e.name === 'FINAL_PEER').map((e) => e.peer.id.toString()),
    errors: errors(lookup)
  })

  // The lookup connected us to the publisher directly; force a new
  // connection so that this one runs through the relay.
  const conn = await node.dial(multiaddr(circuitAddr), { ...within(15_000), force: true })
  say({ event: 'relay-dialled', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString(), limited: conn.limits != null })

  // Ping over this very connection (the ping service would pick the direct one).
  const stream = await conn.newStream('/ipfs/ping/1.0.0', { ...within(10_000), runOnLimitedConnection: true })
  const bytes = byteStream(stream)
  const payload = randomBytes(32)
  const sentAt = Date.now()
  await bytes.write(payload, within(10_000))
  const echo = await bytes.read({ bytes: 32, ...within(10_000) })
  say({ event: 'ping', rtt: Date.now() - sentAt, echoed: Buffer.compare(Buffer.from(echo.subarray()), payload) === 0 })
  await stream.close()
}

try {
  if (publisher) {
    await runPublisher(rest[0])
    clearTimeout(deadline)
    // Serve until the test closes stdin; never outlive a test that forgot to.
    setTimeout(() => fail('publisher left running'), 120_000)
    say({ event: 'ready' })
  } else {
    await runFetcher(rest[0], rest[1])
    say({ event: 'done' })
    clearTimeout(deadline)
    await node.stop()
    process.exit(0)
  }
} catch (err) {
  fail(err)
}
