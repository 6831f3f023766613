/*
 * Speaks just enough of the NATS text protocol on a loopback port to let a client log in and to
 * answer its claims update from a script. The constructor listens and starts a thread, which takes
 * one client at a time: it greets with INFO, cuts the bytes that come in into lines, and sends the
 * scripted answers to the request's reply subject. The test reads the request and the number of
 * logins under a mutex. The thread's polls all watch a pipe too, by which the destructor ends it.
 * Mode::drops has no thread, only a full queue.
 */
#include "support/stand_in_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/nats_cluster.h"

namespace {

constexpr std::string_view claims_update = "$SYS.REQ.CLAIMS.UPDATE";

// The whole of `bytes` onto the socket; false if the client has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only a part, and the loop goes on with the rest. Without MSG_NOSIGNAL, a
    // client that has gone would end the test program by SIGPIPE.
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Adds the same `server` block to a success and to a refusal, with only the name and the id made
// from it differing: "a" gives the id "Na-ID".
std::string answer_from(const std::string& name, nlohmann::json answer) {
  answer["server"] = {{"name", name},    {"host", "0.0.0.0"}, {"id", "N" + name + "-ID"},
                      {"ver", "2.9.10"}, {"seq", 1},          {"jetstream", false}};
  return answer.dump();
}

}  // namespace

std::string StandInServer::took(const std::string& name) {
  return answer_from(name, {{"data", {{"code", 200}, {"message", "jwt updated"}}}});
}

std::string StandInServer::refused(const std::string& name, int code,
                                   const std::string& description) {
  return answer_from(name, {{"error", {{"code", code}, {"description", description}}}});
}

StandInServer::StandInServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // A queue of none: once one connection waits in it, a connect's SYN is dropped.
  const int backlog = script_.mode == Mode::drops ? 0 : 16;
  // The port asked for is 0, so the kernel picks one and getsockname reads it back. The first step
  // that fails skips the rest, its errno goes into why_, and no thread is started.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, backlog) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    why_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  if (script_.mode == Mode::drops) {
    // This is the one connection that fills the queue. Nothing accepts it, as no thread runs in
    // this mode, and it stays open until the destructor, so a client's connect gets no answer and
    // runs into its own timeout.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      why_ = std::string("cannot fill the queue: ") + std::strerror(errno);
    }
    return;
  }
  thread_ = std::thread(&StandInServer::serve, this);
}

StandInServer::~StandInServer() {
  if (wake_[1] >= 0) {
    // The byte is never read, so the pipe stays readable and a poll that the thread comes to later
    // sees the stop as well.
    const char stop = 's';
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
  }
  // The thread has to end before the descriptors are closed, since it polls them until then.
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listener_, wake_[0], wake_[1], filler_}) {
    if (fd >= 0) close(fd);
  }
}

int StandInServer::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

std::string StandInServer::request() const {
  const std::lock_guard lock(mutex_);
  return request_;
}

// Waits `time`; false if the server is to stop meanwhile.
bool StandInServer::pause(std::chrono::milliseconds time) const {
  // A sleep made of a timed poll on the pipe, which the destructor can cut short; a plain sleep
  // would hold up the join for the rest of `time`.
  pollfd wake{.fd = wake_[0], .events = POLLIN, .revents = 0};
  int ready;
  while ((ready = poll(&wake, 1, static_cast<int>(time.count()))) < 0 && errno == EINTR) {
  }
  // Only a timeout, 0, means that the time has passed. A poll that fails counts as a stop.
  return ready == 0;
}

