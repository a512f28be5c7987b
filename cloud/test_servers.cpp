#include "cloud/test_servers.h"

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Port and address are stored in network byte order. Port 0 is allowed and makes bind() pick a
// free port, which ScriptedServer relies on.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Succeeds as soon as a socket listens on the port, since the kernel completes the handshake
// before the server calls accept(). If no socket can be made, connect() fails on the bad
// descriptor and the answer is false.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Tries up to 100 random ports by binding a socket to each and closing it again. Closing gives the
// port up, so the result is a good guess and not a reservation: the caller must cope with losing
// it before its server binds.
int free_loopback_port() {
  // Below the kernel's range of ephemeral ports (32768 and up by default),
  // so that no client connection of a test running beside this one can take
  // the port before the server listens on it.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(ports(random));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) {
      return ntohs(address.sin_port);
    }
  }
  throw std::runtime_error("no free port");
}

// The three openssl runs depend on their order: the last one signs server.csr with ca.key and
// reads ca.pem and server.ext, all of which must exist by then. The first failing run throws with
// what openssl wrote to its error output.
TlsFiles make_test_ca(const fs::path& folder) {
  const auto run = [](const std::vector<std::string>& argv) {
    const ToolRun made = run_command(argv);
    if (made.exit_code != 0) {
      throw std::runtime_error("openssl failed: " + made.err);
    }
  };
  const std::string ca_key = (folder / "ca.key").string();
  const std::string ca = (folder / "ca.pem").string();
  const TlsFiles server{folder / "server.pem", folder / "server.key"};
  const std::string request = (folder / "server.csr").string();
  // Clients match an IP address in a URL against the certificate's IP entries in subjectAltName,
  // so the common name alone would not do. The entry is handed over at signing, through -extfile.
  write_file(folder / "server.ext", "subjectAltName=IP:127.0.0.1\n");
  // With -nodes the keys are written unencrypted, so a server can load its key without asking for
  // a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=QEV Test CA", "-keyout",
       ca_key, "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", server.key.string(),
       "-out", request});
  run({"openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
       "-extfile", (folder / "server.ext").string(), "-out", server.certificate.string()});
  return server;
}

// Lays out the prefix folder, builds the parts of the configuration that stay the same between
// attempts, and then tries to start nginx. Without `tls`, any `tls_files` are ignored.
NginxServer::NginxServer(const fs::path& bank_folder, bool tls, const std::optional<TlsFiles>& tls_files,
                         const std::vector<std::pair<std::string, std::string>>& passed_on) {
  const fs::path root = prefix_.path() / "root";
  fs::create_directories(root / "qev");
  // The link's target must be absolute: a relative one would be resolved from the folder that
  // holds the link, not from the test's working folder.
  fs::create_directory_symlink(fs::absolute(bank_folder), root / "qev" / "preset-bank");
  fs::create_directories(prefix_.path() / "logs");
  fs::permissions(prefix_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);

  std::string tls_lines;
  if (tls && tls_files) {
    tls_lines = " ssl http2;\n    ssl_certificate " + tls_files->certificate.string() + ";\n    ssl_certificate_key " +
                tls_files->key.string();
  } else if (tls) {
    const ToolRun made =
        run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                     "-keyout", (prefix_.path() / "key.pem").string(), "-out", (prefix_.path() / "cert.pem").string()});
    if (made.exit_code != 0) {
      throw std::runtime_error("openssl req failed: " + made.err);
    }
    tls_lines = " ssl http2;\n    ssl_certificate " + (prefix_.path() / "cert.pem").string() +
                ";\n    ssl_certificate_key " + (prefix_.path() / "key.pem").string();
  }
  // A port that another test takes between the check and nginx's bind makes
  // nginx stop at once; it is then started again on another port.
  std::string locations;
  for (const auto& [path, server] : passed_on) {
    locations += "    location = " + path + " { proxy_pass " + server + "; }\n";
  }
  // Each round draws a new port and rewrites nginx.conf. A return of false leads to another round;
  // other failures leave the loop as exceptions.
  for (int start = 0; start < 5; ++start) {
    if (start_nginx(root, tls_lines, locations)) {
      return;
    }
  }
  throw std::runtime_error("nginx found no free port: " + read_file(prefix_.path() / "logs" / "error.log"));
}

