#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "change_report.h"
#include "nkey.h"
#include "node_line.h"
#include "node_name.h"
#include "old_jwts.h"
#include "output.h"
#include "signing_key.h"

// A user JWT for each node, in place of its entry, for servers in NATS's decentralized JWT
// mode (see NodeWriter in run.h): a line of the node's name, a tab and the JWT, signed by the
// account's signing key. The node logs in with it and its own seed. With a scoped signing key
// the JWT carries no permissions, the scope grants them; otherwise it carries the entry's.
//
// Over an earlier output, a node keeps its old line where this run would sign the same claims
// but their times and jti: the node need fetch nothing, and an unchanged node list leaves the
// file as it was.
class UserJwts {
 public:
  class OldReader;
  // Nothing reloads for JWTs: what a change leaves is the old JWT, valid until it expires.
  static constexpr ChangeWords change_words = {
      .added = ": added: it logs in once it has its JWT",
      .removed = ": removed: its old JWT ",
      .new_key = ": a new key: the old key's JWT ",
      .second_key =
          ": a second key beside its old one, a rotation: it logs in with either "
          "key's JWT",
      .renamed = ", same key: its old JWT, for the subjects of ",
      .renamed_end = ", ",
      .one = " JWT",
      .many = " JWTs",
  };

  // `expires` is the JWTs' time to live in seconds, 0 for none; `issued` their time of issue.
  // With `jobs` above 1, that many threads sign, and the lines still come in input order.
  UserJwts(const SigningKey& key, std::int64_t issued, std::int64_t expires, unsigned jobs = 1);
  // Has each node keep its line in `old` where that is still good at the time `now`: with
  // --expires, while more than half its time is left. Before the first write.
  void keep_from(const OldJwts& old, std::int64_t now) {
    old_ = &old;
    now_ = now;
  }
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

  // What making a line uses, kept from line to line so that no line allocates once it is warm.
  struct Buffers {
    std::string claims, old_claims, line;
  };
  // The claims of a node's JWT as signed, with its jti, into `claims`; and its line, kept or
  // signed, into `buffers.line`.
  void make_claims(std::string_view name, std::string_view key, std::string& claims) const {
    make_claims(name, key, issued_, expires_ != 0 ? issued_ + expires_ : 0, claims);
  }
  void make_line(std::string_view name, std::string_view key, Buffers& buffers) const;

 private:
  // The claims for a time of issue and of expiry, 0 for none.
  void make_claims(std::string_view name, std::string_view key, std::int64_t issued,
                   std::int64_t expiry, std::string& claims) const;
  // Whether `buffers.line`, an old line of this node's, may stand.
  bool keeps(std::string_view name, std::string_view key, Buffers& buffers) const;

  // A node handed to the threads, and its line once made. Each keeps its buffers from node to
  // node, so that no line allocates once they are warm.
  struct Job {
    std::array<char, max_name_size> name;
    std::size_t name_size = 0;
    std::array<char, user_nkey_size> key;
    Buffers buffers;
    std::atomic<bool> made = false;
  };

  void work();
  // Takes the next job handed out and not yet taken, and makes its line; false if there is none.
  bool make_next();
  void wake_one();
  // Waits for the oldest job handed out, making others meanwhile, and writes its line and those
  // of the jobs made after it, in order.
  bool write_made(Output& output);

  const SigningKey& key_;
  std::int64_t issued_;
  std::int64_t expires_;
  const OldJwts* old_ = nullptr;
  std::int64_t now_ = 0;
  Buffers buffers_;  // for the lines made here, without threads

  // The jobs are a ring, the n-th in jobs_[n % size]; the counts only grow. Only the reading
  // thread hands out and writes; the threads take a job each by the count of those taken, and
  // so does the reading thread while it waits for the oldest. No lock: a thread that finds no
  // job counts itself in `sleeping_` and sleeps on `wake_`, which is moved on to wake one only
  // when more jobs wait than the threads awake would take at once, since waking is a system
  // call.
  std::vector<std::thread> threads_;
  std::unique_ptr<Job[]> jobs_;
  std::size_t size_ = 0;
  std::atomic<std::size_t> handed_ = 0;
  std::atomic<std::size_t> taken_ = 0;
  std::size_t written_ = 0;
  std::string made_lines_;  // what write_made() writes at once
  std::atomic<unsigned> wake_ = 0;
  std::atomic<unsigned> sleeping_ = 0;
  std::atomic<bool> stopping_ = false;
};

// Reads the lines of an old output of UserJwts back: a name, a tab and a JWT whose claims name
// the node's key as their sub, laid out as UserJwts lays them out.
class UserJwts::OldReader {
 public:
  OldReader();
  OldLine take(std::string_view line, data& node);
  std::string_view given_up() const { return {}; }
  std::string_view held() const { return {}; }
  std::size_t take_entry(std::string_view, data&) { return 0; }
  // What the last node's old JWT still grants, after its change words: until when it is valid.
  std::string_view still() const { return still_; }

 private:
  // Tells in still_ what a JWT that expires at `expiry` (0 for never) still grants.
  void tell_expiry(std::int64_t expiry);

  std::int64_t now_;
  std::string claims_;
  std::string still_;
  std::int64_t told_ = -1;  // the expiry that still_ tells
};
