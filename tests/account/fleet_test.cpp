// A fleet's life on a cluster of three nats-servers with full resolvers, run with the built
// program as an operator runs it: the account made, the nodes' JWTs issued into a file per
// node, each node logged in with its JWT file and its own seed on every server; then a node
// removed, one re-keyed and one renamed, and --revoke --push: the old JWTs refused everywhere at
// once, the removed node's live connection closed, the new JWTs served. A push that fails, and a
// wrong operator key, leave every file as it was; so does a push to another fleet's servers, and
// one that a server that is down misses, which the account pushed as it stands repairs. Each for
// a fleet made now, whose accounts the operator's signing key signs and re-signs, and for one made
// before there was one, whose accounts the operator's own key signs.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jwts/jwt_writer.h"
#include "lines/nkey.h"
#include "support/nats_cluster.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_keys.h"
#include "support/test_process.h"

namespace {

using namespace std::chrono_literals;

const TestKey edge1 = test_key(user_type, 700), edge2 = test_key(user_type, 701),
              edge2_new = test_key(user_type, 702), edge3 = test_key(user_type, 703);

// What a file is, to tell that a run left it alone: its bytes, inode and time of change.
struct FileState {
  std::string bytes;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
FileState state_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return {read_file(path), status.st_ino,
          status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

// Whether a message that `from` publishes on `subject` reaches `to`, subscribed to it.
bool delivered(const Connection& from, const Connection& to, const std::string& subject) {
  natsSubscription* subscription = nullptr;
  if (natsConnection_SubscribeSync(&subscription, to.get(), subject.c_str()) != NATS_OK) {
    return false;
  }
  natsMsg* message = nullptr;
  const bool got = natsConnection_FlushTimeout(to.get(), 2000) == NATS_OK &&
                   natsConnection_PublishString(from.get(), subject.c_str(), "x") == NATS_OK &&
                   natsConnection_FlushTimeout(from.get(), 2000) == NATS_OK &&
                   natsSubscription_NextMsg(&message, subscription, 500) == NATS_OK;
  natsMsg_Destroy(message);
  natsSubscription_Destroy(subscription);
  return got;
}

// The messages of a run, each without its time stamp.
std::vector<std::string> messages_of(const std::string& err) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    lines.push_back(err.substr(at + 20, end - at - 20));  // "YYYY/MM/DD HH:MM:SS "
    at = end + 1;
  }
  return lines;
}

// The key of the seed file at `path`, of kind `type`.
TestKey key_of(const std::string& path, std::uint8_t type) {
  std::string seed = read_file(path);
  if (seed.ends_with('\n')) seed.pop_back();
  TestKey key{.public_key = {}, .seed = seed, .seed_bytes = {}};
  EXPECT_TRUE(read_nkey_seed(seed, type, key.seed_bytes.data())) << path;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret, key.seed_bytes.data());
  key.public_key = public_nkey(type, public_key);
  return key;
}

// The fleet that --make-account made in `fleet`, as it made one before the operator had a
// signing key: no signing_keys in the operator's JWT, the accounts signed by the operator's own
// key, and no operator-signing.nk.
void as_made_earlier(const std::string& fleet) {
  const TestKey operator_key = key_of(fleet + "/operator.nk", operator_type);
  std::string include = read_file(fleet + "/server-auth.conf");
  for (const char* name : {"operator.jwt", "system.jwt", "account.jwt"}) {
    std::string jwt = read_file(fleet + "/" + name);
    jwt.pop_back();
    nlohmann::json claims = claims_of(jwt);
    if (claims["nats"]["type"] == "operator") claims["nats"].erase("signing_keys");
    claims["iss"] = operator_key.public_key;
    // Its jti the hash of its claims, as NATS checks it.
    const std::string earlier =
        signed_jwt(claims, [&operator_key](std::string_view message, unsigned char* signature) {
          unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret[crypto_sign_SECRETKEYBYTES];
          crypto_sign_seed_keypair(public_key, secret, operator_key.seed_bytes.data());
          crypto_sign_detached(signature, nullptr,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), secret);
        });
    write_file(fleet + "/" + name, earlier + "\n");
    include.replace(include.find(jwt), jwt.size(), earlier);
  }
  write_file(fleet + "/server-auth.conf", include);
  EXPECT_EQ(unlink((fleet + "/operator-signing.nk").c_str()), 0);
}