bool NginxServer::start_nginx(const fs::path& root, const std::string& tls_lines, const std::string& locations) {
  const int port = free_loopback_port();
  const std::string p = prefix_.path().string();
  // With the daemon and the master process off, the forked child itself is the server, so pid_ is
  // the right process to signal and wait for. The pid file, logs and temporary folders all lie
  // under the prefix, which keeps servers of parallel tests apart.
  write_file(prefix_.path() / "nginx.conf",
             "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             "pid " +
                 p + "/nginx.pid;\nerror_log " + p +
                 "/logs/error.log;\n"
                 "events { worker_connections 64; }\n"
                 "http {\n"
                 "  log_format qev '$connection $server_protocol \"$request\" $status $sent_http_content_encoding';\n"
                 // JSON (the bank index) goes gzip-compressed to a client
                 // that asks for it, as a keeper's server should send it.
                 "  types { application/json json; }\n  default_type application/octet-stream;\n"
                 "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n"
                 "  access_log " +
                 p +
                 "/logs/access.log qev;\n"
                 "  client_body_temp_path " +
                 p + "/body;\n  proxy_temp_path " + p +
                 "/proxy;\n"
                 "  fastcgi_temp_path " +
                 p + "/fastcgi;\n  uwsgi_temp_path " + p +
                 "/uwsgi;\n"
                 "  scgi_temp_path " +
                 p +
                 "/scgi;\n"
                 "  server {\n    listen 127.0.0.1:" +
                 std::to_string(port) + tls_lines +
                 ";\n"
                 "    root " +
                 root.string() + ";\n    disable_symlinks off;\n" + locations + "  }\n}\n");

  // If the exec fails, _exit ends the child without running exit handlers or flushing buffers
  // copied from the test process. The parent then sees an early end in the loop below.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  url_ = std::string(tls_lines.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  // Waits up to about 5 s (200 times 25 ms), checking for an early end of nginx before trying to
  // connect.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = 0;
    // With WNOHANG the call returns 0 while nginx runs. Getting the pid back means it has ended
    // and been reaped, so pid_ is reset: the number may be reused, and the destructor must not
    // signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = read_file(prefix_.path() / "logs" / "error.log");
      if (log.find("Address already in use") != std::string::npos) {
        return false;
      }
      throw std::runtime_error("nginx did not start: " + log);
    }
    if (accepts_connections(port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nginx did not listen on port " + std::to_string(port));
}

// The guard matters, because kill() with -1 would signal every process the user may signal.
// Waiting here makes sure nginx has ended before prefix_ is destroyed, which happens after this
// body.
NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A log that does not exist yet counts as empty, so logged() can go on polling.
std::string NginxServer::access_log() const {
  const fs::path log = prefix_.path() / "logs" / "access.log";
  return fs::exists(log) ? read_file(log) : std::string();
}

// Reads the whole log afresh on each try, 200 times at 25 ms. A line left by an earlier request
// matches too, so `text` must be specific enough to tell the requests apart.
bool NginxServer::logged(const std::string& text) const {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (access_log().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Binds to port 0 and asks the kernel which port it chose, so there is no gap in which another
// process could take it.
ScriptedServer::ScriptedServer(std::string response, bool stall, std::chrono::milliseconds byte_pause)
    : response_(std::move(response)), stall_(stall), byte_pause_(byte_pause) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
    throw std::runtime_error("scripted server cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Started last, when the socket already listens and url_ is set. Clients that connect before
  // serve() accepts them wait in the kernel's queue.
  thread_ = std::thread([this] { serve(); });
}

// The flag must be set before join(), or serve() would never return. The listener is closed after
// it, since the thread polls that descriptor until it ends.
ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

// Returns a copy made under the lock, so the caller can go through it while serve() adds more.
std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Handles one connection at a time and one request on each, then closes it. While a client is
// held, trickled to or stalled, later ones stay in the listen queue and their requests do not show
// up in requests(). The short poll timeouts let the loops notice stopping_.
void ScriptedServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) {
      continue;
    }
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    std::string head;
    char chunk[1024];
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    // Bytes of a body that come in the same piece stay in `head`. A client that closes early still
    // gets recorded, with whatever it sent, possibly nothing.
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      head.append(chunk, static_cast<size_t>(n));
    }
    {
      // Recorded before the wait for release(), so a test can hold the server, see the request
      // arrive and act before the answer goes out.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
    }
    while (held_ && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without it
    // SIGPIPE would by default end the whole test process.
    if (byte_pause_.count() == 0) {
      ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
    } else {
      // For "HTTP/1.1 200 OK\r\n\r\nabc" the blank line is found at 15, so head is 19: those 19
      // bytes go at once, then a, b and c after one pause each. A response without a blank line
      // gives 0 and is trickled from its first byte.
      const std::size_t head_end = response_.find("\r\n\r\n");
      const std::size_t head = head_end == std::string::npos ? 0 : head_end + 4;
      ::send(client, response_.data(), head, MSG_NOSIGNAL);
      for (std::size_t i = head; i < response_.size() && !stopping_; ++i) {
        std::this_thread::sleep_for(byte_pause_);
        if (::send(client, response_.data() + i, 1, MSG_NOSIGNAL) != 1) {
          break;  // the client gave up
        }
      }
    }
    // recv() runs only after poll() reports something, so it does not block the check of
    // stopping_. It returns 0 once the client has closed; bytes the client still sends are read
    // and dropped.
    while (stall_ && !stopping_) {
      pollfd closed{client, POLLIN, 0};
      if (::poll(&closed, 1, 50) > 0 && ::recv(client, chunk, sizeof chunk, 0) <= 0) {
        break;  // the client gave up
      }
    }
    ::close(client);
  }
}

