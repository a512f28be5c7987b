#pragma once
// Test-only servers on 127.0.0.1: a real nginx serving a folder under
// "/qev/preset-bank/", and a scripted responder that answers every request
// with a fixed raw response (for statuses nginx will not produce on demand).
// Both stop in their destructors, also when a test fails.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support.h"

namespace testing_support {

// A free TCP port on 127.0.0.1 above 1024.
int free_loopback_port();

class NginxServer {
 public:
  // Serves `bank_folder` as /qev/preset-bank/. With `tls`, speaks HTTPS with
  // a freshly made self-signed certificate.
  explicit NginxServer(const std::filesystem::path& bank_folder, bool tls = false);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  const std::string& url() const { return url_; }
  // The access log: one line per request, with the request line.
  std::string access_log() const;

 private:
  TempDir prefix_;
  std::string url_;
  int pid_ = -1;
};

class ScriptedServer {
 public:
  // Answers each request with `response` (raw bytes, status line included).
  // With `stall`, sends `response` and then keeps the connection open
  // without sending anything more until the server stops.
  explicit ScriptedServer(std::string response, bool stall = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& url() const { return url_; }
  // The request heads received so far.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string response_;
  bool stall_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testing_support
