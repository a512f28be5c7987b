// The download workflow (not built yet).

#include <iostream>

#include "app/workflows.h"

int run_download(int, const char* const[]) {
  std::cerr << "The download mode is not available in this build." << std::endl;
  return 1;
}
