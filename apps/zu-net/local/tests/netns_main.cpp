/*
 * Passes the program's arguments to netns_main and returns its result as exit status.
 */
#include "printer_pair_testing/netns_main.hpp"

int main(int argc, char** argv) { return printer_pair_testing::netns_main(argc, argv); }
