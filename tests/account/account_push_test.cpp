// Pushes an account's JWT to a cluster of three nats-servers with full resolvers, through the
// program's own unit, as the system user that --make-account makes.

#include "account/account_push.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jwts/jwt_writer.h"
#include "lines/nkey.h"
#include "support/nats_cluster.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_keys.h"
#include "support/test_messages.h"

namespace {

using namespace std::chrono_literals;

// The Ed25519 key of a seed file that --make-account wrote.
class SeedKey {
 public:
  SeedKey(const std::string& path, std::uint8_t prefix) {
    std::string text = read_file(path);
    if (!text.empty()) text.pop_back();
    std::uint8_t seed[32];
    ok_ = read_nkey_seed(text, prefix, seed);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, seed);
  }
  bool ok() const { return ok_; }
  JwtSigner signer() const {
    return [this](std::string_view message, unsigned char* signature) {
      crypto_sign_detached(signature, nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           secret_);
    };
  }

 private:
  bool ok_ = false;
  unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

void write_creds(const std::string& path, const std::string& jwt, const std::string& seed) {
  write_file(path, std::string(creds_head) + jwt + std::string(creds_middle) + seed +
                       std::string(creds_tail));
  chmod(path.c_str(), 0600);
}

const TestKey edge1 = test_key(user_type, 800);
const TestKey edge2 = test_key(user_type, 801);

// A cluster of three, with the made account's nodes edge1 and edge2 signed by --jwt a while
// ago, so that a revocation made now covers their JWTs.
class AccountPush : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    if (find_nats_server().empty()) {
      GTEST_SKIP() << "skipped: nats-server is not installed: install the Debian package "
                      "nats-server";
    }
    const std::string why = cluster_.start();
    ASSERT_EQ(why, "");
    account_ = read_file(cluster_.fleet() + "/account.jwt");
    ASSERT_TRUE(account_.ends_with('\n'));
    account_.pop_back();
    account_key_ = claims_of(account_)["sub"];
    now_ = static_cast<std::int64_t>(std::time(nullptr));
    write_file(temp_ / "nodes.csv", "10.1.0.11,edge1,nkey-user=" + edge1.public_key +
                                        "\n10.1.0.12,edge2,nkey-user=" + edge2.public_key + "\n");
    ChildOptions options;
    options.directory = temp_.path();
    options.args = {"--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt",
                    "-o",    "nodes.jwt",      "nodes.csv"};
    setenv("SOURCE_DATE_EPOCH", std::to_string(now_ - 100).c_str(), 1);
    const Outcome signed_nodes = run_program(NODE_USERS_PATH, "", options);
    unsetenv("SOURCE_DATE_EPOCH");
    ASSERT_EQ(signed_nodes.exit_status, 0) << signed_nodes.err;
    const std::string lines = read_file(temp_ / "nodes.jwt");
    for (const auto& [name, key] : {std::pair{"edge1", &edge1}, std::pair{"edge2", &edge2}}) {
      const std::size_t at = lines.find(std::string(name) + "\t") + 6;
      write_creds(temp_ / (std::string(name) + ".creds"),
                  lines.substr(at, lines.find('\n', at) - at), key->seed);
    }
  }

  void TearDown() override { nats_CloseAndWait(5000); }

  // The account's JWT re-signed by the seed of `operator_seed` with `claims` changed by `change`.
  std::string resigned(const std::function<void(nlohmann::json&)>& change,
                       const std::string& operator_seed) const {
    nlohmann::json claims = claims_of(account_);
    claims["iat"] = claims["iat"].get<std::int64_t>() + 1;  // a full resolver keeps the newest
    change(claims);
    const SeedKey signer(operator_seed, operator_prefix);
    EXPECT_TRUE(signer.ok());
    return signed_jwt(claims, signer.signer());
  }
  std::string revoking_edge1() const {
    return resigned(
        [this](nlohmann::json& claims) {
          claims["nats"]["revocations"] = {{edge1.public_key, now_ - 50}};
        },
        cluster_.fleet() + "/operator-signing.nk");
  }

  std::string creds(const char* name) const { return temp_ / (std::string(name) + ".creds"); }
  // The push as a run makes it, of the cluster's account: `creds` read and checked against the
  // fleet, then `jwt` pushed to `urls`, `servers` of them to take it.
  bool push(const std::string& urls, const std::string& creds, const std::string& jwt,
            const Logger& log, std::size_t servers = 0) const {
    const std::string account = cluster_.fleet() + "/account.jwt";
    ::AccountPush pushed;
    return pushed.load({.urls = urls.c_str(), .creds = creds.c_str(), .servers = servers},
                       account.c_str(), claims_of(account_)["iss"].get<std::string>(), log) &&
           pushed.push(jwt, "", log);
  }
  std::string system_creds() const { return cluster_.fleet() + "/system.creds"; }
  std::string stored(int n) const {
    return read_file(cluster_.resolver_dir(n) + "/" + account_key_ + ".jwt");
  }

  const TempDir temp_;
  NatsCluster cluster_{temp_.path(), NODE_USERS_PATH, find_nats_server()};
  std::string account_, account_key_;
  std::int64_t now_ = 0;
};

