// A delayed link between two network namespaces, for the download benchmark.
//
//   qev_tun_delay_relay --netns-a NS --dev-a NAME --netns-b NS --dev-b NAME
//                       --delay-us D [--queue-bytes B] [--realtime]
//
// Opens a TUN device NAME in each named namespace (/run/netns/NS, as
// `ip netns add` makes them) and copies every packet read from one device to
// the other, D microseconds after it was read. Both directions are delayed,
// so a round trip takes 2 D plus what the kernel needs. The link has no rate
// limit; each direction holds at most B bytes in flight (default 64 MiB) and
// drops what arrives beyond that. The devices exist while the relay runs and
// vanish with it; their addresses and routes are set from outside
// (`ip -n NS addr add ...`) once the relay prints "ready".
//
// With --realtime the relay runs under SCHED_FIFO, so that a busy machine
// delays its packets no more than it asks for; without the privilege it
// says so and runs as it is.
//
// SIGINT or SIGTERM ends it; on the way out it prints on standard error how
// many packets and bytes went each way, how many were dropped, the largest
// queue, and how late packets left against their due time.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Options {
  std::string netns[2];
  std::string device[2];
  std::int64_t delay_ns = -1;
  std::size_t queue_bytes = 64u << 20;
  bool realtime = false;
};

void usage() {
  std::cerr << "usage: qev_tun_delay_relay --netns-a NS --dev-a NAME --netns-b NS --dev-b NAME --delay-us D "
               "[--queue-bytes B] [--realtime]\n";
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--realtime") {
      options.realtime = true;
      continue;
    }
    if (i + 1 >= argc) {
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--netns-a") {
      options.netns[0] = value;
    } else if (flag == "--netns-b") {
      options.netns[1] = value;
    } else if (flag == "--dev-a") {
      options.device[0] = value;
    } else if (flag == "--dev-b") {
      options.device[1] = value;
    } else if (flag == "--delay-us") {
      options.delay_ns = static_cast<std::int64_t>(std::stoll(value)) * 1000;
    } else if (flag == "--queue-bytes") {
      options.queue_bytes = std::stoull(value);
    } else {
      return false;
    }
  }
  for (int side = 0; side < 2; ++side) {
    if (options.netns[side].empty() || options.device[side].empty() || options.device[side].size() >= IFNAMSIZ) {
      return false;
    }
  }
  return options.delay_ns >= 0;
}

// Opens a TUN device named `device` inside the namespace `netns` and comes
// back to the namespace the relay started in. The descriptor keeps working
// whatever namespace the process is in.
int open_tun_in(const std::string& netns, const std::string& device) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    fail("open /proc/self/ns/net");
  }
  const std::string netns_path = "/run/netns/" + netns;
  const int target = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    fail("open " + netns_path);
  }
  if (::setns(target, CLONE_NEWNET) != 0) {
    fail("setns " + netns_path);
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) {
    fail("open /dev/net/tun");
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun, TUNSETIFF, &request) != 0) {
    fail("TUNSETIFF " + device + " in " + netns);
  }
  if (::setns(home, CLONE_NEWNET) != 0) {
    fail("setns back");
  }
  ::close(target);
  ::close(home);
  return tun;
}

struct Packet {
  std::int64_t due_ns = 0;
  std::vector<unsigned char> bytes;
};

// One direction of the link: packets read from `from`, waiting to be
// written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Packet> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t write_errors = 0;
  std::size_t max_queued_bytes = 0;
  std::int64_t max_late_ns = 0;
  std::int64_t total_late_ns = 0;
  std::uint64_t late_over_1ms = 0;
  std::uint64_t late_over_10ms = 0;
};

// Reads every packet waiting on the direction's input.
void take_in(Direction& direction, std::int64_t delay_ns, std::size_t queue_limit, std::vector<unsigned char>& buffer) {
  for (;;) {
    const ssize_t got = ::read(direction.from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        return;
      }
      fail("read from TUN");
    }
    const auto size = static_cast<std::size_t>(got);
    if (direction.queued_bytes + size > queue_limit) {
      ++direction.dropped;
      continue;
    }
    Packet packet;
    packet.due_ns = now_ns() + delay_ns;
    packet.bytes.assign(buffer.begin(), buffer.begin() + got);
    direction.queued_bytes += size;
    if (direction.queued_bytes > direction.max_queued_bytes) {
      direction.max_queued_bytes = direction.queued_bytes;
    }
    direction.queue.push_back(std::move(packet));
  }
}