// With true, a fleet made earlier.
class Fleet : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (find_nats_server().empty()) {
      GTEST_SKIP() << "skipped: nats-server is not installed: install the Debian package "
                      "nats-server";
    }
    if (GetParam()) {
      ChildOptions options;
      options.directory = temp_.path();
      options.args = {"--make-account", "fleet"};
      const Outcome made = run_program(NODE_USERS_PATH, "", options);
      ASSERT_EQ(made.exit_status, 0) << made.err;
      as_made_earlier(cluster_.fleet());
    }
    ASSERT_EQ(cluster_.start(), "");
    for (const TestKey* key : {&edge1, &edge2, &edge2_new, &edge3}) {
      write_file(seed_of(*key), key->seed + "\n");
      ASSERT_EQ(chmod(seed_of(*key).c_str(), 0600), 0);
    }
    list({{"edge1", edge1}, {"edge2", edge2}, {"edge3", edge3}});
    // Issued a while ago, as a fleet's JWTs are: a revocation made now covers them.
    const std::string issued = std::to_string(std::time(nullptr) - 100);
    const Outcome first = node_users({}, issued);
    ASSERT_EQ(first.exit_status, 0) << first.err;
  }
  void TearDown() override { nats_CloseAndWait(5000); }

  void list(const std::vector<std::pair<std::string, TestKey>>& nodes) {
    std::string text;
    for (const auto& [name, key] : nodes)
      text += "10.1.0.1," + name + ",nkey-user=" + key.public_key + "\n";
    write_file(temp_ / "nodes.csv", text);
  }
  std::string seed_of(const TestKey& key) const { return temp_ / (key.public_key + ".nk"); }
  std::string jwt_file(const TestKey& key) const {
    return temp_ / ("jwts/" + key.public_key + ".jwt");
  }
  // A run over nodes.csv into nodes.jwt and jwts/, with `more` options; SOURCE_DATE_EPOCH as
  // `issued` if given.
  Outcome node_users(const std::vector<std::string>& more, const std::string& issued = {}) const {
    ChildOptions options;
    options.directory = temp_.path();
    options.args = {"--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt",
                    "-o",    "nodes.jwt",      "--jwt-dir", "jwts"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.args.push_back("nodes.csv");
    if (!issued.empty()) setenv("SOURCE_DATE_EPOCH", issued.c_str(), 1);
    Outcome outcome = run_program(NODE_USERS_PATH, "", options);
    unsetenv("SOURCE_DATE_EPOCH");
    return outcome;
  }
  // The seed of the key that signed the fleet's accounts.
  static std::string signer() {
    return GetParam() ? "fleet/operator.nk" : "fleet/operator-signing.nk";
  }
  std::vector<std::string> revoke_and_push(const std::string& urls,
                                           const std::string& creds = "fleet/system.creds") const {
    return {"--revoke", signer(), "--push", urls, "--push-creds", creds};
  }
  // Whether the node of `key` logs in on server `n` with the JWT file `jwt`.
  bool logs_in(int n, const std::string& jwt, const TestKey& key) const {
    return Connection(cluster_.url(n), jwt, seed_of(key)).status() == NATS_OK;
  }
  // Whether server `n` refuses it, within the moment it takes to load a JWT it has answered for.
  bool refused_soon(int n, const std::string& jwt, const TestKey& key) const {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (logs_in(n, jwt, key)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
  // Every file a run may change.
  std::map<std::string, FileState> files() const {
    std::map<std::string, FileState> all;
    for (const char* name : {"nodes.jwt", "fleet/account.jwt", "fleet/server-auth.conf"}) {
      all[name] = state_of(temp_ / name);
    }
    for (const std::string& name : names_in(temp_ / "jwts")) {
      all["jwts/" + name] = state_of(temp_ / ("jwts/" + name));
    }
    return all;
  }
  std::string stored_account(int n) const {
    std::string account = read_file(temp_ / "fleet/account.jwt");
    if (!account.empty()) account.pop_back();
    return read_file(cluster_.resolver_dir(n) + "/" + claims_of(account)["sub"].get<std::string>() +
                     ".jwt");
  }

  const TempDir temp_;
  NatsCluster cluster_{temp_.path(), NODE_USERS_PATH, find_nats_server()};
};

TEST_P(Fleet, RemovedRekeyedAndRenamedNodesAreRefusedEverywhereAtOnce) {
  // Each node, with its JWT file and its own seed, on each server: its own subjects and the
  // shared ones, and no other node's.
  for (int n = 0; n < NatsCluster::size; ++n) {
    SCOPED_TRACE("server " + std::to_string(n));
    const Connection one(cluster_.url(n), jwt_file(edge1), seed_of(edge1));
    const Connection two(cluster_.url(n), jwt_file(edge2), seed_of(edge2));
    ASSERT_EQ(one.status(), NATS_OK) << cluster_.log(n);
    ASSERT_EQ(two.status(), NATS_OK);
    EXPECT_TRUE(delivered(one, one, "edge1.status"));
    EXPECT_TRUE(delivered(one, two, "central.status"));
    EXPECT_TRUE(delivered(two, one, "errorCentral.x"));
    EXPECT_FALSE(delivered(one, two, "edge2.status")) << "edge1 published on edge2's subject";
    EXPECT_FALSE(delivered(two, two, "edge1.status")) << "edge2 read edge1's subject";
  }
  const std::string old_edge1 = read_file(jwt_file(edge1)), old_edge2 = read_file(jwt_file(edge2));
  write_file(temp_ / "edge1.old.jwt", old_edge1);
  write_file(temp_ / "edge2.old.jwt", old_edge2);
  write_file(temp_ / "edge3.old.jwt", read_file(jwt_file(edge3)));
  const Connection removed(cluster_.url(2), jwt_file(edge3), seed_of(edge3));
  ASSERT_EQ(removed.status(), NATS_OK);

  // edge3 removed, edge2 re-keyed, edge1 renamed edge1r: given one server's URL, the push
  // reaches the three.
  list({{"edge1r", edge1}, {"edge2", edge2_new}});
  const Outcome outcome = node_users(revoke_and_push(cluster_.url(0)));
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("3 servers took the account"), std::string::npos) << outcome.err;
  // Pushed, the account's JWT need not be handed to the servers.
  EXPECT_NE(
      outcome.err.find("fleet/account.jwt: re-signed, revoking 3 more keys' JWTs issued until "),
      std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find(" (3 revocations in all)\n"), std::string::npos) << outcome.err;
  EXPECT_TRUE(removed.closed_within(2s)) << "the removed node stays connected";

  EXPECT_EQ(names_in(temp_ / "jwts"),
            (std::vector<std::string>{std::min(edge1.public_key, edge2_new.public_key) + ".jwt",
                                      std::max(edge1.public_key, edge2_new.public_key) + ".jwt"}));
  EXPECT_NE(read_file(jwt_file(edge1)), old_edge1) << "the renamed node kept its old JWT";
  std::string account = read_file(temp_ / "fleet/account.jwt");
  account.pop_back();
  EXPECT_NE(read_file(temp_ / "fleet/server-auth.conf").find(account), std::string::npos)
      << "the servers' include preloads another JWT";
  for (int n = 0; n < NatsCluster::size; ++n) {
    SCOPED_TRACE("server " + std::to_string(n));
    EXPECT_EQ(stored_account(n), account);
    const std::string url = cluster_.url(n);
    EXPECT_NE(Connection(url, temp_ / "edge1.old.jwt", seed_of(edge1)).status(), NATS_OK);
    EXPECT_NE(Connection(url, temp_ / "edge2.old.jwt", seed_of(edge2)).status(), NATS_OK);
    EXPECT_NE(Connection(url, temp_ / "edge3.old.jwt", seed_of(edge3)).status(), NATS_OK);
    const Connection renamed(url, jwt_file(edge1), seed_of(edge1));
    const Connection rekeyed(url, jwt_file(edge2_new), seed_of(edge2_new));
    ASSERT_EQ(renamed.status(), NATS_OK) << cluster_.log(n);
    ASSERT_EQ(rekeyed.status(), NATS_OK) << cluster_.log(n);
    EXPECT_TRUE(delivered(renamed, renamed, "edge1r.status"));
    EXPECT_TRUE(delivered(rekeyed, renamed, "central.status"));
    EXPECT_FALSE(delivered(renamed, renamed, "edge1.status")) << "the old name's subjects serve";
  }

  // Run again over the same list: nothing is revoked or written, and the account is pushed as
  // it stands.
  const auto before = files();
  const Outcome again = node_users(revoke_and_push(cluster_.url(1)));
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const std::vector<std::string> told = messages_of(again.err);
  ASSERT_EQ(told.size(), 1u) << again.err;
  EXPECT_TRUE(told[0].starts_with("3 servers took the account: ")) << told[0];
  EXPECT_TRUE(files() == before);
}

// --revoke without --push revokes on no server; the rerun that remembers --push, over a list
// that is by then unchanged, pushes the account as it stands, and no server admits the removed
// node.
TEST_P(Fleet, ARerunWithThePushForgottenBeforeRevokesEverywhere) {
  write_file(temp_ / "edge3.old.jwt", read_file(jwt_file(edge3)));
  list({{"edge1", edge1}, {"edge2", edge2}});
  const Outcome first = node_users({"--revoke", signer()});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  ASSERT_TRUE(logs_in(0, temp_ / "edge3.old.jwt", edge3)) << "the servers had the account already";
  const Outcome rerun = node_users(revoke_and_push(cluster_.url(0)));
  EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("3 servers took the account: "), std::string::npos) << rerun.err;
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_FALSE(logs_in(n, temp_ / "edge3.old.jwt", edge3)) << "server " << n << " admits edge3";
  }
}

