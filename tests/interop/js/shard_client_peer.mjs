// A js-libp2p client of our shard nodes, driven by a script. It joins through
// one bootstrap node, finds shard nodes the way any libp2p peer could (as
// providers of the shard key: the CIDv1 raw of the SHA-256 of
// "/llama-cluster/{cluster}/shard/{shard id}") or dials a given address, and
// sends commands on /llama-cluster/json/1.0.0: a JSON message whose text is
// the command, answered by one whose text is the command's response. Only
// 127.0.0.1 is ever dialled. One JSON object per line on stdout.
//
//   node shard_client_peer.mjs <bootstrap multiaddr> [<script>]
//
// The script (JSON; read from stdin when not given as an argument):
//
//   { "cluster": "interop",
//     "key_file": "...",     optional: the peer's key, a libp2p PrivateKey
//                            protobuf (a fresh key when absent)
//     "deadline_ms": 60000,  optional: the whole run's limit
//     "steps": [ ... ] }
//
// Steps, in order:
//   { "find": { "shard": 1, "peer": "<id>" } }
//       the commands that follow go to a provider of shard 1 (to that peer,
//       if named: the lookup is repeated until it is among the providers)
//   { "dial": "<multiaddr with /p2p/<id>>" }
//       the commands that follow go to that node
//   { "label": "caps", "name": "GET_CAPABILITIES", "params": {},
//     "from": "self" | "coordinator" | <any text>, "parallel": 1,
//     "proceed_after": 1, "timeout_ms": 15000 }
//       sends `parallel` copies of the command at once; the next step starts
//       once `proceed_after` of them are answered (all by default), and the
//       rest are awaited before the run ends
//   { "settle": true }
//       waits until every command sent so far is answered
//   { "label": "m", "metrics": true }
//       one request on /llama-cluster/metrics/1.0.0
//
// Events: {"event":"started","peer"}, {"event":"joined"},
// {"event":"found"|"dialled","peer","addrs"}, one
// {"event":"answer","label","copy","command","target","envelope_from","response"}
// per command sent (with "failure" instead of the answer when the exchange
// failed), {"event":"metrics","label","target","response"}, {"event":"done"};
// {"event":"error","error"} ends a run that cannot go on.
import './polyfill.mjs'
import { readFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from 'it-length-prefixed-stream'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'

const JSON_PROTOCOL = '/llama-cluster/json/1.0.0'
const METRICS_PROTOCOL = '/llama-cluster/metrics/1.0.0'

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const enc = new TextEncoder()
const dec = new TextDecoder()
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })
const loopback = (addr) => addr.toString().startsWith('/ip4/127.0.0.1/')
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function readScript (text) {
  if (text === undefined) {
    text = ''
    for await (const chunk of process.stdin) text += chunk
  }
  const script = JSON.parse(text)
  if (typeof script?.cluster !== 'string' || !Array.isArray(script.steps)) {
    throw new Error('the script needs "cluster" (a text) and "steps" (an array)')
  }
  return script
}

const [bootstrap, scriptText] = process.argv.slice(2)
if (bootstrap === undefined) fail('usage: node shard_client_peer.mjs <bootstrap multiaddr> [<script>]')
let script
try {
  script = await readScript(scriptText)
} catch (err) {
  fail(err)
}
const deadline = setTimeout(() => fail('shard client script timed out'), script.deadline_ms ?? 60_000)

const bootstrapAddr = multiaddr(bootstrap)
const bootstrapId = peerIdFromString(bootstrapAddr.getPeerId())

const node = await createLibp2p({
  ...(script.key_file ? { privateKey: privateKeyFromProtobuf(readFileSync(script.key_file)) } : {}),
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
const self = node.peerId.toString()
say({ event: 'started', peer: self })

// js queries only peers in its routing table, and takes the bootstrap node in
// after identify listed the DHT protocol and the node answered a ping.
async function join () {
  const inTable = async () => (await dht.routingTable.find(bootstrapId)) != null
  const joined = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bootstrap node never entered the routing table')), 20_000)
    const check = async () => { if (await inTable()) { clearTimeout(timer); dht.routingTable.removeEventListener('peer:add', check); resolve() } }
    dht.routingTable.addEventListener('peer:add', check)
    check()
  })
  joined.catch(() => {}) // awaited below, after the dial
  await node.dial(bootstrapAddr, within(15_000))
  await joined
  say({ event: 'joined' })
}

