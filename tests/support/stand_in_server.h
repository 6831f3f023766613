#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for nats-server, for the push's tests: a thread that listens on 127.0.0.1 and
// speaks as much of NATS's client protocol as libnats needs to connect and publish (INFO with a
// nonce, CONNECT, PING and PONG, SUB, PUB, MSG), and answers a request on
// $SYS.REQ.CLAIMS.UPDATE as its script says: answers from several servers' ids (a cluster's,
// relayed by the server connected to), at given delays, repeated, or none. Its INFO names other
// servers (connect_urls) so that the client knows of as many as a script asks; none of them
// listens. Or it accepts a connection and never speaks, or drops a connect's packets (its
// listening queue kept full).
class StandInServer {
 public:
  enum class Mode { speaks, silent, drops };
  // One answer to the request, `after` the one before it (or the request).
  struct Answer {
    std::chrono::milliseconds after{0};
    std::string payload;
  };
  struct Script {
    Mode mode = Mode::speaks;
    int known = 1;  // the servers the client learns of: this one and known - 1 others
    std::vector<Answer> answers;
  };
  // A server's answers as nats-server 2.9.10 words them: it took the JWT, or refused it.
  static std::string took(const std::string& name);
  static std::string refused(const std::string& name, int code, const std::string& description);

  // Listens, on a free port, and serves one connection after another; "" from why() if it can.
  explicit StandInServer(Script script);
  // Stops serving, and waits for its thread.
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  const std::string& why() const { return why_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // How many clients connected (sent CONNECT), and the payload of the last request on
  // $SYS.REQ.CLAIMS.UPDATE, if any.
  int connections() const;
  std::string request() const;

 private:
  void serve();
  bool serve_client(int client);
  bool pause(std::chrono::milliseconds time) const;

  Script script_;
  std::string why_;
  int listener_ = -1, port_ = -1;
  int wake_[2] = {-1, -1};  // the destructor writes to [1]: the thread stops
  int filler_ = -1;         // with Mode::drops, the connection that fills the queue
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::string request_;
  std::thread thread_;
};
