#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "jwts/account_jwt.h"
#include "jwts/old_jwts.h"
#include "jwts/ordered_pool.h"
#include "jwts/signing_key.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "lines/node_name.h"
#include "lines/output.h"
#include "replace/change_report.h"

// Where each node's JWT goes too, as its line is written, in input order (--jwt-dir): `key` is
// the node's, `jwt` its JWT (and newline, but for an old line kept), `kept` whether that is its
// old JWT, kept.
class NodeFiles {
 public:
  virtual void add(std::string_view key, std::string_view jwt, bool kept) = 0;

 protected:
  ~NodeFiles() = default;
};

// A user JWT for each node, in place of its entry, for servers in NATS's decentralized JWT
// mode (see NodeWriter in line_loop.h): a line of the node's name, a tab and the JWT, signed by
// the account's signing key. The node logs in with it and its own seed. With a scoped signing key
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
      .revoked = "is revoked by the account's new JWT",
  };

  // `key` signs for `account`; `expires` is the JWTs' time to live in seconds, 0 for none;
  // `issued` their time of issue. With `jobs` above 1, that many threads sign, and the lines
  // still come in input order.
  UserJwts(const SigningKey& key, const AccountJwt& account, std::int64_t issued,
           std::int64_t expires, unsigned jobs = 1);
  // Has each node keep its line in `old` where that is still good at the time `now`: with
  // --expires, while more than half its time is left. Before the first write.
  void keep_from(OldJwts& old, std::int64_t now);
  // With keep_from(), into a gathered output (-o): while every line is the old file's next, kept,
  // nothing is written, and the output stands for the old file's lines (Output::write_later),
  // copied in only where more comes after them, or at the flush: an unchanged list writes
  // nothing. Where the old file changed since it was read, they are made again instead, from
  // `node(number, name, key)`, the name and key of each node taken, counted from 0. Before the
  // first write.
  void name_nodes_by(std::function<void(std::size_t, std::string&, std::string&)> node) {
    node_ = std::move(node);
  }
  // Has each node's JWT go to `directory` too (--jwt-dir), as its line is written. Before the
  // first write.
  void write_files_into(NodeFiles& files) { files_ = &files; }
  // With --renew-all: the account's new JWT revokes every JWT issued until `until`, so that no
  // old line issued then may stand. Before the first write.
  void revoke_all(std::int64_t until) { revoke_all_ = until; }
  // With --revoke-key: the account's new JWT revokes every JWT of each of `keys` issued until
  // `until`: no old line of theirs may stand. Before the first write.
  void revoke_keys(std::vector<std::string> keys, std::int64_t until);
  // With --renew-all alone: every node's JWT is signed anew, and no old line stands, though the
  // account revokes none. Before the first write.
  void renew_all() { renew_all_ = true; }
  // Once every line is written: the oldest time of issue among the JWTs written, kept or new.
  std::int64_t oldest_issued() const { return oldest_issued_; }
  // The threads that sign, and why no more were made, where fewer were than `jobs` asked for:
  // the run goes on with those, or with none but its own.
  std::size_t threads() const { return pool_ ? pool_->threads() : 1; }
  std::error_code cannot_start() const { return cannot_start_; }
  // Stops the threads; what they made and was not flushed is dropped.
  ~UserJwts() = default;
  UserJwts(const UserJwts&) = delete;
  UserJwts& operator=(const UserJwts&) = delete;

  // A JWT's claims are JSON: a name must be UTF-8. And no JWT is written that the account
  // revokes as it is written. The reason is valid until the next call.
  std::string_view refusal(const data& node);
  // Writes the node's line, or hands it to a thread; false, with errno set, if a write failed.
  bool write(const data& node, Output& output);
  // Writes every line handed out, in order, once it is made.
  bool flush(Output& output);
  // Whether every line written was the old file's next, kept, and they were all of it, and FILE,
  // whose status is `now`, is that file as it was read: the output is FILE, byte for byte, and
  // need not be compared with it.
  bool wrote_old_file(const struct stat& now) const {
    return old_ != nullptr && old_in_order_ && old_->whole(old_lines_written_) && old_->is(now);
  }

  // What -o tells of the old file (see ChangesTold): its reader (user_jwt_reader.h), which knows
  // the account's revocations and which old lines were kept, and the old JWTs of unchanged nodes
  // that this run signed anew.
  OldReader old_reader() const;
  const Renewals& renewals() const { return renewals_; }

  // What making a line uses, kept from line to line so that no line allocates once it is warm.
  enum class Renewal : std::uint8_t {
    none,     // a new node, or one that keeps its line
    renewed,  // the node's old line may not stand: it must fetch the new one
    revoked,  // and that, because the account revokes the old one
  };
  // A node's old line guessed, going in; what became of it, coming out.
  struct Made {
    std::string_view old_guess;   // the old line guessed, in the old file's window, without its LF
    std::int64_t old_issued = 0;  // of a revoked old line, or of the old line kept
    std::uint32_t old_line = 0;   // the old line guessed in order, then the one kept; 0 for none
    Renewal renewal = Renewal::none;
    bool revoked_by_run = false;  // its old line revoked by this run's account, not before
    bool kept_guess = false;      // the line is old_guess and an LF, not `line`
    bool kept = false;            // the line is an old one, kept: old_guess or `line`
  };
  struct Buffers : Made {
    std::string claims, old_claims, line;
  };
  // The claims of a node's JWT as signed, with its jti, into `claims`; and its line, kept or
  // signed, into `buffers.line`, or kept as the old line guessed.
  void make_claims(std::string_view name, std::string_view key, std::string& claims) const {
    make_claims(name, key, issued_, expires_ != 0 ? issued_ + expires_ : 0, claims);
  }
  void make_line(std::string_view name, std::string_view key, Buffers& buffers) const;
  // Before make_line, in the nodes' order: the node's old line, where the old file has it in
  // the same order, read along with them (see OldJwts::guess); `before_move()` is called before
  // the lines guessed earlier move.
  template <typename BeforeMove>
  void guess_old_line(std::string_view name, Made& made, BeforeMove before_move) {
    made.old_line = old_ != nullptr ? old_->guess(name, made.old_guess, before_move) : 0;
  }

 private:
  // The claims for a time of issue and of expiry, 0 for none.
  void make_claims(std::string_view name, std::string_view key, std::int64_t issued,
                   std::int64_t expiry, std::string& claims) const;
  // Whether `old_line`, an old line of this node's, may stand.
  bool keeps(std::string_view name, std::string_view key, std::string_view old_line,
             Buffers& buffers) const;

  // Nodes handed to the threads together, and their lines once made: a hand-out and a take-back
  // a node had cost the reading thread half of its time over an unchanged list, most of it
  // waiting for the cache lines that the threads had written. Each keeps its buffers from use to
  // use, so that no line allocates once they are warm.
  struct Job {
    static constexpr std::size_t most = 32;
    struct Node {
      std::array<char, user_nkey_size> key;
      std::uint8_t name_size = 0;
      std::uint32_t name_at = 0;  // in `names`
      Made made;
      std::uint32_t line_at = 0, line_size = 0;  // in `lines`, unless made.kept_guess
    };
    std::size_t count = 0;
    std::string names;  // the nodes' names, one after the other
    std::array<Node, most> nodes;
    std::string lines;  // the lines made that are not old lines guessed, one after the other
    Buffers buffers;    // for making each
  };
  struct MakeLines {
    const UserJwts* jwts;
    void operator()(Job& job) const;
  };

  // What the reading thread counts of each line as it writes it, in input order: whether the
  // lines so far are the old file's, in order, and whether the node's old JWT was renewed (a line
  // about it kept while there are few). `line` is the line made, or the old line kept as guessed.
  // Each line's JWT goes to the --jwt-dir directory here, in the reading thread.
  void count_line(std::string_view name, std::string_view key, const Made& made,
                  std::string_view line);
  // Writes the line that make_line made, with its LF, after count_line() counted it: or has the
  // output stand for it, while the lines so far are the old file's first bytes, and this one, an
  // old line kept, the bytes that come next.
  bool write_line(const Made& made, std::string_view line, Output& output) {
    if (later_ && made.kept && old_->offset_of(made.old_line) == later_end_) {
      later_end_ += old_->size_of(made.old_line) + 1;
      if (output.write_later(old_lines_, later_end_)) return true;
    }
    later_ = false;
    return made.kept_guess ? output.write(line) && output.write("\n") : output.write(line);
  }
  // The old file's first lines, for the output to write when it must: copied from the file, or
  // made again where it changed since it was read.
  struct OldLines final : LaterBytes {
    UserJwts* jwts;
    explicit OldLines(UserJwts* of) : jwts(of) {}
    bool write_into(Output& output, std::uint64_t size) override;
  };
  // Hands out the nodes gathered for the threads.
  void hand_out();
  // Writes the lines of the oldest job handed out and of those made after it, in order, with
  // one write(2): a write a line made the reading thread, which hands out the jobs, the
  // bottleneck of eight threads.
  bool write_made(Output& output);

  const SigningKey& key_;
  const AccountJwt& account_;
  std::int64_t issued_;
  std::int64_t expires_;
  OldJwts* old_ = nullptr;
  NodeFiles* files_ = nullptr;
  std::int64_t now_ = 0;
  std::int64_t revoke_all_ = -1;           // none
  std::vector<std::string> revoked_keys_;  // sorted
  std::int64_t revoked_keys_until_ = -1;
  bool renew_all_ = false;
  std::int64_t oldest_issued_ = 0;  // of the lines counted; 0 before the first
  std::uint32_t old_lines_written_ = 0;
  bool old_in_order_ = true;
  bool later_ = false;           // the output stands for the old file's lines written so far
  std::uint64_t later_end_ = 0;  // the end of those lines in the old file
  OldLines old_lines_{this};
  std::function<void(std::size_t, std::string&, std::string&)> node_;
  // For each line of the old file, the entry that kept it, plus one; 0 for none. Empty where
  // there was no memory for it: the change report then reads every old line.
  std::unique_ptr<std::uint32_t[]> kept_by_;
  Buffers buffers_;                                    // for the lines made here, without threads
  std::unique_ptr<OrderedPool<Job, MakeLines>> pool_;  // with -j above 1
  Job* filling_ = nullptr;  // the job whose nodes are gathered, not handed out yet
  std::string made_lines_;  // what write_made() writes at once
  Renewals renewals_;
  std::string refusal_;
  std::error_code cannot_start_;
};
