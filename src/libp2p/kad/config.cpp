/*
 * Turns a Mode into the text that debug output shows.
 */
#include "libp2p/kad/config.hpp"

namespace p2p::kad {

std::string mode_name(Mode mode) { return mode == Mode::Server ? "Server" : "Client"; }

}  // namespace p2p::kad
