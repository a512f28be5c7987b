// The create workflow (not built yet).

#include <iostream>

#include "app/workflows.h"

int run_create(int, const char* const[]) {
  std::cerr << "The create mode is not available in this build." << std::endl;
  return 1;
}
