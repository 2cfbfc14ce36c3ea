// A js-libp2p peer that finds our `listener` the way any libp2p peer could:
// it joins through one bootstrap node, looks up the providers of the
// listener's namespace (the CIDv1 raw of the SHA-256 of the namespace's
// bytes), dials the provider, sends one JSON message on
// /llama-cluster/json/1.0.0 and one metrics request on
// /llama-cluster/metrics/1.0.0, and reports both answers. Only 127.0.0.1 is
// ever dialled. One JSON object per line on stdout.
//
//   node listener_peer.mjs <bootstrap multiaddr> <namespace> <text>
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from 'it-length-prefixed-stream'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'

const [bootstrap, namespace, text] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('listener peer script timed out'), 55_000)
const enc = new TextEncoder()
const dec = new TextDecoder()
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })
const loopback = (addr) => addr.toString().startsWith('/ip4/127.0.0.1/')

const bootstrapAddr = multiaddr(bootstrap)
const bootstrapId = peerIdFromString(bootstrapAddr.getPeerId())

const node = await createLibp2p({
  addresses: { listen: [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: async (addr) => !loopback(addr) },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: true, peerInfoMapper: passthroughMapper })
  }
})
const dht = node.services.dht
say({ event: 'started', peer: node.peerId.toString() })

async function join () {
  const inTable = async () => (await dht.routingTable.find(bootstrapId)) != null
  const joined = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bootstrap node never entered the routing table')), 20_000)
    const check = async () => { if (await inTable()) { clearTimeout(timer); dht.routingTable.removeEventListener('peer:add', check); resolve() } }
    dht.routingTable.addEventListener('peer:add', check)
    check()
  })
  await node.dial(bootstrapAddr, within(15_000))
  await joined
  say({ event: 'joined' })
}

// The providers of the namespace, asked again until one turns up: the
// listener's announcement may reach the bootstrap node after we ask.
async function findListener () {
  const key = CID.createV1(0x55, await sha256.digest(enc.encode(namespace)))
  for (let round = 0; round < 10; round++) {
    for await (const event of dht.findProviders(key, within(10_000))) {
      if (event.name !== 'PROVIDER') continue
      for (const provider of event.providers) {
        const addrs = provider.multiaddrs.filter(loopback)
        if (addrs.length > 0) return { id: provider.id, addrs, all: provider.multiaddrs.map(String) }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 500))
  }
  throw new Error('no provider of ' + namespace + ' with a loopback address')
}

// One request-response exchange: a varint-length-prefixed JSON text each way.
async function exchange (peer, protocol, body) {
  const stream = await node.dialProtocol(peer, protocol, within(10_000))
  const lp = lpStream(stream)
  await lp.write(enc.encode(body), within(10_000))
  await stream.closeWrite()
  const answer = await lp.read(within(10_000))
  await stream.close()
  return JSON.parse(dec.decode(answer.subarray()))
}

try {
  await join()
  const listener = await findListener()
  say({ event: 'found', peer: listener.id.toString(), addrs: listener.all })
  await node.peerStore.merge(listener.id, { multiaddrs: listener.addrs })
  const conn = await node.dial(listener.id, within(10_000))
  say({ event: 'dialled', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() })

  const now = Date.now()
  const message = { from: node.peerId.toString(), message: text, timestamp: Math.floor(now / 1000), send_time_ms: now }
  say({ event: 'ack', response: await exchange(listener.id, '/llama-cluster/json/1.0.0', JSON.stringify(message)) })
  say({ event: 'metrics', response: await exchange(listener.id, '/llama-cluster/metrics/1.0.0', '{}') })
  say({ event: 'done' })
  clearTimeout(deadline)
  await node.stop()
  process.exit(0)
} catch (err) {
  fail(err)
}