// The push cannot be made, or the operator's key is the wrong one: the run ends with status 1,
// and no file changes, as no server's account does.
TEST_P(Fleet, ARunThatCannotRevokeEverywhereChangesNothing) {
  list({{"edge1", edge1}, {"edge2", edge2}});
  const TestKey stranger = test_key(operator_type, 704);
  write_file(temp_ / "stranger.nk", stranger.seed + "\n");
  ASSERT_EQ(chmod((temp_ / "stranger.nk").c_str(), 0600), 0);
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(free_loopback_port());
  struct Refused {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  } const cases[] = {
      {"no server listens", revoke_and_push(nowhere), "error: connecting to " + nowhere},
      {"another operator's key",
       {"--revoke", "stranger.nk", "--push", cluster_.url(0), "--push-creds", "fleet/system.creds"},
       "error: stranger.nk's key is not the key that signed fleet/account.jwt"},
      {"the account's own seed",
       {"--revoke", "fleet/account.nk", "--push", cluster_.url(0), "--push-creds",
        "fleet/system.creds"},
       "error: fleet/account.nk holds no operator's seed"},
  };
  std::vector<Refused> all(std::begin(cases), std::end(cases));
  // The operator's own key did not sign the accounts that its signing key signed.
  if (!GetParam()) {
    all.push_back({"the operator's own key",
                   {"--revoke", "fleet/operator.nk", "--push", cluster_.url(0), "--push-creds",
                    "fleet/system.creds"},
                   "error: fleet/operator.nk's key is not the key that signed fleet/account.jwt"});
  }
  const std::string stored = stored_account(0);
  for (const Refused& c : all) {
    SCOPED_TRACE(c.what);
    const auto before = files();
    const Outcome outcome = node_users(c.args);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_TRUE(files() == before);
    for (int n = 0; n < NatsCluster::size; ++n) EXPECT_EQ(stored_account(n), stored);
    const Connection still(cluster_.url(1), jwt_file(edge3), seed_of(edge3));
    EXPECT_EQ(still.status(), NATS_OK) << "a node to revoke was locked out";
  }
}

