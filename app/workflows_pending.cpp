// Workflows whose engines are not built yet.

#include <iostream>

#include "app/workflows.h"

namespace {

// Returns 1, the code for a stop the workflow has reported itself, so the caller has nothing to
// add. The options are not looked at.
int not_available(const char* mode) {
  std::cerr << "The " << mode << " mode is not available in this build." << std::endl;
  return 1;
}

}  // namespace

int run_create(int, const char* const[]) { return not_available("create"); }
int run_convert(int, const char* const[]) { return not_available("convert"); }
int run_download(int, const char* const[]) { return not_available("download"); }