// A provider of the shard (the named one, if any) with a QUIC address on
// 127.0.0.1, asked again until one turns up: announcements may reach the
// DHT after we ask.
async function findProvider ({ shard, peer }) {
  const key = CID.createV1(0x55, await sha256.digest(enc.encode(`/llama-cluster/${script.cluster}/shard/${shard}`)))
  for (let round = 0; round < 40; round++) {
    for await (const event of dht.findProviders(key, within(10_000))) {
      if (event.name !== 'PROVIDER') continue
      for (const provider of event.providers) {
        if (peer && provider.id.toString() !== peer) continue
        const addrs = provider.multiaddrs.filter((a) => loopback(a) && a.toString().includes('/quic-v1'))
        if (addrs.length > 0) return { id: provider.id, addrs }
      }
    }
    await pause(500)
  }
  throw new Error(`no provider of shard ${shard}${peer ? ' named ' + peer : ''} with a QUIC address on 127.0.0.1`)
}

// One request-response exchange: a varint-length-prefixed JSON text each way.
async function exchange (target, protocol, body, ms) {
  const stream = await node.dialProtocol(target, protocol, within(ms))
  const lp = lpStream(stream)
  await lp.write(enc.encode(body), within(ms))
  await stream.closeWrite()
  const answer = await lp.read(within(ms))
  await stream.close()
  return JSON.parse(dec.decode(answer.subarray()))
}

const senderOf = (from) => (from === undefined || from === 'self') ? self : from

// Sends one copy of a command step; never throws: a failed exchange is
// reported in the answer line.
async function sendCommand (target, label, copy, step) {
  const now = Date.now()
  const command = {
    command: step.name,
    request_id: `req-${process.hrtime.bigint()}-${label}-${copy}`,
    from: senderOf(step.from),
    to: target.toString(),
    timestamp: Math.floor(now / 1000),
    params: step.params ?? {}
  }
  const message = { from: self, message: JSON.stringify(command), timestamp: Math.floor(now / 1000), send_time_ms: now }
  const line = { event: 'answer', label, copy, command: step.name, target: target.toString() }
  try {
    const answer = await exchange(target, JSON_PROTOCOL, JSON.stringify(message), step.timeout_ms ?? 15_000)
    return { ...line, envelope_from: answer.from, response: JSON.parse(answer.message) }
  } catch (err) {
    return { ...line, failure: String(err?.message ?? err) }
  }
}

const background = []

async function runCommandStep (target, label, step) {
  const copies = step.parallel ?? 1
  const proceedAfter = Math.min(step.proceed_after ?? copies, copies)
  let answered = 0
  let release
  const enough = new Promise((resolve) => { release = resolve })
  if (proceedAfter <= 0) release()
  const copiesSent = []
  for (let copy = 0; copy < copies; copy++) {
    copiesSent.push(sendCommand(target, label, copy, step).then((line) => {
      say(line)
      if (++answered === proceedAfter) release()
    }))
  }
  background.push(Promise.all(copiesSent))
  await enough
}

try {
  await join()
  let target = null
  for (const [index, step] of script.steps.entries()) {
    const label = step.label ?? String(index)
    if (step.find) {
      const found = await findProvider(step.find)
      await node.peerStore.merge(found.id, { multiaddrs: found.addrs })
      await node.dial(found.id, within(10_000))
      target = found.id
      say({ event: 'found', shard: step.find.shard, peer: found.id.toString(), addrs: found.addrs.map(String) })
    } else if (step.dial) {
      const conn = await node.dial(multiaddr(step.dial), within(10_000))
      target = conn.remotePeer
      say({ event: 'dialled', peer: target.toString(), addrs: [conn.remoteAddr.toString()] })
    } else if (step.settle) {
      await Promise.all(background)
    } else if (target === null) {
      throw new Error(`step ${label} comes before any "find" or "dial" step`)
    } else if (step.metrics) {
      say({ event: 'metrics', label, target: target.toString(), response: await exchange(target, METRICS_PROTOCOL, '{}', 10_000) })
    } else if (typeof step.name === 'string') {
      await runCommandStep(target, label, step)
    } else {
      throw new Error(`step ${label} is neither find, dial, settle, metrics nor a command: ${JSON.stringify(step)}`)
    }
  }
  await Promise.all(background)
  say({ event: 'done' })
  clearTimeout(deadline)
  await node.stop()
  process.exit(0)
} catch (err) {
  fail(err)
}