// With another fleet's URL and creds, the push is refused before any connection: its servers
// would answer code 200 and store the account, which they do not trust.
TEST_P(Fleet, APushToAnotherFleetsServersIsRefused) {
  ASSERT_EQ(mkdir((temp_ / "other").c_str(), 0700), 0);
  NatsCluster other(temp_ / "other", NODE_USERS_PATH, find_nats_server());
  ASSERT_EQ(other.start(), "");
  list({{"edge1", edge1}, {"edge2", edge2}});
  const auto before = files();
  const Outcome outcome = node_users(revoke_and_push(other.url(0), "other/fleet/system.creds"));
  EXPECT_EQ(outcome.exit_status, 1);
  const std::string theirs = claims_of(read_file(temp_ / "other/fleet/system.jwt"))["sub"];
  const std::string ours = claims_of(read_file(temp_ / "fleet/system.jwt"))["sub"];
  EXPECT_EQ(messages_of(outcome.err),
            (std::vector<std::string>{
                "error: other/fleet/system.creds is a user of account " + theirs +
                    ", but fleet/operator.jwt names " + ours +
                    " as the system account of fleet/account.jwt's operator: another fleet's "
                    "servers would take the account without trusting it",
                "error: left nodes.jwt as it was"}));
  EXPECT_TRUE(files() == before);
  std::string account = read_file(temp_ / "fleet/account.jwt");
  account.pop_back();
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_EQ(read_file(other.resolver_dir(n) + "/" + claims_of(account)["sub"].get<std::string>() +
                        ".jwt"),
              "");
    EXPECT_TRUE(logs_in(n, jwt_file(edge3), edge3)) << "edge3 revoked on our server " << n;
  }
}

