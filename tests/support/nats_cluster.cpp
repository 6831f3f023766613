/*
 * Runs three nats-server processes as one cluster on loopback ports, and logs clients in to them.
 * start() makes the account if it is not there, then has the ports picked, the configurations
 * written and the servers launched, and follows their logs until the routes stand. A server's
 * number, 0 to 2, indexes its ports, log descriptor and process, and names its files under one
 * directory. The ports and files outlive stop(), so restart() brings a server back at the same
 * address. Failures come back as text, with "" for success.
 */
#include "support/nats_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string find_nats_server() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Put after PATH, so that a server on PATH is found first. Where PATH is unset or empty, the
  // string starts with ':' and its empty first part stands for the working directory.
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    // The last part has no ':' after it: `end` becomes the size, `begin` one more than that, and
    // the loop ends.
    if (end == std::string::npos) end = path.size();
    const fs::path candidate = fs::path(path.substr(begin, end - begin)) / "nats-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return {};
}

// Binds to port 0, for which the kernel picks a free port, and reads back which one it was. The
// socket is closed before the return, so the port is not reserved: another program may take it
// first. Where no socket can be made, bind fails on -1 and the answer is -1.
int free_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(s);
  return port;
}

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

NatsCluster::NatsCluster(std::string dir, std::string node_users, std::string server)
    : dir_(std::move(dir)), node_users_(std::move(node_users)), server_(std::move(server)) {}

// stop() does nothing for a server that is not running, so this holds after a failed start and
// after a test's own stops.
NatsCluster::~NatsCluster() {
  for (int n = 0; n < size; ++n) stop(n);
}

std::string NatsCluster::url(int n) const {
  return "nats://127.0.0.1:" + std::to_string(ports_[n]);
}

std::string NatsCluster::urls() const { return url(0) + "," + url(1) + "," + url(2); }

// Reads the file anew at each call; it holds what the server wrote since its latest launch, also
// after it has stopped.
std::string NatsCluster::log(int n) const {
  return read_file(dir_ + "/server-" + std::to_string(n) + ".log");
}

std::string NatsCluster::resolver_dir(int n) const { return dir_ + "/jwt-" + std::to_string(n); }

std::string NatsCluster::store_dir(int n) const { return dir_ + "/store-" + std::to_string(n); }

std::string NatsCluster::logs() const {
  std::string all;
  for (int n = 0; n < size; ++n) all += "server " + std::to_string(n) + "'s log:\n" + log(n);
  return all;
}

std::string NatsCluster::start() {
  if (server_.empty()) return "nats-server is not installed";
  // A fleet already there is used as it is, so a second cluster on the same directory has the same
  // operator and account.
  if (!fs::exists(fleet())) {
    ChildOptions options;
    options.directory = dir_;
    options.args = {"--make-account", "fleet"};
    const Outcome made = run_program(node_users_, "", options);
    if (made.exit_status != 0) return "node-users --make-account failed: " + made.err;
  }
  // A port found free can be taken by another program before a server binds it; that server
  // then fails, and the cluster starts again on other ports.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    why = start_servers();
    if (why.empty()) return why;
    // Those that came up are stopped too, since the next attempt gives all three new ports. This
    // runs after the fifth attempt as well, so a failed start leaves no server running; the logs
    // are in `why` by then.
    for (int n = 0; n < size; ++n) stop(n);
  }
  return why;
}

std::string NatsCluster::start_servers() {
  for (int n = 0; n < size; ++n) {
    ports_[n] = free_loopback_port();
    route_ports_[n] = free_loopback_port();
    if (ports_[n] < 0 || route_ports_[n] < 0) return "no free port";
  }
  for (int n = 0; n < size; ++n) {
    const std::string name = std::to_string(n);
    for (const std::string& made : {resolver_dir(n), store_dir(n)}) {
      // A directory left by an earlier attempt or cluster is taken over with what it holds.
      if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + made;
    }
    // The others route to the first and learn of each other from it: where each routes to
    // each other, two routes of a pair close each other now and then as duplicates.
    const std::string routes =
        n == 0 ? "" : "\n    nats-route://127.0.0.1:" + std::to_string(route_ports_[0]);
    const std::string config = dir_ + "/server-" + name + ".conf";
    // The order counts: the resolver comes after the include, so that its directory replaces the
    // one set there and each server keeps its own. The include's path is relative to the
    // configuration's folder, dir_.
    write_file(config,
               "server_name: node-users-test-" + name +
                   "\nlisten: 127.0.0.1:" + std::to_string(ports_[n]) +
                   "\ninclude \"fleet/server-auth.conf\"\n"
                   "resolver: { type: full, dir: \"" +
                   resolver_dir(n) + "\", allow_delete: false }\nstore_dir: \"" + store_dir(n) +
                   "\"\ncluster {\n  name: node-users-test\n  listen: 127.0.0.1:" +
                   std::to_string(route_ports_[n]) + "\n  routes: [" + routes + "\n  ]\n}\n");
    if (const std::string why = launch(n); !why.empty()) return why;
  }
  // Waits only once all three are launched: a server on its own can never show its two routes, so
  // a wait inside the loop would run to the deadline.
  return wait_ready(0, size - 1);
}

