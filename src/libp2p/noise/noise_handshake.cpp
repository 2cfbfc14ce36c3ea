/*
 * Runs the three-message handshake over a stream and turns it into a secured channel.
 * secure_channel puts a time limit around run_handshake, which moves frames between the stream and
 * an XXHandshakeState and passes the remote's payload to check_remote. Only when the remote's
 * identity has been checked are the ciphers split and given to a NoiseStream. Inner functions just
 * return their errors; the reset of the raw stream happens in one place, at the end of
 * secure_channel.
 */
#include "libp2p/noise/noise_handshake.hpp"

#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_payload.hpp"

namespace p2p::noise {
namespace {

Task<Result<ByteView>> read_handshake_message(FrameReader& reader) {
  auto next = co_await reader.next_frame();
  if (!next) co_return next.error();
  // next_frame can succeed without a frame, which means the stream ended. During a handshake that
  // is an error too.
  if (!*next) co_return Error{"noise: connection closed during the handshake"};
  co_return **next;
}

Task<Result<void>> write_handshake_message(Stream& raw, XXHandshakeState& state, ByteView payload) {
  auto message = state.write_message(payload);
  if (!message) co_return message.error();
  co_return co_await raw.write(frame(*message));
}

Result<RemoteIdentity> check_remote(const XXHandshakeState& state, ByteView payload,
                                    const std::optional<PeerId>& expected) {
  // The static key is known only after read_message has handled the message that carries it, so
  // this must run after that call.
  if (!state.remote_static()) return Error{"noise: no remote static key"};
  auto remote = verify_handshake_payload(payload, *state.remote_static());
  if (!remote) return remote.error();
  // Without an expected peer, any identity with a valid signature is accepted; the caller learns
  // which one from the result.
  if (expected && remote->peer_id != *expected)
    return Error{"noise: the remote is peer " + remote->peer_id.to_base58() + ", not the expected " +
                 expected->to_base58()};
  return remote;
}

Task<Result<SecuredChannel>> run_handshake(StreamPtr raw, NoiseConfig config, bool initiator,
                                           std::optional<PeerId> expected) {
  FrameReader reader(raw);
  XXHandshakeState state(initiator, config.static_key());
  std::optional<RemoteIdentity> remote;
  if (initiator) {
    // -> e
    if (auto w = co_await write_handshake_message(*raw, state, {}); !w) co_return w.error();
    // <- e, ee, s, es with the responder's identity
    auto message = co_await read_handshake_message(reader);
    if (!message) co_return message.error();
    auto payload = state.read_message(*message);
    if (!payload) co_return payload.error();
    // The initiator checks the responder before writing its last message, so a wrong peer never
    // receives our static key or identity payload.
    auto checked = check_remote(state, *payload, expected);
    if (!checked) co_return checked.error();
    remote = std::move(*checked);
    // -> s, se with ours
    if (auto w = co_await write_handshake_message(*raw, state, config.payload()); !w) co_return w.error();
  } else {
    // -> e (an initiator sends no payload here; anything it sends is ignored)
    auto first = co_await read_handshake_message(reader);
    if (!first) co_return first.error();
    // A failure here still ends the handshake; just the payload is dropped.
    if (auto p = state.read_message(*first); !p) co_return p.error();
    // <- e, ee, s, es
    if (auto w = co_await write_handshake_message(*raw, state, config.payload()); !w) co_return w.error();
    // -> s, se
    auto third = co_await read_handshake_message(reader);
    if (!third) co_return third.error();
    auto payload = state.read_message(*third);
    if (!payload) co_return payload.error();
    // By now the responder has already sent its own identity, since the initiator's arrives only
    // in the third message.
    auto checked = check_remote(state, *payload, expected);
    if (!checked) co_return checked.error();
    remote = std::move(*checked);
  }
  Executor executor = co_await asio::this_coro::executor;
  // The same reader moves on into the stream, so bytes it may have read beyond the last handshake
  // frame are not lost. split() is valid here because both branches have completed three messages.
  auto stream = std::make_shared<NoiseStream>(executor, raw, std::move(reader), state.split());
  co_return SecuredChannel{std::move(stream), std::move(remote->public_key), std::move(remote->peer_id)};
}

}  // namespace

Task<Result<SecuredChannel>> secure_channel(StreamPtr raw, NoiseConfig config, bool initiator,
                                            std::optional<PeerId> expected,
                                            std::chrono::steady_clock::duration timeout) {
  // run_handshake gets its own copy of the stream pointer, which leaves raw usable for the reset
  // below.
  auto result = co_await with_timeout(run_handshake(raw, std::move(config), initiator, std::move(expected)), timeout);
  if (!result) {
    raw->reset();
    // The comparison relies on the exact text of the timeout error; if that text changes, the
    // plain message is passed on instead.
    co_return Error{result.error_message() == "timed out" ? "noise: handshake timed out" : result.error_message()};
  }
  co_return result;
}

}  // namespace p2p::noise
