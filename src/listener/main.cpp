/*
 * Passes the process arguments to the listener's main and returns its result.
 */
#include "cluster/roles/listener_node.hpp"

int main(int argc, char** argv) { return corvane::listener::main(argc, argv); }
