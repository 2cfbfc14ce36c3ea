// Reads and writes node identity files the way js-libp2p does, so that the
// C++ interop tests can check both sides agree on the key and the peer id.
// One JSON object per line on stdout.
//
//   node identity_peer.mjs write <file>
//       make a fresh Ed25519 key, store its PrivateKey protobuf in <file>
//       (mode 0600) and report its peer id
//   node identity_peer.mjs read <file> [<node multiaddr>]
//       report the peer id of the key in <file>; with a multiaddr, also dial
//       that node as /p2p/<that id> and ping it, which only succeeds when the
//       running node proves it holds that very key
import './polyfill.mjs'
import { writeFileSync, readFileSync } from 'node:fs'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, file, nodeAddr] = process.argv.slice(2)
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const fail = (err) => { say({ event: 'error', error: String(err?.stack ?? err) }); process.exit(1) }
setTimeout(() => fail('identity script timed out'), 30_000).unref()

try {
  if (mode === 'write') {
    const key = await generateKeyPair('Ed25519')
    writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600, flag: 'wx' })
    say({ event: 'peer-id', peer: peerIdFromPrivateKey(key).toString() })
  } else if (mode === 'read') {
    const key = privateKeyFromProtobuf(new Uint8Array(readFileSync(file)))
    const peer = peerIdFromPrivateKey(key).toString()
    say({ event: 'peer-id', peer, type: key.type })
    if (nodeAddr) {
      const node = await createLibp2p({
        transports: [quic()],
        connectionGater: { denyDialMultiaddr: async () => false },
        services: { ping: ping() }
      })
      const rtt = await node.services.ping.ping(multiaddr(nodeAddr + '/p2p/' + peer), { signal: AbortSignal.timeout(15_000) })
      say({ event: 'pinged', peer, rtt })
      await node.stop()
    }
  } else {
    fail('unknown mode ' + mode)
  }
  process.exit(0)
} catch (err) {
  fail(err)
}