// Writes every packet that is due; returns when the next one is due, or -1
// when the queue is empty.
std::int64_t send_due(Direction& direction) {
  while (!direction.queue.empty()) {
    const std::int64_t now = now_ns();
    Packet& packet = direction.queue.front();
    if (packet.due_ns > now) {
      return packet.due_ns;
    }
    const std::int64_t late = now - packet.due_ns;
    direction.total_late_ns += late;
    if (late > direction.max_late_ns) {
      direction.max_late_ns = late;
    }
    direction.late_over_1ms += late > 1000000 ? 1 : 0;
    direction.late_over_10ms += late > 10000000 ? 1 : 0;
    if (::write(direction.to, packet.bytes.data(), packet.bytes.size()) < 0) {
      ++direction.write_errors;
    } else {
      ++direction.packets;
      direction.bytes += packet.bytes.size();
    }
    direction.queued_bytes -= packet.bytes.size();
    direction.queue.pop_front();
  }
  return -1;
}

void report(const char* name, const Direction& direction) {
  const double mean_late_us = direction.packets + direction.write_errors == 0
                                  ? 0.0
                                  : static_cast<double>(direction.total_late_ns) / 1000.0 /
                                        static_cast<double>(direction.packets + direction.write_errors);
  std::cerr << "relay " << name << ": " << direction.packets << " packets, " << direction.bytes << " bytes, "
            << direction.dropped << " dropped (queue full), " << direction.write_errors
            << " write errors, largest queue " << direction.max_queued_bytes << " bytes, late by " << mean_late_us
            << " us on average and " << static_cast<double>(direction.max_late_ns) / 1000.0 << " us at most ("
            << direction.late_over_1ms << " packets over 1 ms late, " << direction.late_over_10ms << " over 10 ms)\n";
}

int run(const Options& options) {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (options.realtime) {
    sched_param priority{};
    priority.sched_priority = 10;
    if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
      std::cerr << "relay: SCHED_FIFO not granted (" << std::strerror(errno) << "); running at normal priority\n";
    }
  }

  Direction directions[2];
  const int tun_a = open_tun_in(options.netns[0], options.device[0]);
  const int tun_b = open_tun_in(options.netns[1], options.device[1]);
  directions[0].from = tun_a;
  directions[0].to = tun_b;
  directions[1].from = tun_b;
  directions[1].to = tun_a;

  struct sigaction action {};
  action.sa_handler = request_stop;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // The stop signals are let through only while the relay waits, so one
  // that arrives between the check of the flag and the wait is not lost.
  sigset_t stop_signals;
  sigset_t while_waiting;
  ::sigemptyset(&stop_signals);
  ::sigaddset(&stop_signals, SIGINT);
  ::sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &while_waiting);
  ::sigdelset(&while_waiting, SIGINT);
  ::sigdelset(&while_waiting, SIGTERM);

  std::cout << "ready" << std::endl;

  std::vector<unsigned char> buffer(65536);
  while (stop_requested == 0) {
    std::int64_t next_due = -1;
    for (Direction& direction : directions) {
      const std::int64_t due = send_due(direction);
      if (due >= 0 && (next_due < 0 || due < next_due)) {
        next_due = due;
      }
    }
    pollfd watched[2] = {{tun_a, POLLIN, 0}, {tun_b, POLLIN, 0}};
    timespec timeout{};
    timespec* wait = nullptr;
    if (next_due >= 0) {
      const std::int64_t left = next_due - now_ns();
      if (left > 0) {
        timeout.tv_sec = static_cast<time_t>(left / 1000000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000000);
      }
      wait = &timeout;
    }
    const int ready = ::ppoll(watched, 2, wait, &while_waiting);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("ppoll");
    }
    for (int side = 0; side < 2; ++side) {
      if ((watched[side].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        throw std::runtime_error("TUN device " + options.device[side] + " went away");
      }
      if ((watched[side].revents & POLLIN) != 0) {
        take_in(directions[side], options.delay_ns, options.queue_bytes, buffer);
      }
    }
  }

  report((options.device[0] + " -> " + options.device[1]).c_str(), directions[0]);
  report((options.device[1] + " -> " + options.device[0]).c_str(), directions[1]);
  ::close(tun_a);
  ::close(tun_b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse(argc, argv, options)) {
      usage();
      return 2;
    }
    return run(options);
  } catch (const std::exception& error) {
    std::cerr << "qev_tun_delay_relay: " << error.what() << "\n";
    return 1;
  }
}
