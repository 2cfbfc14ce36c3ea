// A js-libp2p load client for a bootstrap node, over QUIC on 127.0.0.1 (the
// QUIC stack inside js-libp2p's transport is quinn with rust-libp2p's TLS, so
// the node under load sees what rust and js peers send). Driven by
// bench/server_connections_bench --client js, or run by hand.
//
//   node load_peer.mjs connections --target <multiaddr/p2p/id> --count N
//        [--concurrency C | --rate R] [--fresh-identity] [--clients K]
//        [--max-in-flight M] [--hold-max S]
//       open N connections, C handshakes at a time or R arrivals per second
//       (at most M in flight); each waits for identify and one ping on that
//       very connection. With --fresh-identity every connection comes from a
//       node of its own with a new Ed25519 identity, else from K nodes. Then
//       all are held (keep-alives and js's periodic pings go on) until the
//       process gets SIGTERM or S seconds pass.
//   node load_peer.mjs kad --target <multiaddr/p2p/id> --requests R --in-flight F
//       one connection; R FIND_NODE requests, F in flight, each on a new
//       stream; then exits.
//
// Output, one JSON object per line:
//   {"event":"start"}            the first dial or request follows 300 ms later
//   {"event":"progress",...}     every 2 s
//   {"event":"held",...}         every connection is done; counts and timings
//   {"event":"kad-done",...}     the Kademlia requests are done; counts and timings
//   {"event":"closed",...}       at the end of the hold: connections still open
//   {"event":"error","error":..} fatal
import './polyfill.mjs'
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { byteStream } from 'it-byte-stream'
import { lpStream } from 'it-length-prefixed-stream'

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const now = () => performance.now()

// ---- Options
const [mode, ...rest] = process.argv.slice(2)
const opts = { count: 500, concurrency: 20, rate: 0, clients: 1, maxInFlight: 1000, holdMax: 600, requests: 3000, inFlight: 16 }
const flags = new Set()
const numeric = { '--count': 'count', '--concurrency': 'concurrency', '--rate': 'rate', '--clients': 'clients', '--max-in-flight': 'maxInFlight', '--hold-max': 'holdMax', '--requests': 'requests', '--in-flight': 'inFlight' }
for (let i = 0; i < rest.length; i++) {
  const a = rest[i]
  if (a === '--fresh-identity') flags.add('fresh')
  else if (a === '--target' && i + 1 < rest.length) opts.target = rest[++i]
  else if (numeric[a] && i + 1 < rest.length) {
    const v = Number(rest[++i])
    if (!Number.isFinite(v) || v < 0) fail(`bad value for ${a}`)
    opts[numeric[a]] = v
  } else fail('unknown argument ' + a)
}
if (mode !== 'connections' && mode !== 'kad') fail('mode must be connections or kad')
if (!opts.target) fail('--target is required')
const target = multiaddr(opts.target)
if (target.getPeerId() == null) fail('--target must end in /p2p/<peer id>')
if (!target.toString().startsWith('/ip4/127.') && !target.toString().startsWith('/ip6/::1/')) fail('only loopback targets are dialled')

// ---- Figures
function summary (values) {
  if (values.length === 0) return { count: 0 }
  const v = [...values].sort((a, b) => a - b)
  const at = (p) => v[Math.min(v.length - 1, Math.max(0, Math.ceil(p / 100 * v.length) - 1))]
  const round = (x) => Math.round(x * 100) / 100
  return { count: v.length, mean: round(v.reduce((s, x) => s + x, 0) / v.length), p50: round(at(50)), p90: round(at(90)), p99: round(at(99)), max: round(v[v.length - 1]) }
}
const errors = new Map()
function noteError (err) {
  const text = String(err?.message ?? err).slice(0, 160)
  errors.set(text, (errors.get(text) ?? 0) + 1)
}
const topErrors = () => Object.fromEntries([...errors.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5))

// ---- Nodes
async function makeNode () {
  return createLibp2p({
    addresses: { listen: [] },
    transports: [quic()],
    connectionManager: { maxConnections: 100_000, maxParallelDials: 10_000, maxDialQueueLength: 100_000, dialTimeout: 30_000 },
    connectionGater: { denyDialMultiaddr: async () => false },
    services: { identify: identify({ protocolPrefix: 'ipfs' }), ping: ping() }
  })
}