void StandInServer::serve() {
  for (;;) {
    pollfd fds[2] = {{.fd = wake_[0], .events = POLLIN, .revents = 0},
                     {.fd = listener_, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so that a stop wins over a client that arrives at the same
    // moment.
    if (fds[0].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // One client at a time: a second one waits in the listener's queue, without its INFO, until
    // this one has gone.
    const bool go_on = serve_client(client);
    close(client);
    if (!go_on) return;
  }
}

// Serves one client until it goes (true) or the server stops (false).
bool StandInServer::serve_client(int client) {
  if (script_.mode == Mode::silent) {
    pollfd fds[2] = {{.fd = wake_[0], .events = POLLIN, .revents = 0},
                     {.fd = client, .events = POLLIN, .revents = 0}};
    // Reads nothing: the client waits for an INFO that never comes, until it goes.
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return fds[0].revents == 0;
  }
  // The nonce asks the client to sign its login, but nothing here checks the signature, so any
  // credentials get in. With `headers` false a client sends its requests as PUB, the one form of
  // publishing that the loop below reads.
  nlohmann::json info = {{"server_id", "NSTANDIN"},
                         {"server_name", "stand-in"},
                         {"version", "2.9.10"},
                         {"proto", 1},
                         {"host", "127.0.0.1"},
                         {"port", port_},
                         {"headers", false},
                         {"auth_required", true},
                         {"max_payload", 1048576},
                         {"nonce", "bm9uY2Utb2YtdGhlLXN0YW5k"},
                         {"connect_urls", nlohmann::json::array()}};
  // Other servers' URLs, which nothing serves: the client knows of them, as of a cluster's.
  for (int other = 1; other < script_.known; ++other) {
    info["connect_urls"].push_back("127.0.0.1:" + std::to_string(free_loopback_port()));
  }
  if (!send_all(client, "INFO " + info.dump() + "\r\n")) return true;
  std::map<std::string, std::string> sids;  // each subscription's subject, to its sid
  // Bytes received and not yet used. One read may end in the middle of a line or bring several, so
  // what is incomplete stays here for the next.
  std::string held;
  char block[65536];
  for (;;) {
    // Each whole line, and a PUB's payload after it.
    for (std::size_t end; (end = held.find("\r\n")) != std::string::npos;) {
      const std::string line = held.substr(0, end);
      std::vector<std::string> words;
      for (std::size_t at = 0; at < line.size();) {
        // The last word has no space after it, and min turns npos into the line's end. Spaces in a
        // row give no empty words.
        const std::size_t next = std::min(line.find(' ', at), line.size());
        if (next > at) words.push_back(line.substr(at, next - at));
        at = next + 1;
      }
      const std::string verb = words.empty() ? "" : words[0];
      if (verb == "PUB") {
        // The size comes last, whether or not the line has a reply subject before it.
        const std::size_t size = std::stoul(words.back());
        // For "PUB a b 5" `end` is 9, so 9 + 2 + 5 + 2 = 18 bytes have to be there. Until they
        // are, the line stays in `held` and is parsed again after the next read.
        if (held.size() < end + 2 + size + 2) break;  // the payload is still coming
        const std::string payload = held.substr(end + 2, size);
        held.erase(0, end + 2 + size + 2);
        // The payload is already taken out of `held`, so that of a publish passed over here is not
        // read as commands. Four words mean that there is a reply subject to answer to.
        if (words.size() != 4 || words[1] != claims_update) continue;
        {
          // Locked for the copy alone: held over the answers below, it would keep request()
          // waiting through all their pauses.
          const std::lock_guard lock(mutex_);
          request_ = payload;
        }
        const std::string& reply = words[2];
        for (const Answer& answer : script_.answers) {
          // `after` counts from the answer before, and not from the request: answers after 100 ms
          // and 200 ms go out at about 100 and 300.
          if (!pause(answer.after)) return false;
          // The sid is looked up by the reply subject itself, so the client has to have subscribed
          // to that very subject, not to a wildcard that covers it.
          if (!send_all(client, "MSG " + reply + " " + sids[reply] + " " +
                                    std::to_string(answer.payload.size()) + "\r\n" +
                                    answer.payload + "\r\n")) {
            return true;
          }
        }
        continue;
      }
      held.erase(0, end + 2);
      // Counts logins and not sockets: a client that leaves before its CONNECT does not count.
      // Clients follow CONNECT with a PING and take the PONG as the sign that the login was
      // accepted.
      if (verb == "CONNECT") {
        const std::lock_guard lock(mutex_);
        ++connections_;
      } else if (verb == "PING" && !send_all(client, "PONG\r\n")) {
        return true;
      } else if (verb == "SUB" && words.size() >= 3) {
        // The sid is the last word, with or without a queue group before it.
        sids[words[1]] = words.back();
      }
    }
    // Reached once `held` has no whole command left, so the wait for more bytes never leaves one
    // unanswered.
    pollfd fds[2] = {{.fd = wake_[0], .events = POLLIN, .revents = 0},
                     {.fd = client, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[0].revents != 0) return false;
    const ssize_t got = read(client, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // The client closed its end or the read failed; either way serve() goes on to the next one.
    if (got <= 0) return true;
    held.append(block, static_cast<std::size_t>(got));
  }
}
