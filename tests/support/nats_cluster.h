#pragma once

#include <nats/nats.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "support/test_process.h"

// nats-server for the tests: where it is installed, a free port, and a cluster of three servers
// with full resolvers, in operator mode with the account that node-users --make-account makes.

// The path of nats-server on PATH or in the sbin folders; "" if it is not installed.
std::string find_nats_server();

// A TCP port on 127.0.0.1 that nothing listens on just now; -1 if none can be had.
int free_loopback_port();

// Three nats-server processes routed to each other as one cluster, each with its own resolver
// directory (a full resolver) and store directory, on free ports of 127.0.0.1. Each
// configuration includes DIR/fleet/server-auth.conf, made by `node-users --make-account` where
// DIR/fleet is not there yet, and moves the resolver's directory after the include.
class NatsCluster {
 public:
  static constexpr int size = 3;

  NatsCluster(std::string dir, std::string node_users, std::string server);
  // Stops the servers.
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  // Makes the account if need be, starts the servers and waits until each is ready and routed
  // to the two others; "" then, else why not, with the servers' logs.
  std::string start();
  // Stops server `n` with SIGINT, its clean stop; "" or why it did not stop cleanly.
  std::string stop(int n);
  // Starts server `n` again, stopped, with its stores as they were, and waits until it is ready
  // and routed to the two others; "" then, else why not. With `include`, its configuration
  // includes that file (a path from DIR) in place of the fleet's server-auth.conf, as a server with
  // a copy of its own installed earlier does.
  std::string restart(int n, const std::string& include = {});

  // DIR/fleet, where the operator, the accounts and system.creds are.
  std::string fleet() const { return dir_ + "/fleet"; }
  int port(int n) const { return ports_[n]; }
  std::string url(int n) const;
  // The three servers' URLs, joined by ',', as libnats takes a list.
  std::string urls() const;
  std::string log(int n) const;
  std::string resolver_dir(int n) const;
  // The server's store_dir, for JetStream's files where a test turns it on.
  std::string store_dir(int n) const;

 private:
  std::string start_servers();
  std::string launch(int n);
  std::string wait_ready(int first, int last);
  std::string logs() const;

  std::string dir_, node_users_, server_;
  std::array<int, size> ports_{}, route_ports_{};
  std::array<int, size> log_fds_{-1, -1, -1};
  std::array<std::unique_ptr<Child>, size> servers_;
};

// The C client (3.4.1) and nats-server (2.9.10) together turn down about one NKey login in 300
// with the right key and seed: the server logs "authentication error" for that key, which logs
// in at the next try. So a login gets this many tries: one that must succeed needs one of them
// to, and one that must fail must fail every time.
constexpr int login_tries = 3;

// A client's connection, with no reconnection, so that one the server closes stays closed: as
// the user of a creds file, or of a JWT file and a seed file, as a node logs in.
class Connection {
 public:
  Connection(const std::string& url, const std::string& creds, const std::string& seed = {});
  ~Connection() { natsConnection_Destroy(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsStatus status() const { return status_; }
  // Whether the server closed it within `wait`.
  bool closed_within(std::chrono::milliseconds wait) const;
  bool answers() const { return natsConnection_FlushTimeout(connection_, 2000) == NATS_OK; }
  natsConnection* get() const { return connection_; }

 private:
  natsStatus status_ = NATS_OK;
  natsConnection* connection_ = nullptr;
};
