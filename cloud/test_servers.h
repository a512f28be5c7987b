#pragma once
// Test-only servers on 127.0.0.1: a real nginx serving a folder under
// "/qev/preset-bank/", Python's http.server serving one the same way (a
// server without keep-alive), and a scripted responder that answers every
// request with a fixed raw response (for statuses nginx will not produce on
// demand). All stop in their destructors, also when a test fails.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/test_support.h"

namespace testing_support {

// A TCP port on 127.0.0.1 that is free now, from 20000 to 32000: below the
// ephemeral ports that client connections take.
int free_loopback_port();

// A server certificate and its private key, PEM files.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A certificate authority made for one test in `folder` (ca.pem) and a
// server certificate for 127.0.0.1 that it signed (server.pem, server.key).
TlsFiles make_test_ca(const std::filesystem::path& folder);

class NginxServer {
 public:
  // Serves `bank_folder` as /qev/preset-bank/. With `tls`, speaks HTTPS (and
  // HTTP/2 to clients that offer it) with `tls_files`, or a freshly made
  // self-signed certificate without them. Each of `passed_on` (a URL path
  // and a server's "http://host:port") is answered by that server instead.
  explicit NginxServer(const std::filesystem::path& bank_folder, bool tls = false,
                       const std::optional<TlsFiles>& tls_files = std::nullopt,
                       const std::vector<std::pair<std::string, std::string>>& passed_on = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  const std::string& url() const { return url_; }
  // The access log: one line per request, "<connection number> <protocol>
  // \"<request line>\" <status> <content coding>" (the coding "gzip" for
  // JSON sent compressed, "-" for a body sent as it lies).
  std::string access_log() const;
  // Whether a line of the access log holds `text`, waiting up to 5 s for it:
  // nginx writes the line after it sent the response, so a client can be
  // done before its request is logged.
  bool logged(const std::string& text) const;

 private:
  // Starts nginx on a free port; false when the port was taken meanwhile.
  bool start_nginx(const std::filesystem::path& root, const std::string& tls_lines, const std::string& locations);

  TempDir prefix_;
  std::string url_;
  int pid_ = -1;
};

class ScriptedServer {
 public:
  // Answers each request with `response` (raw bytes, status line included).
  // With `stall`, sends `response` and then keeps the connection open
  // without sending anything more until the server stops. With a
  // `byte_pause`, sends the head at once and then trickles the body one
  // byte after each pause.
  explicit ScriptedServer(std::string response, bool stall = false,
                          std::chrono::milliseconds byte_pause = std::chrono::milliseconds(0));
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& url() const { return url_; }
  // The request heads received so far.
  std::vector<std::string> requests() const;
  // From hold() to release(), a request is read but not answered.
  void hold() { held_ = true; }
  void release() { held_ = false; }

 private:
  void serve();

  std::string response_;
  bool stall_;
  std::chrono::milliseconds byte_pause_;
  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Python's own http.server, as `python3 -m http.server` runs it: HTTP/1.0,
// a thread per request, every connection closed after its reply (no
// keep-alive). Serves `bank_folder` as /qev/preset-bank/, over TLS with
// `tls_files` when given. A request for a bank file that is held is read
// and then answered only once the file is released.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(const std::filesystem::path& bank_folder,
                            const std::optional<TlsFiles>& tls_files = std::nullopt);
  ~PythonHttpServer();
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  const std::string& url() const { return url_; }
  void hold(const std::string& file_name);
  void release(const std::string& file_name);
  // The bank files whose requests have come in, and those answered (noted
  // as the reply starts, once the file is not held), each in the order
  // that happened.
  std::vector<std::string> requested() const;
  std::vector<std::string> answered() const;
  // Every request and answer so far: "requested <file>", "answered <file>".
  std::vector<std::string> events() const;

 private:
  TempDir prefix_;
  std::string url_;
  int pid_ = -1;
};

}  // namespace testing_support