// Identify results per connection id, and the waiters for them; and the
// connections that closed while all were held.
const identified = new Set()
const identifyWaiters = new Map()
let holding = false
let dropped = 0
function watchIdentify (node) {
  node.addEventListener('connection:close', () => { if (holding) dropped++ })
  node.addEventListener('peer:identify', (evt) => {
    const id = evt.detail.connection?.id
    if (id == null) return
    identified.add(id)
    identifyWaiters.get(id)?.()
  })
}
function waitIdentify (conn, ms) {
  if (identified.has(conn.id)) return Promise.resolve()
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { identifyWaiters.delete(conn.id); reject(new Error('no identify within ' + ms + ' ms')) }, ms)
    identifyWaiters.set(conn.id, () => { clearTimeout(timer); identifyWaiters.delete(conn.id); resolve() })
  })
}

// A new connection even when the node holds one to the target already: the
// dial queue would hand back (or join) the existing one, so the transport
// dials directly; the node tracks the connection all the same.
async function dialNew (node, signal) {
  const transportManager = node.components?.transportManager
  if (transportManager) return transportManager.dial(target, { signal })
  return node.dial(target, { signal, force: true })
}

// One ping on `conn` itself (the ping service picks any connection).
async function pingOn (conn, signal) {
  const stream = await conn.newStream('/ipfs/ping/1.0.0', { signal })
  const bytes = byteStream(stream)
  const payload = randomBytes(32)
  await bytes.write(payload, { signal })
  const echo = await bytes.read({ bytes: 32, signal })
  if (Buffer.compare(Buffer.from(echo.subarray()), payload) !== 0) throw new Error('ping echo differs')
  await stream.close({ signal })
}

// ---- connections
async function runConnections () {
  const fresh = flags.has('fresh')
  const shared = []
  if (!fresh) {
    for (let i = 0; i < Math.max(1, opts.clients); i++) {
      const node = await makeNode()
      watchIdentify(node)
      shared.push(node)
    }
  }
  const held = []  // [node, conn]
  const latencies = []
  let started = 0
  let done = 0
  let failed = 0
  let inFlight = 0
  let slotFree = null

  async function attempt (index) {
    const t0 = now()
    let node = null
    let conn = null
    try {
      if (fresh) {
        node = await makeNode()
        watchIdentify(node)
      } else {
        node = shared[index % shared.length]
      }
      const signal = AbortSignal.timeout(30_000)
      conn = await (fresh ? node.dial(target, { signal }) : dialNew(node, signal))
      await waitIdentify(conn, 30_000)
      await pingOn(conn, signal)
      latencies.push(now() - t0)
      held.push([node, conn])
    } catch (err) {
      failed++
      noteError(err)
      if (conn) conn.abort?.(err)
      if (fresh && node) node.stop().catch(() => {})
    } finally {
      done++
    }
  }

  say({ event: 'start', mode: 'connections', count: opts.count, fresh, rate: opts.rate, concurrency: opts.concurrency })
  await sleep(300)
  const t0 = now()
  const progress = setInterval(() => say({ event: 'progress', started, done, failed, in_flight: inFlight }), 2000)
  const launch = (index) => {
    started++
    inFlight++
    attempt(index).finally(() => { inFlight--; slotFree?.() })
  }
  const waitSlot = (limit) => new Promise((resolve) => {
    if (inFlight < limit) return resolve()
    slotFree = () => { if (inFlight < limit) { slotFree = null; resolve() } }
  })
  if (opts.rate > 0) {
    for (let i = 0; i < opts.count; i++) {
      const wait = t0 + (i * 1000) / opts.rate - now()
      if (wait > 0) await sleep(wait)
      await waitSlot(opts.maxInFlight)
      launch(i)
    }
  } else {
    for (let i = 0; i < opts.count; i++) {
      await waitSlot(Math.max(1, opts.concurrency))
      launch(i)
    }
  }
  await waitSlot(1)
  const seconds = (now() - t0) / 1000
  clearInterval(progress)
  const open = held.filter(([, c]) => c.status === 'open').length
  holding = true
  say({
    event: 'held',
    attempted: opts.count,
    succeeded: opts.count - failed,
    failed,
    held: open,
    seconds: Math.round(seconds * 1000) / 1000,
    per_second: Math.round((opts.count / seconds) * 10) / 10,
    latency_ms: summary(latencies),
    errors: topErrors(),
    client_rss_kib: Math.round(process.memoryUsage().rss / 1024)
  })
  const finish = () => {
    say({ event: 'closed', held: held.filter(([, c]) => c.status === 'open').length, dropped })
    process.exit(0)
  }
  process.on('SIGTERM', finish)
  process.on('SIGINT', finish)
  setTimeout(finish, opts.holdMax * 1000)
}

