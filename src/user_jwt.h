#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node_line.h"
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
  UserJwts(const SigningKey& key, std::int64_t issued, std::int64_t expires)
      : key_(key), issued_(issued), expires_(expires) {}

  // A JWT's claims are JSON: a name must be UTF-8.
  std::string_view refusal(const data& node) const;
  bool write(const data& node, Output& output);
  // Each line is written whole at once.
  bool flush(Output&) { return true; }

  // The claims of a node's JWT, as signed, with its jti; for the tests, and for write().
  const std::string& claims(const data& node);

 private:
  const SigningKey& key_;
  std::int64_t issued_;
  std::int64_t expires_;
  std::string claims_;  // kept from node to node, so that no line allocates once it is warm
  std::string line_;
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
