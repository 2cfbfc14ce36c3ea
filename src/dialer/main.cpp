/*
 * Passes the arguments to corvane::dialer::main and returns its result.
 */
#include "cluster/roles/dialer_node.hpp"

int main(int argc, char** argv) { return corvane::dialer::main(argc, argv); }