// Given one server's URL, the push learns the cluster's three from it, each takes the revoking
// JWT, and the push asked for three ends once the third has answered. The revoked node's live
// connection on another server is closed, the other node's stays, and each server refuses the
// revoked JWT.
TEST_F(AccountPush, EveryServerTakesARevocation) {
  Connection revoked(cluster_.url(2), creds("edge1"));
  Connection kept(cluster_.url(1), creds("edge2"));
  ASSERT_EQ(revoked.status(), NATS_OK) << cluster_.log(2);
  ASSERT_EQ(kept.status(), NATS_OK) << cluster_.log(1);
  const std::string jwt = revoking_edge1();
  CredsFile system;
  Messages messages;
  ASSERT_TRUE(system.load(system_creds().c_str(), messages.log));

  const auto start = std::chrono::steady_clock::now();
  const PushOutcome outcome = push_account_jwt(cluster_.url(0).c_str(), system, jwt, 3);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.took(), 3u);
  EXPECT_EQ(outcome.answers.size(), 3u);
  EXPECT_EQ(outcome.known, 3u);
  EXPECT_LT(took, 1s) << "the push waited past the last server's answer";
  for (int n = 0; n < NatsCluster::size; ++n) {
    EXPECT_EQ(stored(n), jwt) << "server " << n << " keeps another JWT";
  }

  EXPECT_TRUE(revoked.closed_within(2s)) << "the revoked node stays connected";
  EXPECT_TRUE(kept.answers()) << "the other node was disconnected too";
  for (int n = 0; n < NatsCluster::size; ++n) {
    SCOPED_TRACE(n);
    // A server answers once the JWT is stored, and takes it into the account just after.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (Connection(cluster_.url(n), creds("edge1")).status() == NATS_OK) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a revoked JWT logs in";
    }
    EXPECT_EQ(Connection(cluster_.url(n), creds("edge2")).status(), NATS_OK) << cluster_.log(n);
  }
}

