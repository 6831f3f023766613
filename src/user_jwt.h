#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nkey.h"
#include "node_line.h"
#include "node_name.h"
#include "output.h"
#include "signing_key.h"

// A user JWT for each node, in place of its entry, for servers in NATS's decentralized JWT
// mode (see NodeWriter in run.h): a line of the node's name, a tab and the JWT, signed by the
// account's signing key. The node logs in with it and its own seed. With a scoped signing key
// the JWT carries no permissions, the scope grants them; otherwise it carries the entry's.
class UserJwts {
 public:
  class OldReader;
  // What a new file of JWTs changes is not told yet: a reload is not what it costs them.
  static constexpr bool tells_changes = false;

  // `expires` is the JWTs' time to live in seconds, 0 for none; `issued` their time of issue.
  // With `jobs` above 1, that many threads sign, and the lines still come in input order.
  UserJwts(const SigningKey& key, std::int64_t issued, std::int64_t expires, unsigned jobs = 1);
  // Stops the threads; what they made and was not flushed is dropped.
  ~UserJwts();
  UserJwts(const UserJwts&) = delete;
  UserJwts& operator=(const UserJwts&) = delete;

  // A JWT's claims are JSON: a name must be UTF-8.
  std::string_view refusal(const data& node) const;
  // Writes the node's line, or hands it to a thread; false, with errno set, if a write failed.
  bool write(const data& node, Output& output);
  // Writes every line handed out, in order, once it is made.
  bool flush(Output& output);

  // The claims of a node's JWT as signed, with its jti, into `claims`; and the line of it.
  void make_claims(std::string_view name, std::string_view key, std::string& claims) const;
  void make_line(std::string_view name, std::string_view key, std::string& claims,
                 std::string& line) const;

 private:
  // A node handed to the threads, and its line once made. Each keeps its buffers from node to
  // node, so that no line allocates once they are warm.
  struct Job {
    std::array<char, max_name_size> name;
    std::size_t name_size = 0;
    std::array<char, user_nkey_size> key;
    std::string claims, line;
    std::atomic<bool> made = false;
  };

  void work();
  // Waits for the oldest job handed out and writes its line.
  bool write_oldest(Output& output);

  const SigningKey& key_;
  std::int64_t issued_;
  std::int64_t expires_;
  std::string claims_, line_;  // for the lines made here, without threads

  // The jobs are a ring, the n-th in jobs_[n % size]; the counts only grow. Only the reading
  // thread hands out and writes; the threads take a job each by the count of those taken. No
  // lock: a thread that finds no job sleeps on `wake_`, which each job handed out moves on.
  std::vector<std::thread> threads_;
  std::unique_ptr<Job[]> jobs_;
  std::size_t size_ = 0;
  std::atomic<std::size_t> handed_ = 0;
  std::atomic<std::size_t> taken_ = 0;
  std::size_t written_ = 0;
  std::atomic<unsigned> wake_ = 0;
  std::atomic<bool> stopping_ = false;
};

// Reads the lines of an old output of UserJwts back: a name, a tab and a JWT whose claims name
// the node's key as their sub.
class UserJwts::OldReader {
 public:
  OldLine take(std::string_view line, data& node);
  std::string_view given_up() const { return {}; }
  std::string_view held() const { return {}; }
  std::size_t take_entry(std::string_view, data&) { return 0; }

 private:
  std::string claims_;
  std::string key_;
};
