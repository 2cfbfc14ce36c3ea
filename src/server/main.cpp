/*
 * Entry point that hands its arguments to the server's main.
 */
#include "cluster/node/server.hpp"

int main(int argc, char** argv) { return corvane::server::main(argc, argv); }