std::string NatsCluster::restart(int n, const std::string& include) {
  const std::string config = dir_ + "/server-" + std::to_string(n) + ".conf";
  if (!include.empty()) {
    std::string text = read_file(config);
    // Has to match the line that start_servers() writes, letter for letter. Once replaced it is
    // gone from the file: a later restart without `include` keeps the replacement, and one with
    // another `include` returns an error.
    const std::string fleets = "include \"fleet/server-auth.conf\"";
    const std::size_t at = text.find(fleets);
    if (at == std::string::npos) return "server " + std::to_string(n) + " includes no fleet";
    write_file(config, text.replace(at, fleets.size(), "include \"" + include + "\""));
  }
  if (const std::string why = launch(n); !why.empty()) return why;
  return wait_ready(n, n);
}

// Starts server `n` with its configuration, its log written anew.
std::string NatsCluster::launch(int n) {
  const std::string name = std::to_string(n);
  if (log_fds_[n] >= 0) close(log_fds_[n]);
  // O_TRUNC matters to wait_ready(), which judges by the log's text: a "Server is ready" or
  // "[FTL]" left from the run before would be taken for this one's.
  log_fds_[n] = open((dir_ + "/server-" + name + ".log").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fds_[n] < 0) return "cannot open server " + name + "'s log";
  ChildOptions serve;
  serve.args = {"-c", dir_ + "/server-" + name + ".conf"};
  serve.stdout_fd = serve.stderr_fd = log_fds_[n];
  servers_[n] = std::make_unique<Child>(server_, serve);
  return {};
}

// Waits until servers `first` to `last` are ready, and each routed to both others: a route that
// a duplicate closed does not count.
std::string NatsCluster::wait_ready(int first, int last) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool ready = true;
    for (int n = first; n <= last; ++n) {
      const std::string text = log(n);
      siginfo_t ended{};
      // A fatal line or an ended process gives up at once, without waiting for the deadline.
      // WNOHANG leaves si_pid at the 0 set above while the server runs, and WNOWAIT leaves an
      // ended one to be reaped by its Child, which still needs the exit status.
      if (text.find("[FTL]") != std::string::npos ||
          waitid(P_PID, static_cast<id_t>(servers_[n]->pid()), &ended,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
          ended.si_pid != 0) {
        return "a server failed:\n" + logs();
      }
      // For example, three routes created and one closed as a duplicate leave 2, which is size -
      // 1, and the server counts as routed.
      ready =
          ready && text.find("Server is ready") != std::string::npos &&
          count_of(text, "Route connection created") - count_of(text, "Router connection closed") >=
              size - 1;
    }
    if (ready) return {};
    if (std::chrono::steady_clock::now() > deadline) return "the cluster did not form:\n" + logs();
    std::this_thread::sleep_for(20ms);
  }
}

std::string NatsCluster::stop(int n) {
  std::string why;
  if (servers_[n]) {
    // An exception becomes text here because the destructor calls stop() too, and one that left a
    // destructor would end the whole test program.
    try {
      const Outcome stopped = servers_[n]->stop(SIGINT, 10s);
      if (stopped.exit_status != 0) {
        why = "server " + std::to_string(n) + " ended by signal " + std::to_string(stopped.signal);
      }
    } catch (const std::exception& error) {
      why = "server " + std::to_string(n) + ": " + error.what();  // killed by the Child
    }
    // Emptied after a failed stop as well, so a second stop() finds nothing to do and returns "".
    servers_[n].reset();
  }
  if (log_fds_[n] >= 0) close(log_fds_[n]);
  // Marks the descriptor as closed: launch() would otherwise close the same number again, which
  // may be another file's by then.
  log_fds_[n] = -1;
  return why;
}

Connection::Connection(const std::string& url, const std::string& creds, const std::string& seed) {
  for (int attempt = 0; attempt < login_tries; ++attempt) {
    natsOptions* options = nullptr;
    status_ = natsOptions_Create(&options);
    // Each step runs only if those before it went well, so status_ keeps the first failure.
    if (status_ == NATS_OK) status_ = natsOptions_SetURL(options, url.c_str());
    if (status_ == NATS_OK) status_ = natsOptions_SetTimeout(options, 5000);
    if (status_ == NATS_OK) status_ = natsOptions_SetAllowReconnect(options, false);
    if (status_ == NATS_OK) {
      // Without a seed file, the creds file gives both the JWT and the seed; with one, `creds` is
      // the file of the JWT.
      status_ = natsOptions_SetUserCredentialsFromFiles(options, creds.c_str(),
                                                        seed.empty() ? nullptr : seed.c_str());
    }
    if (status_ == NATS_OK) status_ = natsConnection_Connect(&connection_, options);
    natsOptions_Destroy(options);
    // Only a refused login is tried again. Success, a timeout or a bad file ends the loop at once,
    // while a key that is truly refused takes all login_tries.
    if (status_ != NATS_CONNECTION_AUTH_FAILED) break;
  }
}

bool Connection::closed_within(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The library closes the connection on a thread of its own, so this polls. The state is looked
  // at before the time, so even a wait of 0 looks once.
  while (!natsConnection_IsClosed(connection_)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