// ---- kad
// FIND_NODE as on the wire: field 1 type = 4, field 2 key = a random peer id
// (identity multihash of an Ed25519 public key).
function findNodeRequest () {
  const key = Buffer.concat([Buffer.from([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]), randomBytes(32)])
  return Buffer.concat([Buffer.from([0x08, 0x04, 0x12, key.length]), key])
}
// The type and the number of closer peers of an answer.
function readAnswer (bytes) {
  let pos = 0
  const varint = () => {
    let value = 0
    let shift = 0
    for (;;) {
      if (pos >= bytes.length) throw new Error('truncated answer')
      const b = bytes[pos++]
      value += (b & 0x7f) * 2 ** shift
      if ((b & 0x80) === 0) return value
      shift += 7
      if (shift > 49) throw new Error('bad varint')
    }
  }
  let type = 0
  let closer = 0
  while (pos < bytes.length) {
    const tag = varint()
    const field = Math.floor(tag / 8)
    const wire = tag & 7
    if (wire === 0) {
      const v = varint()
      if (field === 1) type = v
    } else if (wire === 2) {
      const len = varint()
      if (pos + len > bytes.length) throw new Error('truncated answer')
      if (field === 8) closer++
      pos += len
    } else if (wire === 5) pos += 4
    else if (wire === 1) pos += 8
    else throw new Error('bad wire type ' + wire)
  }
  return { type, closer }
}

async function runKad () {
  const node = await makeNode()
  watchIdentify(node)
  const conn = await node.dial(target, { signal: AbortSignal.timeout(30_000) })
  await waitIdentify(conn, 30_000)
  const latencies = []
  let ok = 0
  let failed = 0
  let closerTotal = 0
  let next = 0
  async function request () {
    const t0 = now()
    const signal = AbortSignal.timeout(30_000)
    const stream = await conn.newStream('/ipfs/kad/1.0.0', { signal })
    try {
      const lp = lpStream(stream, { maxDataLength: 16384 })
      await lp.write(findNodeRequest(), { signal })
      const answer = readAnswer((await lp.read({ signal })).subarray())
      if (answer.type !== 4) throw new Error('answer of type ' + answer.type)
      closerTotal += answer.closer
      await stream.close({ signal })
    } catch (err) {
      stream.abort(err)
      throw err
    }
    latencies.push(now() - t0)
  }
  async function worker () {
    while (next < opts.requests) {
      next++
      try {
        await request()
        ok++
      } catch (err) {
        failed++
        noteError(err)
      }
    }
  }
  say({ event: 'start', mode: 'kad', requests: opts.requests, in_flight: opts.inFlight })
  await sleep(300)
  const t0 = now()
  const progress = setInterval(() => say({ event: 'progress', done: ok + failed, failed }), 2000)
  await Promise.all(Array.from({ length: Math.max(1, Math.min(opts.inFlight, opts.requests)) }, worker))
  clearInterval(progress)
  const seconds = (now() - t0) / 1000
  say({
    event: 'kad-done',
    requests: opts.requests,
    ok,
    failed,
    seconds: Math.round(seconds * 1000) / 1000,
    per_second: Math.round((opts.requests / seconds) * 10) / 10,
    latency_ms: summary(latencies),
    closer_peers_mean: ok ? Math.round((closerTotal / ok) * 10) / 10 : 0,
    errors: topErrors()
  })
  process.exit(0)
}

try {
  await (mode === 'connections' ? runConnections() : runKad())
} catch (err) {
  fail(err)
}