// A JWT that names the cluster's operator as its issuer but is signed by another operator's
// key: each server refuses it in its own words, and the push fails, telling each refusal and
// that no server took it; every server keeps the JWT it had. (2.9.10 takes a JWT that names the
// other operator as issuer and is signed by it: the update's handler does not ask whether the
// issuer is trusted.)
TEST_F(AccountPush, EachServersRefusalIsTold) {
  const TestKey stranger = test_key(operator_type, 900);
  write_file(temp_ / "stranger.nk", stranger.seed + "\n");
  const std::string jwt = resigned([](nlohmann::json&) {}, temp_ / "stranger.nk");
  std::vector<std::string> before;
  for (int n = 0; n < NatsCluster::size; ++n) before.push_back(stored(n));

  Messages messages;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(push(cluster_.urls(), system_creds(), jwt, messages.log, 3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::vector<std::string> lines = messages.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "error: no server took the account");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  for (int n = 0; n < NatsCluster::size; ++n) {
    const std::string head =
        "error: server node-users-test-" + std::to_string(n) + " refused the account: ";
    EXPECT_TRUE(lines[n].starts_with(head)) << lines[n];
    // 2.9.10's words: "jwt update resulted in error - claim failed V2 signature verification".
    EXPECT_NE(lines[n].find("signature verification"), std::string::npos) << lines[n];
    EXPECT_TRUE(lines[n].ends_with(" (code 500)")) << lines[n];
    EXPECT_EQ(stored(n), before[n]);
  }
}

// libnats' threads, made by the push, take no signal: each has every ending signal blocked,
// and the caller's own mask is as it was.
TEST_F(AccountPush, LibnatsThreadsTakeNoSignal) {
  nats_CloseAndWait(5000);  // closed already, unless a test left it open: the push opens it
  CredsFile system;
  Messages messages;
  ASSERT_TRUE(system.load(system_creds().c_str(), messages.log));
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  const PushOutcome outcome =
      push_account_jwt(cluster_.urls().c_str(), system, revoking_edge1(), 3);
  EXPECT_EQ(outcome.took(), 3u) << outcome.failure << cluster_.log(0) << cluster_.log(1)
                                << cluster_.log(2);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  // Each thread's blocked set, as hex of the signals' bits: SIGINT, SIGHUP and SIGTERM.
  const unsigned long ending =
      (1ul << (SIGHUP - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  int others = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.' || std::stoi(task->d_name) == gettid()) continue;
    ++others;
    std::ifstream status(std::string("/proc/self/task/") + task->d_name + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
    }
    const unsigned long blocked = std::stoul(line.substr(7), nullptr, 16);
    EXPECT_EQ(blocked & ending, ending) << "thread " << task->d_name << ": " << line;
  }
  closedir(tasks);
  EXPECT_GT(others, 0) << "libnats made no thread";
}

// No server where the push connects: it fails within the connection's bound, saying so.
TEST_F(AccountPush, NoServerListeningFailsSoon) {
  const int port = free_loopback_port();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  Messages messages;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(push(url, system_creds(), revoking_edge1(), messages.log));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const std::vector<std::string> lines = messages.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("error: connecting to " + url + " as the user of " +
                                   system_creds() + ": "))
      << lines[0];
  EXPECT_EQ(lines[1], "error: no server took the account");
  for (int n = 0; n < NatsCluster::size; ++n) EXPECT_NE(stored(n), revoking_edge1());
}

// A creds file that cannot serve is refused before any connection is tried: the one message
// is the reader's, though no server listens where the push would go.
TEST_F(AccountPush, BadCredsAreRefusedBeforeConnecting) {
  const std::string good = read_file(system_creds());
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string message;
  };
  const std::string path = temp_ / "bad.creds";
  const std::vector<Case> cases = {
      {"readable by others", good, 0644,
       "error: " + path +
           " may be read or written by its group or others, and holds a secret: make it its "
           "owner's alone (chmod 600 " +
           path + ")"},
      {"no notice",
       good.substr(0, good.find("\n\n")) + "\n" + good.substr(good.find("-----BEGIN USER")), 0600,
       "error: " + path +
           " is not a creds file as NATS writes one: its JWT is not followed by the lines NATS "
           "writes between it and the seed"},
  };
  const std::string url = "nats://127.0.0.1:" + std::to_string(free_loopback_port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.text);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Messages messages;
    EXPECT_FALSE(push(url, path, account_, messages.log));
    EXPECT_EQ(messages.lines(), std::vector<std::string>{c.message});
  }
}

}  // namespace

namespace {

// A server whose resolver is in memory does not answer on $SYS.REQ.CLAIMS.UPDATE, and tells
// that nobody subscribes there: the push fails at once, saying that no server answered.
TEST_F(AccountPush, NoAnswerFailsAtOnce) {
  const int port = free_loopback_port();
  write_file(temp_ / "memory.conf", "listen: 127.0.0.1:" + std::to_string(port) +
                                        "\ninclude \"fleet/server-auth.conf\"\nresolver: MEMORY\n");
  const int log = open((temp_ / "memory.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  ChildOptions serve;
  serve.args = {"-c", temp_ / "memory.conf"};
  serve.stdout_fd = serve.stderr_fd = log;
  Child server(find_nats_server(), serve);
  close(log);
  const auto ready = std::chrono::steady_clock::now() + 10s;
  while (read_file(temp_ / "memory.log").find("Server is ready") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), ready) << read_file(temp_ / "memory.log");
    std::this_thread::sleep_for(20ms);
  }
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  Messages messages;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(push(url, system_creds(), revoking_edge1(), messages.log));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(messages.lines(),
            (std::vector<std::string>{
                "error: no server answered on $SYS.REQ.CLAIMS.UPDATE: a server takes an account's "
                "JWT there only with a full resolver",
                "error: no server took the account"}));
  EXPECT_EQ(server.stop(SIGINT, 10s).exit_status, 0);
}

}  // namespace
