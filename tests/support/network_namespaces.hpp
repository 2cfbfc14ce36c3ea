#pragma once
// Hosts in network namespaces of their own, joined by a bridge, for tests
// that cut one node of a cluster off from the others or put one behind a NAT.
//
//   host namespace i            bridge namespace
//   lo, eth0 10.A.B.(i+1)/24 <-veth-> port<i>, attached to br0
//
// A host behind a NAT (add_host_behind_nat) sits on a private link of its own
// behind a router, itself a host on the bridge that masquerades what the
// private host sends and lets in only what answers it, as a home router does:
//
//   private host                 router (a bridge host)
//   lo, eth0 192.168.N.2/24 <-veth-> eth1 192.168.N.1/24, eth0 on the bridge
//
// The bridge lives in a namespace of its own and each veth pair is created
// with its ends directly in their namespaces, so the caller's namespace gains
// nothing but the namespace names. The hosts have no route beyond their /24
// and no link to any other namespace, so nothing sent inside leaves it.
//
// Namespace names carry the process id and a serial, and the /24 is chosen
// from the process id, so parallel test processes keep apart. Interface names
// ("eth0", "br0", "port<i>") exist only inside these namespaces, where no
// other process can add any, so they need no process part and stay far below
// the 15-character limit.
//
// Needs root and iproute2's `ip`; create() says why when it cannot be done.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.hpp"

namespace corvane::testing {

namespace network_namespaces_detail {

using namespace std::chrono_literals;

struct ProgramRun {
  bool ok = false;
  std::vector<std::string> lines;  // standard output
  std::string error;               // what went wrong, with standard error
};

inline std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Runs `argv` to its end, or kills it after `limit`.
inline ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s) {
  ProgramRun run;
  ChildProcess child(argv);
  if (!child.started()) {
    run.error = "`" + joined(argv) + "` could not be started";
    return run;
  }
  child.close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  while (auto line = child.read_line(left())) run.lines.push_back(*line);
  const auto status = child.wait(left());
  std::string err = child.drain_stderr();
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!status) {
    run.error = "`" + joined(argv) + "` did not finish within " + std::to_string(limit.count()) + " ms";
  } else if (*status != 0) {
    run.error = "`" + joined(argv) + "` failed (status " + std::to_string(*status) + ")" + (err.empty() ? "" : ": " + err);
  } else {
    run.ok = true;
  }
  return run;
}

// Where `ip` is: on PATH, or in the sbin directories that a non-login PATH
// may lack. Empty when missing.
inline std::string find_ip() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/ip";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The names `ip netns list` shows (it may add " (id: N)" after a name).
inline std::vector<std::string> namespace_names(const std::string& ip) {
  std::vector<std::string> names;
  for (const auto& line : run_program({ip, "netns", "list"}).lines) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

inline std::string process_prefix() { return "corvane-" + std::to_string(::getpid()) + "-"; }

}  // namespace network_namespaces_detail

class NetworkNamespaces {
 public:
  // The namespaces, or why they cannot be made here (a reason to skip).
  using Created = std::variant<std::unique_ptr<NetworkNamespaces>, std::string>;

  // Makes `hosts` hosts (1 to 254) on one bridge, every link up.
  static Created create(std::size_t hosts) {
    namespace d = network_namespaces_detail;
    if (hosts == 0 || hosts > 254) throw std::invalid_argument("NetworkNamespaces: 1 to 254 hosts");
    if (::geteuid() != 0) {
      return "network namespaces need root (running as uid " + std::to_string(::geteuid()) + ")";
    }
    std::string ip = d::find_ip();
    if (ip.empty()) return std::string("`ip` (iproute2) is not installed");

    // Namespaces left by an earlier process that had our id and did not get
    // to remove them; ours are made after this.
    static std::once_flag swept;
    std::call_once(swept, [&] {
      for (const auto& name : d::namespace_names(ip)) {
        if (name.rfind(d::process_prefix(), 0) == 0) (void)d::run_program({ip, "netns", "del", name});
      }
    });

    static std::atomic<unsigned> serial{0};
    const unsigned instance = serial++;
    const std::string stem = d::process_prefix() + std::to_string(instance) + "-";
    const unsigned pid = static_cast<unsigned>(::getpid());
    const std::string subnet = "10." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + ".";

    // From here on a failure returns, and the destructor removes whatever
    // was made so far.
    std::unique_ptr<NetworkNamespaces> made(new NetworkNamespaces(ip));
    made->instance_ = instance;
    made->bridge_namespace_ = stem + "br";
    if (auto refused = made->add_namespace(made->bridge_namespace_); !refused.empty()) return refused;
    const std::string& br = made->bridge_namespace_;
    for (auto step : std::vector<std::vector<std::string>>{{"-n", br, "link", "set", "lo", "up"},
                                                           {"-n", br, "link", "add", "br0", "type", "bridge"},
                                                           {"-n", br, "link", "set", "br0", "up"}}) {
      if (auto failed = made->ip(step); !failed.empty()) return "setting up the bridge failed: " + failed;
    }
    for (std::size_t i = 0; i < hosts; ++i) {
      const std::string name = stem + "h" + std::to_string(i);
      if (auto refused = made->add_namespace(name); !refused.empty()) return refused;
      made->hosts_.push_back({name, subnet + std::to_string(i + 1)});
      const std::string port = port_name(i);
      for (auto step : std::vector<std::vector<std::string>>{
               {"-n", name, "link", "set", "lo", "up"},
               {"-n", br, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name},
               {"-n", br, "link", "set", port, "master", "br0"},
               {"-n", br, "link", "set", port, "up"},
               {"-n", name, "addr", "add", made->hosts_[i].address + "/24", "dev", "eth0"},
               {"-n", name, "link", "set", "eth0", "up"}}) {
        if (auto failed = made->ip(step); !failed.empty()) return "setting up host " + std::to_string(i) + " failed: " + failed;
      }
    }
    // `ip netns exec` also needs to make a mount namespace, which some
    // sandboxes refuse even to root.
    if (auto run = d::run_program(made->command(0, {"true"})); !run.ok) {
      return "`ip netns exec` does not work here: " + run.error;
    }
    for (std::size_t i = 0; i < hosts; ++i) {
      if (auto failed = made->wait_until_linked(i); !failed.empty()) return failed;
    }
    return made;
  }