// A server down: the push that needs three fails with every file as it was, though the two that
// took it hold its revocation; the rerun that needs two passes. Started again with its old store,
// the third still admits the removed node, until the account pushed as it stands reaches it.
TEST_P(Fleet, AServerThatMissedThePushIsRepairedByTheAccountAsItStands) {
  ASSERT_EQ(cluster_.stop(2), "");
  list({{"edge1", edge1}, {"edge2", edge2}});
  const std::string edge3_jwt = temp_ / "edge3.old.jwt";
  write_file(edge3_jwt, read_file(jwt_file(edge3)));
  const auto before = files();
  // The include as that server has it installed, from before the runs.
  write_file(temp_ / "server-2-auth.conf", read_file(temp_ / "fleet/server-auth.conf"));
  std::vector<std::string> args = revoke_and_push(cluster_.url(0));
  args.insert(args.end(), {"--push-servers", "3"});
  const Outcome missed = node_users(args);
  EXPECT_EQ(missed.exit_status, 1);
  const std::vector<std::string> told = messages_of(missed.err);
  ASSERT_EQ(told.size(), 1u) << missed.err;
  EXPECT_TRUE(told[0].starts_with("error: 2 of the 3 servers took the account: ")) << told[0];
  EXPECT_TRUE(told[0].find("node-users-test-0") != std::string::npos &&
              told[0].find("node-users-test-1") != std::string::npos)
      << told[0];
  EXPECT_TRUE(told[0].ends_with(
      " (the connection knew of 2); nodes.jwt, fleet/account.jwt, fleet/server-auth.conf and "
      "jwts left as they were: the servers that took it hold its revocations, a rerun pushes it "
      "again"))
      << told[0];
  EXPECT_TRUE(files() == before);
  for (const int n : {0, 1}) EXPECT_TRUE(refused_soon(n, edge3_jwt, edge3)) << "server " << n;

  args.back() = "2";
  const Outcome rerun = node_users(args);
  ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_NE(rerun.err.find("2 servers took the account: "), std::string::npos) << rerun.err;
  EXPECT_FALSE(files() == before);

  ASSERT_EQ(cluster_.restart(2, "server-2-auth.conf"), "");
  ASSERT_TRUE(logs_in(2, edge3_jwt, edge3)) << "the old store already revokes edge3";
  ChildOptions options;
  options.directory = temp_.path();
  options.args = {"--account",    "fleet/account.jwt",  "--push",         cluster_.url(0),
                  "--push-creds", "fleet/system.creds", "--push-servers", "3"};
  const Outcome repaired = run_program(NODE_USERS_PATH, "", options);
  ASSERT_EQ(repaired.exit_status, 0) << repaired.err;
  EXPECT_NE(repaired.err.find("3 servers took the account: "), std::string::npos) << repaired.err;
  EXPECT_TRUE(refused_soon(2, edge3_jwt, edge3)) << cluster_.log(2);
  EXPECT_EQ(stored_account(2), stored_account(0));
  EXPECT_TRUE(logs_in(2, jwt_file(edge1), edge1));
}

