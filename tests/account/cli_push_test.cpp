// Runs the built node-users with --push against a stand-in server: the account's JWT pushed as it
// stands (--account with --push alone), which reads no node list; the usage errors of that form
// and of --push-servers; the checks that refuse a push before any connection; a password in a
// URL never shown; and a --revoke run whose push fails, naming every file it leaves as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/nats_cluster.h"
#include "support/stand_in_server.h"
#include "support/test_jwt.h"

namespace {

using namespace cli;
using namespace std::chrono_literals;
using Mode = StandInServer::Mode;

const std::string refusal = "jwt update resulted in error - claim failed V2 signature verification";

class Pushes : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    for (const char* fleet : {"fleet", "other"}) {
      const Outcome made = run({"--make-account", fleet});
      ASSERT_EQ(made.exit_status, 0) << made.err;
    }
  }
  // The key that a JWT of --make-account's names as `field`.
  std::string key_in(const std::string& file, const char* field) const {
    std::string jwt = read_file(dir_ / file);
    if (jwt.ends_with('\n')) jwt.pop_back();
    return claims_of(jwt)[field];
  }
  Outcome push(const std::string& url, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--account", "fleet/account.jwt", "--push",
                                     url,         "--push-creds",      "fleet/system.creds"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }
};

TEST_F(Pushes, TheAccountAsItStandsIsPushedAndNoNodeListRead) {
  const StandInServer server(
      {.mode = Mode::speaks,
       .known = 2,
       .answers = {{0ms, StandInServer::took("s0")}, {0ms, StandInServer::took("s1")}}});
  ASSERT_EQ(server.why(), "");
  const std::string account = read_file(dir_ / "fleet/account.jwt");
  const FileIs was = file_is(dir_ / "fleet/account.jwt");
  // Standard input stays open: a run that read it would never end.
  const Outcome outcome = push(server.url(), {"--push-servers", "2"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(messages(outcome.err),
            std::vector<std::string>{"2 servers took the account: s0, s1 (the connection knew "
                                     "of 2)"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(server.request() + "\n", account);
  EXPECT_EQ(read_file(dir_ / "fleet/account.jwt"), account);
  EXPECT_EQ(file_is(dir_ / "fleet/account.jwt").inode, was.inode);

  // A refusal is told, and the run fails; no file is named, none being changed.
  const StandInServer refusing({.mode = Mode::speaks,
                                .known = 1,
                                .answers = {{0ms, StandInServer::refused("s0", 500, refusal)}}});
  ASSERT_EQ(refusing.why(), "");
  const Outcome refused = push(refusing.url(), {"--push-servers", "1"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(
      messages(refused.err),
      (std::vector<std::string>{"error: server s0 refused the account: " + refusal + " (code 500)",
                                "error: no server took the account"}));
}

// Another fleet's creds, an account JWT that does not serve, or creds that cannot: status 1,
// and no connection made.
TEST_F(Pushes, APushThatCannotServeMakesNoConnection) {
  std::string tampered = read_file(dir_ / "fleet/account.jwt");
  tampered[tampered.size() - 10] = tampered[tampered.size() - 10] == 'A' ? 'B' : 'A';
  write_file(dir_ / "fleet/tampered.jwt", tampered);
  write_file(dir_ / "open.creds", read_file(dir_ / "fleet/system.creds"));
  ASSERT_EQ(chmod((dir_ / "open.creds").c_str(), 0644), 0);
  const std::string other_system = key_in("other/system.jwt", "sub");
  const std::string fleet_system = key_in("fleet/system.jwt", "sub");
  struct Refused {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  };
  const StandInServer server(
      {.mode = Mode::speaks, .known = 1, .answers = {{0ms, StandInServer::took("s0")}}});
  ASSERT_EQ(server.why(), "");
  const Refused cases[] = {
      {"another fleet's creds",
       {"--account", "fleet/account.jwt", "--push-creds", "other/system.creds"},
       "error: other/system.creds is a user of account " + other_system +
           ", but fleet/operator.jwt names " + fleet_system +
           " as the system account of fleet/account.jwt's operator: another fleet's servers "
           "would take the account without trusting it"},
      {"another fleet's account",
       {"--account", "other/account.jwt", "--push-creds", "fleet/system.creds"},
       "error: fleet/system.creds is a user of account " + fleet_system +
           ", but other/operator.jwt names " + other_system +
           " as the system account of other/account.jwt's operator: another fleet's servers "
           "would take the account without trusting it"},
      {"an account's JWT whose signature does not match",
       {"--account", "fleet/tampered.jwt", "--push-creds", "fleet/system.creds"},
       "error: fleet/tampered.jwt is no account JWT that can serve: its signature is not its "
       "issuer's"},
      {"creds that others may read",
       {"--account", "fleet/account.jwt", "--push-creds", "open.creds"},
       "error: open.creds may be read or written by its group or others, and holds a secret: "
       "make it its owner's alone (chmod 600 open.creds)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--push", server.url(), "--push-servers", "1"});
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{c.message});
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST_F(Pushes, APasswordInTheUrlIsNotShown) {
  const std::string port = std::to_string(free_loopback_port());
  const Outcome outcome = push("nats://admin:s3cretPW@127.0.0.1:" + port);
  EXPECT_EQ(outcome.exit_status, 1);
  const std::vector<std::string> told = messages(outcome.err);
  ASSERT_EQ(told.size(), 2u) << outcome.err;
  EXPECT_TRUE(told[0].starts_with("error: connecting to nats://admin:***@127.0.0.1:" + port +
                                  " as the user of fleet/system.creds: "))
      << told[0];
  EXPECT_EQ(told[1], "error: no server took the account");
  EXPECT_EQ(outcome.err.find("s3cretPW"), std::string::npos);
}

TEST_F(Pushes, UsageErrors) {
  const std::string acc = "--account", a = "fleet/account.jwt", push = "--push",
                    url = "nats://127.0.0.1:1", creds = "--push-creds", c = "fleet/system.creds";
  const std::string alone =
      "--push with --account alone pushes the account's JWT as it stands: it reads no node "
      "list, and takes no file, -o, --template or --revoke";
  const std::string with_revoke =
      "--push goes with --revoke, or with --account alone: it pushes the account's JWT that "
      "--revoke re-signs, or the one it names as it stands";
  const std::string servers = "--push-servers needs a number of servers, from 1 to 10000";
  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  const Usage cases[] = {
      {{acc, a, push, url, creds, c, "a.csv"}, alone},
      {{acc, a, push, url, creds, c, "-"}, alone},
      {{acc, a, push, url, creds, c, "-o", "out"}, alone},
      {{acc, a, push, url, creds, c, "--template", "t.conf"}, alone},
      {{acc, a, "--revoke", "fleet/operator-signing.nk", push, url, creds, c},
       "--revoke goes with --jwt and -o: it revokes the old JWTs that FILE held"},
      {{"--jwt", "fleet/nodes.nk", acc, a, push, url, creds, c}, with_revoke},
      {{push, url, creds, c}, with_revoke},
      {{acc, a, "a.csv"},
       "--account goes with --jwt, or with --push alone: the signing key's account, or the "
       "account to push as it stands"},
      {{acc, a, push, url, creds, c, "--push-servers", "0"}, servers},
      {{acc, a, push, url, creds, c, "--push-servers", "x"}, servers},
      {{acc, a, push, url, creds, c, "--push-servers=10001"}, servers},
      {{acc, a, push, url, creds, c, "--push-servers", "-1"}, servers},
      {{acc, a, push, url, creds, c, "--push-servers"}, "--push-servers needs a number"},
      {{acc, a, push, url, creds, c, "--push-servers", "2", "--push-servers", "3"},
       "more than one --push-servers"},
      {{"--push-servers", "3", "a.csv"},
       "--push-servers goes with --push: it counts the servers that must take the account"},
      {{"--make-account", "new", "--push-servers", "3"},
       "--make-account goes alone: it reads no node list, and makes only its directory"},
  };
  for (const Usage& u : cases) {
    SCOPED_TRACE(shown({.args = u.args}));
    const Outcome outcome = run(u.args);
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: " + u.error});
    EXPECT_EQ(outcome.err.substr(first_end), expected::usage);
    EXPECT_EQ(outcome.exit_status, 2);
  }
}

// A --revoke run whose push too few servers take: status 1, and one message naming every file
// left as it was, FILE, the account's two and --jwt-dir's, each as it was.
TEST_F(Pushes, ARevocationThatTooFewServersTookLeavesEveryFileAsItWas) {
  const std::vector<std::string> signing = {
      "--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt",
      "-o",    "nodes.jwt",      "--jwt-dir", "jwts"};
  std::vector<std::string> first = signing;
  first.push_back("a.csv");
  const Outcome signed_nodes = run(first);
  ASSERT_EQ(signed_nodes.exit_status, 0) << signed_nodes.err;
  write_file(dir_ / "one.csv", node("edge1", K1));
  std::vector<std::string> names = {"nodes.jwt", "fleet/account.jwt", "fleet/server-auth.conf",
                                    "jwts/" + K1 + ".jwt", "jwts/" + K2 + ".jwt"};
  std::vector<std::pair<std::string, ino_t>> before;
  for (const std::string& name : names) {
    before.emplace_back(read_file(dir_ / name), file_is(dir_ / name).inode);
  }
  const StandInServer server({.mode = Mode::speaks,
                              .known = 2,
                              .answers = {{0ms, StandInServer::took("s0")},
                                          {0ms, StandInServer::refused("s1", 500, refusal)}}});
  ASSERT_EQ(server.why(), "");
  std::vector<std::string> args = signing;
  args.insert(args.end(), {"--revoke", "fleet/operator-signing.nk", "--push", server.url(),
                           "--push-creds", "fleet/system.creds", "--push-servers", "2", "one.csv"});
  const Outcome outcome = run(args);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{
                "error: server s1 refused the account: " + refusal + " (code 500)",
                "error: 1 of the 2 servers took the account: s0 (the connection knew of 2); "
                "nodes.jwt, fleet/account.jwt, fleet/server-auth.conf and jwts left as they "
                "were: the servers that took it hold its revocations, a rerun pushes it again"}));
  EXPECT_NE(server.request(), "");
  for (std::size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    EXPECT_EQ(read_file(dir_ / names[n]), before[n].first);
    EXPECT_EQ(file_is(dir_ / names[n]).inode, before[n].second);
  }
  EXPECT_EQ(names_in(dir_ / "jwts"),
            (std::vector<std::string>{std::min(K1, K2) + ".jwt", std::max(K1, K2) + ".jwt"}));
}

}  // namespace