namespace {

// The server of PythonHttpServer: argv is the folder it serves, its control
// folder (held/<file> while a file is held; the port is written to "port",
// every request and answer to "events") and, for TLS, the certificate and
// key files.
const char* const kPythonServer = R"(
import http.server, os, ssl, sys, threading, time, urllib.parse
root, control = sys.argv[1], sys.argv[2]
lock = threading.Lock()

def note(event, name):
    with lock, open(os.path.join(control, "events"), "a", encoding="utf-8", errors="surrogateescape") as events:
        events.write(event + " " + name + "\n")

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        name = urllib.parse.unquote(self.path.split("?")[0].rsplit("/", 1)[-1])
        note("requested", name)
        while os.path.exists(os.path.join(control, "held", name)):
            time.sleep(0.01)
        # Noted before the reply goes out: noted after it, the client could
        # have its whole reply and make its next request before the note.
        note("answered", name)
        super().do_GET()

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 128  # as many connections at once as a batch opens

server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(control, "port.new"), "w") as port:
    port.write(str(server.server_address[1]))
os.rename(os.path.join(control, "port.new"), os.path.join(control, "port"))
server.serve_forever()
)";

// The lines of `text` that start with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  // Looking backwards from position 0 finds the prefix at the start of the line or not at all.
  // "requested a.json\nanswered a.json\n" with the prefix "requested " gives "a.json"; an empty
  // prefix keeps each line whole.
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) {
      found.push_back(line.substr(prefix.size()));
    }
  }
  return found;
}

}  // namespace

// Python picks its own port and reports it in the file "port", so no retry is needed. The script
// loads the certificate before it writes that file, so one it cannot load shows up here as an
// early end of the child.
PythonHttpServer::PythonHttpServer(const fs::path& bank_folder, const std::optional<TlsFiles>& tls_files) {
  const fs::path root = prefix_.path() / "root";
  fs::create_directories(root / "qev");
  fs::create_directory_symlink(fs::absolute(bank_folder), root / "qev" / "preset-bank");
  fs::create_directories(prefix_.path() / "held");
  // Made before the child starts, so that events() finds a file even when no request has come yet.
  write_file(prefix_.path() / "events", "");
  // With -c, Python sets sys.argv[0] to "-c", so the script sees the root as argv[1], the prefix
  // folder as argv[2], and the certificate and key as argv[3] and argv[4].
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kPythonServer, root.string(), prefix_.path().string()};
  if (tls_files) {
    argv.push_back(tls_files->certificate.string());
    argv.push_back(tls_files->key.string());
  }
  // execv wants a null-terminated array of pointers. These point into the strings of `argv`, which
  // must not change from here on.
  std::vector<char*> args;
  for (std::string& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const fs::path port = prefix_.path() / "port";
  // Waits up to about 10 s (400 times 25 ms). The script writes the port under another name and
  // renames it, so once the file exists its content is complete.
  for (int attempt = 0; attempt < 400 && !fs::exists(port); ++attempt) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("python3 http.server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!fs::exists(port)) {
    throw std::runtime_error("python3 http.server did not listen");
  }
  // The file holds just the digits, with no newline, so it can be appended as it is. The script's
  // socket was listening before the file appeared.
  url_ = std::string(tls_files ? "https" : "http") + "://127.0.0.1:" + read_file(port);
}

PythonHttpServer::~PythonHttpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Creates an empty marker that the request handler looks for by the last part of the URL path,
// unquoted and without the query. It must be in place before the request comes in, or the reply
// may already be on its way.
void PythonHttpServer::hold(const std::string& file_name) { write_file(prefix_.path() / "held" / file_name, ""); }

// The handler looks every 10 ms, so all requests waiting for this file go on soon after. Releasing
// a file that is not held does nothing.
void PythonHttpServer::release(const std::string& file_name) { fs::remove(prefix_.path() / "held" / file_name); }

// The empty prefix matches every line, so the notes come back unshortened and in the order
// written.
std::vector<std::string> PythonHttpServer::events() const {
  return lines_after(read_file(prefix_.path() / "events"), "");
}

std::vector<std::string> PythonHttpServer::requested() const {
  return lines_after(read_file(prefix_.path() / "events"), "requested ");
}

std::vector<std::string> PythonHttpServer::answered() const {
  return lines_after(read_file(prefix_.path() / "events"), "answered ");
}

}  // namespace testing_support
