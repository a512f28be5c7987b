#include "app/run_summary.h"

#include <iostream>

int finish_run(std::size_t undone, std::size_t total, std::string_view what) {
  if (undone == 0) {
    return 0;
  }
  std::cerr << undone << " of " << total << " " << what << "; see the messages above" << std::endl;
  return kExitInputsLeftUndone;
}
