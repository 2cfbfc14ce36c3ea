/*
 * Entry point that hands its arguments to the shard listener's main.
 */
#include "cluster/shard/shard_node.hpp"

int main(int argc, char** argv) { return corvane::shard_listener::main(argc, argv); }
