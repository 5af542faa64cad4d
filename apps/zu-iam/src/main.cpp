/*
 * Passes the process arguments to zu_iam::main::main and returns its status.
 */
#include "zu_iam/main/entry.hpp"

int main(int argc, char** argv) { return zu_iam::main::main(argc, argv); }