// A node dropped from the list without --revoke: the run refuses, every file as it was, and the
// node still logs in; --no-revoke leaves it so, told; then --revoke-key revokes it, though FILE no
// longer lists it, and no server admits it.
TEST_P(Fleet, ARemovalLeftUnrevokedIsRevokedByItsKeyLater) {
  list({{"edge1", edge1}, {"edge2", edge2}});
  const auto before = files();
  const Outcome refused = node_users({});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("error: edge3: its old JWT never expires"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(files() == before);
  write_file(temp_ / "edge3.old.jwt", read_file(jwt_file(edge3)));
  for (int n = 0; n < NatsCluster::size; ++n) EXPECT_TRUE(logs_in(n, jwt_file(edge3), edge3));
  const Outcome left = node_users({"--no-revoke"});
  ASSERT_EQ(left.exit_status, 0) << left.err;
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_TRUE(logs_in(n, temp_ / "edge3.old.jwt", edge3)) << "server " << n;
  }
  std::vector<std::string> args = revoke_and_push(cluster_.url(0));
  args.insert(args.end(), {"--push-servers", "3", "--revoke-key", edge3.public_key});
  const Outcome revoked = node_users(args);
  ASSERT_EQ(revoked.exit_status, 0) << revoked.err;
  EXPECT_NE(revoked.err.find(edge3.public_key + ": every JWT issued until "), std::string::npos)
      << revoked.err;
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_TRUE(refused_soon(n, temp_ / "edge3.old.jwt", edge3)) << "server " << n;
    EXPECT_TRUE(logs_in(n, jwt_file(edge1), edge1)) << "server " << n;
  }
}

// A fleet renewed with no outage: --renew-all signs every node anew and revokes nothing, so no
// live connection closes and the old JWTs still serve; once the nodes have fetched their new JWTs,
// --compact --revoke leaves the account one revocation, and every old JWT is refused while the
// new ones, and the connections made with them, stay.
TEST_P(Fleet, RenewalInTwoRunsClosesNoConnectionOfANewJwt) {
  // A node removed, and revoked by its key: the account holds a revocation to compact.
  write_file(temp_ / "edge3.old.jwt", read_file(jwt_file(edge3)));
  list({{"edge1", edge1}, {"edge2", edge2}});
  std::vector<std::string> revoking = revoke_and_push(cluster_.url(0));
  revoking.insert(revoking.end(), {"--push-servers", "3"});
  ASSERT_EQ(node_users(revoking).exit_status, 0);
  std::map<std::string, std::string> old_jwts;
  std::vector<std::unique_ptr<Connection>> live;
  for (const TestKey* key : {&edge1, &edge2}) {
    old_jwts[key->public_key] = temp_ / (key->public_key + ".old.jwt");
    write_file(old_jwts[key->public_key], read_file(jwt_file(*key)));
    live.push_back(std::make_unique<Connection>(cluster_.url(0), jwt_file(*key), seed_of(*key)));
    ASSERT_EQ(live.back()->status(), NATS_OK);
  }
  const Outcome renewed = node_users({"--renew-all"});
  ASSERT_EQ(renewed.exit_status, 0) << renewed.err;
  for (const auto& connection : live) EXPECT_FALSE(connection->closed_within(1s));
  for (const TestKey* key : {&edge1, &edge2}) {
    EXPECT_NE(read_file(jwt_file(*key)), read_file(old_jwts[key->public_key]));
    EXPECT_TRUE(logs_in(1, old_jwts[key->public_key], *key)) << "an old JWT no longer serves";
  }
  // The nodes fetch their new JWTs, and connect with them.
  std::vector<std::unique_ptr<Connection>> fetched;
  for (const TestKey* key : {&edge1, &edge2}) {
    fetched.push_back(std::make_unique<Connection>(cluster_.url(1), jwt_file(*key), seed_of(*key)));
    ASSERT_EQ(fetched.back()->status(), NATS_OK);
  }
  revoking.push_back("--compact");
  const Outcome compacted = node_users(revoking);
  ASSERT_EQ(compacted.exit_status, 0) << compacted.err;
  std::string account = read_file(temp_ / "fleet/account.jwt");
  account.pop_back();
  const nlohmann::json revocations = claims_of(account)["nats"]["revocations"];
  EXPECT_EQ(revocations.size(), 1u) << revocations.dump();
  EXPECT_TRUE(revocations.contains("*")) << revocations.dump();
  for (const auto& connection : fetched) EXPECT_FALSE(connection->closed_within(1s));
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_TRUE(refused_soon(n, temp_ / "edge3.old.jwt", edge3)) << "server " << n;
    for (const TestKey* key : {&edge1, &edge2}) {
      EXPECT_TRUE(refused_soon(n, old_jwts[key->public_key], *key)) << "server " << n;
      EXPECT_TRUE(logs_in(n, jwt_file(*key), *key)) << "server " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fleets, Fleet, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& made) {
                           return made.param ? "MadeEarlier" : "MadeNow";
                         });

}  // namespace