  // Ends any process still running in a host (it would keep the namespace,
  // and with it the host's link, alive after the name is gone), then deletes
  // the namespaces; their veth pairs and the bridge go with them.
  ~NetworkNamespaces() {
    namespace d = network_namespaces_detail;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      for (const auto& line : d::run_program({ip_, "netns", "pids", *it}).lines) {
        const long pid = std::strtol(line.c_str(), nullptr, 10);
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
      (void)d::run_program({ip_, "netns", "del", *it});
    }
  }

  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  // How a NAT router picks the public port of a new mapping. Linux keeps the
  // private port when it is free and maps every flow of one socket to it
  // (endpoint-independent mapping, which hole punching needs); Random gives
  // every new flow a port of its own, as symmetric NATs do.
  enum class NatMapping { PortPreserving, Random };
  struct NatHost {
    std::size_t router = 0;  // its address() is the NAT's public address
    std::size_t host = 0;    // its address() is the private one
  };
  using NatAdded = std::variant<NatHost, std::string>;

  // Adds a router on the bridge and a host behind it (needs nftables' `nft`);
  // the error says why it cannot be done.
  NatAdded add_host_behind_nat(NatMapping mapping) {
    namespace d = network_namespaces_detail;
    const std::string nft = find_program("nft");
    if (nft.empty()) return std::string("`nft` (nftables) is not installed");
    const std::size_t n = ++nat_links_;
    const std::string stem = d::process_prefix() + std::to_string(instance_) + "-";
    const std::string subnet = hosts_.empty() ? std::string() : hosts_.front().address.substr(0, hosts_.front().address.rfind('.') + 1);
    const std::string private_net = "192.168." + std::to_string(n) + ".";

    NatHost added;
    added.router = hosts_.size();
    const std::string router = stem + "r" + std::to_string(n);
    if (auto refused = add_namespace(router); !refused.empty()) return refused;
    hosts_.push_back({router, subnet + std::to_string(hosts_.size() + 1)});
    const std::string port = port_name(added.router);
    for (auto step : std::vector<std::vector<std::string>>{
             {"-n", router, "link", "set", "lo", "up"},
             {"-n", bridge_namespace_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", router},
             {"-n", bridge_namespace_, "link", "set", port, "master", "br0"},
             {"-n", bridge_namespace_, "link", "set", port, "up"},
             {"-n", router, "addr", "add", hosts_[added.router].address + "/24", "dev", "eth0"},
             {"-n", router, "link", "set", "eth0", "up"}}) {
      if (auto failed = ip(step); !failed.empty()) return "setting up the NAT router failed: " + failed;
    }

    added.host = hosts_.size();
    const std::string inside = stem + "p" + std::to_string(n);
    if (auto refused = add_namespace(inside); !refused.empty()) return refused;
    hosts_.push_back({inside, private_net + "2"});
    for (auto step : std::vector<std::vector<std::string>>{
             {"-n", inside, "link", "set", "lo", "up"},
             {"-n", router, "link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns", inside},
             {"-n", router, "addr", "add", private_net + "1/24", "dev", "eth1"},
             {"-n", router, "link", "set", "eth1", "up"},
             {"-n", inside, "addr", "add", private_net + "2/24", "dev", "eth0"},
             {"-n", inside, "link", "set", "eth0", "up"},
             {"-n", inside, "route", "add", "default", "via", private_net + "1"}}) {
      if (auto failed = ip(step); !failed.empty()) return "setting up the host behind the NAT failed: " + failed;
    }
    const std::string ruleset =
        "table ip nat {\n"
        "  chain postrouting {\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n"
        "    oifname \"eth0\" masquerade" + std::string(mapping == NatMapping::Random ? " random" : "") + "\n"
        "  }\n"
        "}\n"
        "table ip filter {\n"
        "  chain forward {\n"
        "    type filter hook forward priority filter; policy drop;\n"
        "    ct state established,related accept\n"
        "    iifname \"eth1\" oifname \"eth0\" accept\n"
        "  }\n"
        // What arrives unasked for on the public side does not reach the
        // router's own stack either, where it would leave connection-tracking
        // state that takes the port a hole punch needs.
        "  chain input {\n"
        "    type filter hook input priority filter; policy accept;\n"
        "    iifname \"eth0\" ct state new drop\n"
        "  }\n"
        "}\n";
    for (auto step : std::vector<std::vector<std::string>>{
             {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"},
             {"sh", "-c", "printf '%s' \"$0\" | " + nft + " -f -", ruleset}}) {
      auto run = d::run_program(command(added.router, step));
      if (!run.ok) return "setting up the NAT failed: " + run.error;
    }
    if (auto failed = wait_until_linked(added.router); !failed.empty()) return failed;
    return added;
  }

  std::size_t hosts() const { return hosts_.size(); }
  const std::string& namespace_name(std::size_t host) const { return hosts_.at(host).name; }
  // The host's IPv4 address on the bridge, without a prefix length.
  const std::string& address(std::size_t host) const { return hosts_.at(host).address; }
  const std::string& bridge_namespace() const { return bridge_namespace_; }

  // The argv that runs `argv` (its program looked up on PATH) inside `host`.
  // `ip netns exec` execs the program, so a process started from the result
  // is the program itself and ends when it is killed.
  std::vector<std::string> command(std::size_t host, std::vector<std::string> argv) const {
    std::vector<std::string> full{ip_, "netns", "exec", namespace_name(host)};
    full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return full;
  }

  // Cuts `host` off the bridge or puts it back: empty when done, else what
  // failed. It is the bridge's end of the pair that goes down, as when a
  // cable is pulled at the switch: the host loses its carrier and the bridge
  // stops forwarding to it at once, while the host keeps its address, routes
  // and sockets, so its programs notice nothing but silence and resume when
  // the link comes back. (Taking the host's own end down instead would also
  // remove its routes and fail its sends locally.) Coming up, this returns
  // once the bridge forwards to the host again.
  [[nodiscard]] std::string set_link(std::size_t host, bool up) {
    if (auto failed = ip({"-n", bridge_namespace_, "link", "set", port_name(host), up ? "up" : "down"}); !failed.empty()) {
      return failed;
    }
    return up ? wait_until_linked(host) : std::string();
  }

 private:
  struct Host {
    std::string name;
    std::string address;
  };

  explicit NetworkNamespaces(std::string ip) : ip_(std::move(ip)) {}

  static std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
      std::string candidate = std::string(dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  static std::string port_name(std::size_t host) { return "port" + std::to_string(host); }

  // Empty when `ip args...` succeeded, else what failed.
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), ip_);
    auto run = network_namespaces_detail::run_program(args);
    return run.ok ? std::string() : run.error;
  }

