// A js-libp2p peer that asks one of our shard nodes, dialled directly, for
// commands on /llama-cluster/json/1.0.0: a JSON message whose text is a
// command, answered by one whose text is the command's response. It sends
// GET_CAPABILITIES and FIND_NODES naming itself as sender, then a
// GET_CAPABILITIES that names another peer as its sender, and reports the
// three answers and a metrics answer. Only 127.0.0.1 is ever dialled. One
// JSON object per line on stdout.
//
//   node shard_peer.mjs <shard node multiaddr with /p2p/<id>> <forged sender>
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from 'it-length-prefixed-stream'

const [target, forged] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const deadline = setTimeout(() => fail('shard peer script timed out'), 40_000)
const enc = new TextEncoder()
const dec = new TextDecoder()
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })
const loopback = (addr) => addr.toString().startsWith('/ip4/127.0.0.1/')

const node = await createLibp2p({
  addresses: { listen: [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: async (addr) => !loopback(addr) },
  services: { identify: identify({ protocolPrefix: 'ipfs' }), ping: ping() }
})
say({ event: 'started', peer: node.peerId.toString() })

async function exchange (protocol, body) {
  const stream = await node.dialProtocol(multiaddr(target), protocol, within(10_000))
  const lp = lpStream(stream)
  await lp.write(enc.encode(body), within(10_000))
  await stream.closeWrite()
  const answer = await lp.read(within(10_000))
  await stream.close()
  return JSON.parse(dec.decode(answer.subarray()))
}

// The command inside a JSON message; the answer's text read back as JSON.
async function command (name, from) {
  const now = Date.now()
  const cmd = { command: name, request_id: 'req-' + now + '-' + name, from, to: null, timestamp: Math.floor(now / 1000), params: {} }
  const message = { from: node.peerId.toString(), message: JSON.stringify(cmd), timestamp: Math.floor(now / 1000), send_time_ms: now }
  const answer = await exchange('/llama-cluster/json/1.0.0', JSON.stringify(message))
  return { envelope_from: answer.from, response: JSON.parse(answer.message) }
}

try {
  const self = node.peerId.toString()
  say({ event: 'capabilities', ...(await command('GET_CAPABILITIES', self)) })
  say({ event: 'nodes', ...(await command('FIND_NODES', self)) })
  say({ event: 'forged', ...(await command('GET_CAPABILITIES', forged)) })
  say({ event: 'metrics', response: await exchange('/llama-cluster/metrics/1.0.0', '{}') })
  say({ event: 'done' })
  clearTimeout(deadline)
  await node.stop()
  process.exit(0)
} catch (err) {
  fail(err)
}
