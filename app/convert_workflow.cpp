// The convert workflow (not built yet).

#include <iostream>

#include "app/workflows.h"

int run_convert(int, const char* const[]) {
  std::cerr << "The convert mode is not available in this build." << std::endl;
  return 1;
}