  std::string add_namespace(const std::string& name) {
    auto run = network_namespaces_detail::run_program({ip_, "netns", "add", name});
    if (!run.ok) return "cannot make network namespaces: " + run.error;
    made_.push_back(name);
    return {};
  }

  // Waits until the bridge forwards on the host's port and the host's end
  // has its carrier. Both normally hold as soon as the link is set up; the
  // bridge may take the port into service a moment later.
  std::string wait_until_linked(std::size_t host) const {
    namespace d = network_namespaces_detail;
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto shows = [&](const std::vector<std::string>& argv, const std::string& needle) {
      auto run = d::run_program(argv);
      return run.ok && !run.lines.empty() && run.lines.front().find(needle) != std::string::npos;
    };
    while (true) {
      if (shows({ip_, "-d", "-o", "-n", bridge_namespace_, "link", "show", "dev", port_name(host)}, "state forwarding") &&
          shows({ip_, "-o", "-n", namespace_name(host), "link", "show", "dev", "eth0"}, "LOWER_UP")) {
        return {};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return "the link of host " + std::to_string(host) + " did not come up within 5 s";
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string ip_;
  unsigned instance_ = 0;
  std::size_t nat_links_ = 0;
  std::string bridge_namespace_;
  std::vector<Host> hosts_;
  std::vector<std::string> made_;  // namespaces to delete, in the order made
};

}  // namespace corvane::testing
