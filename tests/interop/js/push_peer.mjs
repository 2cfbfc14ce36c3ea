// js-libp2p peers for the identify push interop test, over QUIC on 127.0.0.1.
// One JSON object per line on stdout; exits when its script is done or when
// stdin closes.
//
//   node push_peer.mjs pusher <bootstrap multiaddr>
//       dial the bootstrap node listening nowhere (so identify tells it no
//       address), then start listening: the new address changes our peer
//       record and js's identify push service sends it to the bootstrap node;
//       stay until stdin closes
//   node push_peer.mjs finder <bootstrap multiaddr> <peer id>
//       ask the bootstrap node for the peers closest to <peer id> (FIND_NODE)
//       and report what it answered
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, bootstrap, targetId] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('push peer script timed out'), 55_000)
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })

if (mode !== 'pusher' && mode !== 'finder') fail('unknown mode ' + mode)
const pusher = mode === 'pusher'
const bootstrapAddr = multiaddr(bootstrap)
const bootstrapId = peerIdFromString(bootstrapAddr.getPeerId())
const pushProtocol = '/ipfs/id/push/1.0.0'

const node = await createLibp2p({
  // Neither peer listens at start: a dial-only peer announces no address.
  addresses: { listen: [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: async () => false },
  services: {
    identify: identify({ protocolPrefix: 'ipfs' }),
    ping: ping(),
    ...(pusher
      ? { identifyPush: identifyPush({ protocolPrefix: 'ipfs' }) }
      : {
          dht: kadDHT({
            protocol: '/ipfs/kad/1.0.0',
            clientMode: true,
            peerInfoMapper: passthroughMapper
          })
        })
  }
})

process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.stdin.resume()
say({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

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

const bareAddrs = () => node.getMultiaddrs().map((a) => a.decapsulateCode(421).toString()) // 421: /p2p

async function runPusher () {
  // js pushes only to peers whose identify listed the push protocol.
  const takesPush = async () => {
    try {
      return (await node.peerStore.get(bootstrapId)).protocols.includes(pushProtocol)
    } catch {
      return false
    }
  }
  const identified = until(node, 'peer:identify', takesPush, 20_000, 'identify of the bootstrap node')
  identified.catch(() => {}) // awaited below, after the dial
  await node.dial(bootstrapAddr, within(15_000))
  await identified
  say({ event: 'identified', addrs: bareAddrs() })

  // Listening changes our peer record ('self:peer:update'), and that is what
  // makes the identify push service push to every connected peer.
  const updated = until(node, 'self:peer:update', () => bareAddrs().length > 0, 20_000, 'our peer record to list the new address')
  updated.catch(() => {})
  await node.components.transportManager.listen([multiaddr('/ip4/127.0.0.1/udp/0/quic-v1')])
  await updated
  say({ event: 'listening', addrs: bareAddrs() })
}

async function runFinder () {
  const dht = node.services.dht
  // js queries only peers in its routing table, and takes the bootstrap node
  // in after identify listed the DHT protocol and the node answered a ping.
  const joined = until(dht.routingTable, 'peer:add', async () => (await dht.routingTable.find(bootstrapId)) != null, 20_000, 'the bootstrap node in the routing table')
  joined.catch(() => {})
  await node.dial(bootstrapAddr, within(15_000))
  await joined
  say({ event: 'joined' })

  const target = peerIdFromString(targetId)
  const answers = []
  for await (const e of dht.getClosestPeers(target.toMultihash().bytes, within(30_000))) {
    if (e.name === 'PEER_RESPONSE' && e.from.equals(bootstrapId)) {
      answers.push(...e.closer.map((p) => ({ id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })))
    }
  }
  say({ event: 'closest', fromBootstrap: answers })
}

try {
  if (pusher) {
    await runPusher()
    clearTimeout(deadline)
    // Stay until the test closes stdin; never outlive a test that forgot to.
    setTimeout(() => fail('pusher left running'), 120_000)
    say({ event: 'ready' })
  } else {
    await runFinder()
    say({ event: 'done' })
    clearTimeout(deadline)
    await node.stop()
    process.exit(0)
  }
} catch (err) {
  fail(err)
}
