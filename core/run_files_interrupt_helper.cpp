// A stand-in for the tool in the interrupt clean-up test: it installs the
// clean-up, makes a folder with content that is registered for it and a
// file whose registration has already ended, starts a worker thread as the
// tool's logger and transfers do, says "ready" on standard output and then
// waits to be interrupted.
//   run_files_interrupt_helper <registered folder> <kept file>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/run_files.h"

int main(int argc, char* argv[]) {
  if (argc != 3) {
    return 64;
  }
  install_interrupt_cleanup();
  const std::filesystem::path registered = argv[1];
  const std::filesystem::path kept = argv[2];
  { const InterruptCleanup ended(kept); }
  std::ofstream(kept) << "kept";
  const InterruptCleanup cleanup(registered);
  std::filesystem::create_directories(registered / "inside");
  std::ofstream(registered / "inside" / "partial") << "partial";
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }).detach();
  std::cout << "ready" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
