// A js-libp2p Kademlia peer driven by the C++ interop tests, over QUIC on
// 127.0.0.1. One JSON object per line on stdout; exits when its script is done
// or when stdin closes.
//
//   node kad_peer.mjs client <multiaddr> <shard-key-to-fetch> <provider-key-hex>
//       dial our node, then put, get, provide and find providers through it
//   node kad_peer.mjs server
//       serve the DHT until stdin closes, reporting what it stores
//
// With JS_TRANSPORT=tcp in the environment the peer uses TCP with Noise and
// Yamux instead of QUIC.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'
import { sha256 } from 'multiformats/hashes/sha2'

const [mode, target, fetchKey, providerKeyHex] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('kad peer script timed out'), 90_000)
const enc = new TextEncoder()
const dec = new TextDecoder()
const hex = (bytes) => Buffer.from(bytes).toString('hex')

const overTcp = process.env.JS_TRANSPORT === 'tcp'
const ownAddress = overTcp ? '/ip4/127.0.0.1/tcp/0' : '/ip4/127.0.0.1/udp/0/quic-v1'
const node = await createLibp2p({
  addresses: { listen: mode === 'server' ? [ownAddress] : [] },
  transports: [overTcp ? tcp() : quic()],
  ...(overTcp ? { connectionEncrypters: [noise()], streamMuxers: [yamux()] } : {}),
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: mode !== 'server',
      peerInfoMapper: passthroughMapper,
      // Our cluster's records: any value is accepted, the first one wins.
      validators: { 'llama-cluster': async () => {} },
      selectors: { 'llama-cluster': () => 0 },
      allowQueryWithZeroPeers: true
    })
  }
})

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()
say({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const dht = node.services.dht
const opts = () => ({ signal: AbortSignal.timeout(30_000) })

// Runs a query and collects what it yields; QUERY_ERROR events are kept.
async function collect (events) {
  const out = []
  for await (const e of events) out.push(e)
  return out
}
const errors = (events) => events.filter((e) => e.name === 'QUERY_ERROR').map((e) => String(e.error?.message ?? e.error))

if (mode === 'client') {
  try {
    const conn = await node.dial(multiaddr(target), opts())
    const server = conn.remotePeer
    // js takes a peer into its table after identify lists the protocol.
    const until = Date.now() + 20_000
    while (dht.routingTable.size < 1 && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    say({ event: 'routing-table', size: dht.routingTable.size })

    const key = enc.encode('/llama-cluster/interop/shard/0')
    const value = enc.encode('{"shard_id":0,"from":"js"}')
    const put = await collect(dht.put(key, value, opts()))
    say({ event: 'put', errors: errors(put), responded: put.some((e) => e.name === 'PEER_RESPONSE' && e.from.equals(server)) })

    const got = await collect(dht.get(enc.encode(fetchKey), opts()))
    const values = got.filter((e) => e.name === 'VALUE').map((e) => dec.decode(e.value))
    say({ event: 'get', values, errors: errors(got) })

    const mh = Digest.create(sha256.code, (await sha256.digest(enc.encode('js content'))).digest)
    const cid = CID.createV1(0x55, mh)
    const provided = await collect(dht.provide(cid, opts()))
    say({ event: 'provide', key: hex(cid.multihash.bytes), errors: errors(provided) })

    const theirs = CID.createV1(0x55, Digest.decode(Buffer.from(providerKeyHex, 'hex')))
    const found = await collect(dht.findProviders(theirs, opts()))
    const providers = found.filter((e) => e.name === 'PROVIDER').flatMap((e) => e.providers)
    say({ event: 'providers', providers: providers.map((p) => ({ id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })) })

    say({ event: 'done' })
    clearTimeout(deadline)
    await node.stop()
    process.exit(0)
  } catch (err) {
    fail(err)
  }
} else if (mode === 'server') {
  clearTimeout(deadline)
  setTimeout(() => fail('kad peer script timed out'), 120_000)
  await dht.setMode('server')
  say({ event: 'mode', mode: dht.getMode() })
} else {
  fail('unknown mode ' + mode)
}
