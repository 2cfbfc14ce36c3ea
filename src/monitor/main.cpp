/*
 * Passes the process arguments to the monitor's main and returns its result.
 */
#include "cluster/roles/monitor_node.hpp"

int main(int argc, char** argv) { return corvane::monitor::main(argc, argv); }
