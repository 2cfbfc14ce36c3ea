#include "libp2p/yamux/yamux.hpp"

#include "libp2p/yamux/yamux_session.hpp"

namespace p2p::yamux {

ConnectionPtr make_connection(Executor strand, StreamPtr channel, SessionInfo info, Config config) {
  auto session = std::make_shared<Session>(std::move(strand), std::move(channel), std::move(info), config);
  session->start();
  // The session's loops and streams keep it alive; the caller's handles
  // close it when the last of them goes.
  return ConnectionPtr(session.get(), [session](Connection*) mutable {
    session->close();
    session.reset();
  });
}

}  // namespace p2p::yamux
