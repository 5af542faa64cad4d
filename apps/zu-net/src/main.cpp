#include <string>
#include <vector>

#include "bramble_native/startup.hpp"

int main(int argc, char** argv) { return bramble_native::main(std::vector<std::string>(argv, argv + argc)); }
