#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bramble_native/startup.hpp"

int main(int argc, char** argv) {
  const int status = bramble_native::main(std::vector<std::string>(argv, argv + argc));
  if (bramble_native::left_work_running()) {
    // Abandoned threads may still use what static destructors would tear down.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
