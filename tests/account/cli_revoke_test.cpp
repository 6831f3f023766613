// Runs the built node-users with --revoke: the operator's seed refused before anything is read,
// the old JWTs of removed, re-keyed and renamed nodes revoked in the account's JWT and its
// servers' include, an unchanged rerun that changes nothing, --renew-all, the failures that
// leave every file as it was, and the account's size.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/test_jwt.h"

namespace {

using namespace cli;

class Revoke : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    write_account(nullptr);
    write_key("signer.nk", signer_.seed + "\n");
    write_key("operator.nk", operator_.seed + "\n");
    write_file(dir_ / "nodes.csv",
               node("a", K1) + node("b", K2) + node("c", K3) + node("d", user_key(4)));
  }

  void write_key(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    ASSERT_EQ(chmod((dir_ / name).c_str(), 0600), 0);
  }

  // The account's JWT with these revocations (none for null), an iat of `issued`, and the
  // servers' include that preloads it, as --make-account writes one.
  void write_account(const nlohmann::json& revocations, std::int64_t issued = 1700000000) {
    nlohmann::json claims = claims_of(account_jwt(operator_, account_, {signer_.public_key}));
    claims["iat"] = issued;
    if (!revocations.is_null()) claims["nats"]["revocations"] = revocations;
    const std::string jwt = sign_jwt(claims, operator_);
    write_file(dir_ / "account.jwt", jwt + "\n");
    ASSERT_EQ(chmod((dir_ / "account.jwt").c_str(), 0640), 0);
    write_file(dir_ / "server-auth.conf", "operator: " + operator_jwt(operator_) +
                                              "\nresolver_preload: {\n  " + account_.public_key +
                                              ": " + jwt + "\n}\n");
  }

  Outcome revoke(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--jwt",    "signer.nk",   "--account", "account.jwt",
                                     "--revoke", "operator.nk", "--wait",    "2",
                                     "-o",       "jwts"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  std::string account() const { return read_file(dir_ / "account.jwt"); }
  std::string jwt() const { return account().substr(0, account().size() - 1); }
  nlohmann::json revocations() const {
    return claims_of(jwt())["nats"].value("revocations", nlohmann::json());
  }
  // Each line of FILE, name to its JWT's claims.
  std::map<std::string, nlohmann::json> lines() const {
    std::map<std::string, nlohmann::json> by_name;
    const std::string text = read_file(dir_ / "jwts");
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at), tab = text.find('\t', at);
      by_name[text.substr(at, tab - at)] = claims_of(text.substr(tab + 1, end - tab - 1));
      at = end + 1;
    }
    return by_name;
  }

  // What the account's files and FILE hold now, to compare with later.
  struct Files {
    std::string account, include, jwts;
    ino_t account_inode, include_inode, jwts_inode;
    bool operator==(const Files&) const = default;
  };
  Files files() const {
    return {read_file(dir_ / "account.jwt"),
            read_file(dir_ / "server-auth.conf"),
            read_file(dir_ / "jwts"),
            file_is(dir_ / "account.jwt").inode,
            file_is(dir_ / "server-auth.conf").inode,
            file_is(dir_ / "jwts").inode};
  }

  // No new file is left beside FILE or the account's.
  void expect_no_new_file_left() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".node-users-")) << entry.path();
    }
  }

  // A time as the messages tell it.
  static std::string utc(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
  }

  const TestKey operator_ = test_key(operator_type, 800);
  const TestKey account_ = test_key(account_type, 801);
  const TestKey signer_ = test_key(account_type, 802);
};

TEST_F(Revoke, AnOperatorSeedThatCannotSignIsRefusedBeforeAnythingIsRead) {
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  const TestKey other = test_key(operator_type, 803);
  write_key("other.nk", other.seed + "\n");
  write_key("account.nk", account_.seed + "\n");
  write_key("broken.nk", "SOnot a seed\n");
  write_file(dir_ / "open.nk", operator_.seed + "\n");
  ASSERT_EQ(chmod((dir_ / "open.nk").c_str(), 0604), 0);
  struct Refusal {
    std::string seed, error;
  };
  const Refusal refusals[] = {
      {"other.nk", "error: other.nk's key is not the key that signed account.jwt, " +
                       operator_.public_key + ": nothing was revoked"},
      {"account.nk",
       "error: account.nk holds no operator's seed: --revoke takes the seed of the key that "
       "signed the account's JWT, SO..."},
      {"signer.nk",
       "error: signer.nk holds no operator's seed: --revoke takes the seed of the key that "
       "signed the account's JWT, SO..."},
      {"broken.nk", "error: broken.nk holds no operator seed with a valid checksum"},
      {"open.nk",
       "error: open.nk may be read or written by its group or others, and holds a secret: "
       "make it its owner's alone (chmod 600 open.nk)"},
      {"missing.nk", "error: opening missing.nk: No such file or directory"},
      {"dir", "error: dir is not a regular file: a seed is kept in one"},
  };
  const Files before = files();
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.seed);
    // No node list: one read from standard input would wait for ever.
    const Outcome outcome = run(
        {"--jwt", "signer.nk", "--account", "account.jwt", "--revoke", refusal.seed, "-o", "jwts"});
    EXPECT_EQ(messages(outcome.err),
              (std::vector<std::string>{refusal.error, "error: left jwts as it was"}));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(outcome.err.find(operator_.seed), std::string::npos) << "the seed was written";
  }
  // An account issued later than now: a new JWT signed now would lose to it at a resolver.
  write_account(nullptr, static_cast<std::int64_t>(std::time(nullptr)) + 3600);
  const Files later = files();
  const Outcome outcome = revoke({});
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{"error: account.jwt's iat lies in the future: a new JWT "
                                      "signed now would be older, and a resolver keeps the newer",
                                      "error: left jwts as it was"}));
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(files() == later);
}

TEST_F(Revoke, UsageErrors) {
  const std::string jwt = "--jwt", seed = "signer.nk", acc = "--account", a = "account.jwt";
  std::string no_user_key = K1;
  no_user_key[0] = 'A';  // an account's prefix
  const Case cases[] = {
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "nodes.csv"},
       .errors = {"error: --revoke goes with --jwt and -o: it revokes the old JWTs that FILE "
                  "held"}},
      {.args = {"--revoke", "operator.nk", "-o", "jwts", "nodes.csv"},
       .errors = {"error: --revoke goes with --jwt and -o: it revokes the old JWTs that FILE "
                  "held"}},
      {.args = {jwt, seed, acc, a, "--renew-all", "nodes.csv"},
       .errors = {"error: --renew-all goes with --jwt and -o: it signs anew every JWT that FILE "
                  "holds"}},
      {.args = {jwt, seed, acc, a, "-o", "jwts", "--revoke-key", K1, "nodes.csv"},
       .errors = {"error: --revoke-key goes with --revoke: the account's new JWT revokes the "
                  "key's JWTs"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "-o", "jwts", "--revoke-key",
                no_user_key, "nodes.csv"},
       .errors = {"error: --revoke-key takes a user's public key: " + no_user_key + " is none"}},
      {.args = {jwt, seed, acc, a, "-o", "jwts", "--compact", "nodes.csv"},
       .errors = {"error: --compact goes with --revoke: the account's new JWT holds the "
                  "revocations"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "-o", "jwts", "--compact",
                "--renew-all", "nodes.csv"},
       .errors = {"error: --compact does not go with --renew-all: one run signs every node anew, "
                  "a later one compacts once they have fetched their JWTs"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "-o", "jwts", "--no-revoke",
                "nodes.csv"},
       .errors = {"error: --no-revoke does not go with --revoke: it leaves standing what "
                  "--revoke revokes"}},
      {.args = {jwt, seed, acc, a, "--no-revoke", "nodes.csv"},
       .errors = {"error: --no-revoke goes with --jwt and -o: it leaves standing the old JWTs "
                  "that FILE held"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "-o", "operator.nk", "nodes.csv"},
       .errors = {"error: -o operator.nk is read by this run too, as the --revoke seed: give -o "
                  "a file of its own"}},
      // The include that --revoke reads and replaces, beside the account's JWT.
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "-o", "server-auth.conf",
                "nodes.csv"},
       .errors = {"error: -o server-auth.conf is read by this run too, as the --account JWT's "
                  "include: give -o a file of its own"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--revoke", "operator.nk", "-o",
                "jwts", "nodes.csv"},
       .errors = {"error: more than one --revoke seed file"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--push", "nats://127.0.0.1:1", "-o",
                "jwts", "nodes.csv"},
       .errors = {"error: --push and --push-creds go together: the servers, and their system "
                  "account's user"}},
      {.args = {jwt, seed, acc, a, "--push-creds", "system.creds", "-o", "jwts", "nodes.csv"},
       .errors = {"error: --push and --push-creds go together: the servers, and their system "
                  "account's user"}},
      {.args = {jwt, seed, acc, a, "--push", "nats://127.0.0.1:1", "--push-creds", "system.creds",
                "-o", "jwts", "nodes.csv"},
       .errors = {"error: --push goes with --revoke, or with --account alone: it pushes the "
                  "account's JWT that --revoke re-signs, or the one it names as it stands"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--push", "nats://127.0.0.1:1",
                "--push-creds", "operator.nk", "-o", "operator.nk", "nodes.csv"},
       .errors = {"error: -o operator.nk is read by this run too, as the --revoke seed: give -o "
                  "a file of its own"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--push", "nats://127.0.0.1:1",
                "--push-creds", "nodes.csv", "-o", "nodes.csv", "nodes.csv"},
       .errors = {"error: -o nodes.csv is read by this run too, as the --push-creds file: give "
                  "-o a file of its own"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--push", "a", "--push", "b",
                "--push-creds", "c", "-o", "jwts", "nodes.csv"},
       .errors = {"error: more than one --push"}},
      {.args = {jwt, seed, acc, a, "--revoke", "operator.nk", "--push", "", "--push-creds", "c",
                "-o", "jwts", "nodes.csv"},
       .errors = {"error: --push needs a URL"}},
      {.args = {"--make-account", "new", "--push", "a", "--push-creds", "c"},
       .errors = {"error: --make-account goes alone: it reads no node list, and makes only its "
                  "directory"}},
      {.args = {"--make-account", "new", "--revoke", "operator.nk"},
       .errors = {"error: --make-account goes alone: it reads no node list, and makes only its "
                  "directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c));
    const Files before = files();
    const Outcome outcome = run(c.args);
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)), c.errors);
    EXPECT_EQ(outcome.err.substr(first_end), expected::usage);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_TRUE(files() == before);
  }
}

TEST_F(Revoke, RemovedRekeyedAndRenamedNodesAreRevokedJustBeforeTheirNewJwts) {
  // The first run revokes nothing: the account stays as it is.
  const std::string first_account = account();
  const ino_t first_inode = file_is(dir_ / "account.jwt").inode;
  const Outcome first = revoke({"nodes.csv"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(account(), first_account);
  EXPECT_EQ(file_is(dir_ / "account.jwt").inode, first_inode);
  const auto old = lines();
  // b removed, c re-keyed, d renamed, a as it was; at once, in the same second as the first run
  // as often as not, which makes this run wait for the next.
  write_file(dir_ / "nodes.csv", node("a", K1) + node("c", user_key(5)) + node("d2", user_key(4)));
  const Outcome outcome = revoke({"nodes.csv"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto now = lines();
  const std::int64_t issued = now.at("d2")["iat"], until = issued - 1;
  const std::string date = utc(until);
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{
                "jwts: b: removed: its old JWT is revoked by the account's new JWT",
                "jwts: c: a new key: the old key's JWT is revoked by the account's new JWT",
                "jwts: d renamed d2, same key: its old JWT, for the subjects of d, is revoked by "
                "the account's new JWT",
                "jwts: 3 JWTs: 0 added, 1 removed, 1 with a new key, 0 with a second key, 1 "
                "renamed, 3 old JWTs revoked",
                "account.jwt: re-signed, revoking 3 more keys' JWTs issued until " + date +
                    " (3 revocations in all): a server takes it only when restarted with the new "
                    "include, or by node-users --account --push: a reload does not",
                "server-auth.conf: preloads the account's new JWT"}));
  EXPECT_EQ(revocations(), (nlohmann::json{{K2, until}, {K3, until}, {user_key(4), until}}));
  for (const char* name : {"b", "c", "d"}) {
    SCOPED_TRACE(name);
    EXPECT_LE(old.at(name)["iat"].get<std::int64_t>(), until) << "escapes its revocation";
  }
  EXPECT_EQ(now.at("a"), old.at("a")) << "a node that did not change keeps its JWT";
  EXPECT_EQ(now.at("c")["iat"], issued);
  // The account's JWT: newer, the operator's, its mode kept; the include preloads it.
  EXPECT_GT(claims_of(jwt())["iat"].get<std::int64_t>(), 1700000000);
  EXPECT_TRUE(signed_by(jwt(), operator_.public_key));
  EXPECT_EQ(file_is(dir_ / "account.jwt").mode, 0640u);
  EXPECT_NE(read_file(dir_ / "server-auth.conf")
                .find("  " + account_.public_key + ": " + jwt() + "\n}\n"),
            std::string::npos);
  expect_no_new_file_left();
  // Unchanged: nothing more to revoke, and no file changes.
  const Files before = files();
  const Outcome again = revoke({"nodes.csv"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(files() == before);
}

TEST_F(Revoke, RenewAllRevokesEveryKeyAndSignsEveryNodeAnew) {
  // Issued this very second, as often as not the re-signing's own: the new JWT must be newer.
  const std::int64_t issued = static_cast<std::int64_t>(std::time(nullptr));
  write_account({{K1, 5}, {user_key(9), 6}, {user_key(10), 4000000000}}, issued);
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  const auto old = lines();
  write_file(dir_ / "nodes.csv", node("a", K1) + node("b", K2) + node("c", K3));
  const Outcome outcome = revoke({"--renew-all", "nodes.csv"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto now = lines();
  const std::int64_t until = now.at("a")["iat"].get<std::int64_t>() - 1;
  EXPECT_GT(claims_of(jwt())["iat"].get<std::int64_t>(), issued);
  // One entry, and the one later than it.
  EXPECT_EQ(revocations(), (nlohmann::json{{"*", until}, {user_key(10), 4000000000}}));
  for (const auto& [name, claims] : now) {
    SCOPED_TRACE(name);
    EXPECT_GT(claims["iat"].get<std::int64_t>(), until);
    EXPECT_LE(old.at(name)["iat"].get<std::int64_t>(), until);
  }
  const std::vector<std::string> told = messages(outcome.err);
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[0], "jwts: d: removed: its old JWT is revoked by the account's new JWT");
  EXPECT_EQ(told[told.size() - 3],
            "jwts: 3 JWTs: 0 added, 1 removed, 0 with a new key, 0 with a second key, 0 renamed, "
            "3 signed anew: those nodes must fetch them, 4 old JWTs revoked");
  EXPECT_EQ(told[told.size() - 2],
            "account.jwt: re-signed, revoking every key's JWTs issued until " + utc(until) +
                ", which drops 2 keys' revocations (2 revocations in all): a server takes it "
                "only when restarted with the new include, or by node-users --account --push: a "
                "reload does not");
}

// Without --revoke, a list that drops, re-keys or renames nodes whose old JWTs are still valid is
// refused, each node named, with every file as it was; --no-revoke leaves them, and the report
// tells each with its time. An old JWT that expired stands no more.
TEST_F(Revoke, AnUnrevokedRemovalIsRefusedUnlessLeftWithNoRevoke) {
  const std::vector<std::string> jwts = {"--jwt",       "signer.nk", "--account",
                                         "account.jwt", "-o",        "jwts"};
  auto run_with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = jwts;
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  };
  ASSERT_EQ(run_with({"--expires", "30d", "nodes.csv"}).exit_status, 0);
  const std::int64_t expiry = lines().at("b")["exp"];
  write_file(dir_ / "nodes.csv", node("a", K1) + node("c", user_key(7)) + node("d2", user_key(4)));
  const Files before = files();
  const Outcome refused = run_with({"--expires", "30d", "nodes.csv"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(messages(refused.err),
            (std::vector<std::string>{
                "error: b: its old JWT is valid until " + utc(expiry),
                "error: c: its old JWT is valid until " + utc(expiry),
                "error: d: its old JWT is valid until " + utc(expiry),
                "error: the list drops, re-keys or renames nodes whose old JWTs are still valid: "
                "revoke them with --revoke, or leave them valid with --no-revoke",
                "error: left jwts as it was"}));
  EXPECT_TRUE(files() == before);
  expect_no_new_file_left();
  const Outcome left = run_with({"--expires", "30d", "--no-revoke", "nodes.csv"});
  EXPECT_EQ(left.exit_status, 0) << left.err;
  const std::string still = "stays valid until " + utc(expiry) + " unless the account revokes it";
  const std::vector<std::string> told = messages(left.err);
  EXPECT_NE(std::find(told.begin(), told.end(), "jwts: b: removed: its old JWT " + still),
            told.end())
      << left.err;
  EXPECT_EQ(revocations(), nullptr);
  // JWTs that never expire, one removed: refused as never expiring.
  ASSERT_EQ(run_with({"nodes.csv"}).exit_status, 0);
  write_file(dir_ / "nodes.csv", node("a", K1) + node("c", user_key(7)));
  EXPECT_EQ(messages(run_with({"nodes.csv"}).err).front(), "error: d2: its old JWT never expires");
}

// --revoke-key: every JWT of a key issued until the run's time, revoked whether FILE lists it or
// not, and the account re-signed with an unchanged list; a node still listed under it signed
// anew, after that time.
TEST_F(Revoke, ARevokedKeyIsRevokedListedOrNot) {
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  const auto old = lines();
  const std::string gone = user_key(20);  // a node removed long ago
  const Outcome outcome = revoke({"--revoke-key", gone, "--revoke-key", K2, "nodes.csv"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto now = lines();
  const std::int64_t until = now.at("b")["iat"].get<std::int64_t>() - 1;
  EXPECT_EQ(revocations(), (nlohmann::json{{gone, until}, {K2, until}}));
  EXPECT_LE(old.at("b")["iat"].get<std::int64_t>(), until);
  EXPECT_EQ(now.at("a"), old.at("a"));
  const std::vector<std::string> told = messages(outcome.err);
  EXPECT_NE(std::find(told.begin(), told.end(),
                      gone + ": every JWT issued until " + utc(until) + " is revoked"),
            told.end())
      << outcome.err;
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "jwts: b: a new JWT: the account revokes its old one, issued " +
                          utc(old.at("b")["iat"].get<std::int64_t>())),
            told.end())
      << outcome.err;
}

// Renewal in two runs: --renew-all signs every node anew and revokes nothing, so the old JWTs still
// serve; --compact then revokes every JWT older than those FILE holds in one revocation, dropping
// the keys' revocations it covers, and keeps the later ones, signing no node anew. Where nothing
// lies at or before that time, it changes nothing.
TEST_F(Revoke, RenewalInTwoRunsShrinksTheAccountWithNoOutage) {
  write_account({{user_key(9), 6}, {user_key(10), 4000000000}});
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  const auto old = lines();
  const std::string account_before = account();
  const Outcome renewed = run(
      {"--jwt", "signer.nk", "--account", "account.jwt", "-o", "jwts", "--renew-all", "nodes.csv"});
  ASSERT_EQ(renewed.exit_status, 0) << renewed.err;
  EXPECT_EQ(account(), account_before);
  const auto now = lines();
  for (const auto& [name, claims] : now) {
    EXPECT_GT(claims["iat"].get<std::int64_t>(), old.at(name)["iat"].get<std::int64_t>()) << name;
  }
  EXPECT_EQ(messages(renewed.err).back(),
            "jwts: 4 JWTs: 0 added, 0 removed, 0 with a new key, 0 with a second key, 0 renamed, "
            "4 signed anew: those nodes must fetch them");
  const std::int64_t oldest = now.at("a")["iat"].get<std::int64_t>();
  const Outcome compacted = revoke({"--compact", "nodes.csv"});
  ASSERT_EQ(compacted.exit_status, 0) << compacted.err;
  EXPECT_EQ(lines(), now);
  EXPECT_EQ(revocations(), (nlohmann::json{{"*", oldest - 1}, {user_key(10), 4000000000}}));
  EXPECT_EQ(messages(compacted.err).front(),
            "account.jwt: re-signed, revoking every key's JWTs issued until " + utc(oldest - 1) +
                ", which drops 1 key's revocation (2 revocations in all): a server takes it only "
                "when restarted with the new include, or by node-users --account --push: a "
                "reload does not");
  // Again, and on an account that revokes no key: nothing to compact, and nothing changes.
  const Files once = files();
  const Outcome again = revoke({"--compact", "nodes.csv"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(messages(again.err),
            std::vector<std::string>{"account.jwt: nothing to compact: no key's revocation lies at "
                                     "or before " +
                                     utc(oldest - 1) +
                                     ", before the oldest JWT that the nodes' file holds"});
  EXPECT_TRUE(files() == once);
  write_account(nullptr);
  const Files none = files();
  const Outcome nothing = revoke({"--compact", "nodes.csv"});
  EXPECT_EQ(nothing.exit_status, 0) << nothing.err;
  EXPECT_EQ(messages(nothing.err).size(), 1u) << nothing.err;
  EXPECT_TRUE(messages(nothing.err).front().starts_with("account.jwt: nothing to compact: "))
      << nothing.err;
  EXPECT_TRUE(files() == none);
}

// An include that cannot be replaced (immutable, as root may make it) once the account's JWT is:
// the run says which was replaced and which left; the rerun finds the include preloading the
// account's earlier JWT, and puts the one ACCOUNT_JWT holds there.
TEST_F(Revoke, AnIncludeLeftBehindByAFailedRunIsMendedByTheNext) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: an immutable file needs root to make";
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  const std::int64_t earlier = claims_of(jwt())["iat"];
  write_file(dir_ / "nodes.csv", node("a", K1) + node("b", K2) + node("c", K3));
  const std::string include = dir_ / "server-auth.conf";
  if (!set_immutable(include, true)) GTEST_SKIP() << "skipped: no immutable files here";
  const std::string old_include = read_file(include), old_jwts = read_file(dir_ / "jwts");
  const Outcome failed = revoke({"nodes.csv"});
  set_immutable(include, false);
  EXPECT_EQ(failed.exit_status, 1);
  const std::vector<std::string> told = messages(failed.err);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[told.size() - 2], "error: writing server-auth.conf: Operation not permitted");
  EXPECT_EQ(told.back(),
            "error: account.jwt replaced; jwts and server-auth.conf left as they were; a rerun "
            "replaces the rest");
  EXPECT_EQ(read_file(include), old_include);
  EXPECT_EQ(read_file(dir_ / "jwts"), old_jwts);
  EXPECT_EQ(revocations().size(), 1u);
  expect_no_new_file_left();
  const Outcome mended = revoke({"nodes.csv"});
  EXPECT_EQ(mended.exit_status, 0) << mended.err;
  EXPECT_EQ(messages(mended.err).front(),
            "server-auth.conf preloads an earlier JWT of account.jwt, issued " + utc(earlier) +
                ": this run puts its JWT there");
  EXPECT_NE(read_file(include).find(jwt()), std::string::npos);
  EXPECT_EQ(lines().count("d"), 0u);
  // Only an earlier JWT of the same account mends so: another account's stays refused.
  const std::string theirs = account_jwt(operator_, test_key(account_type, 804), {});
  write_file(include, "resolver_preload: {\n  " + account_.public_key + ": " + theirs + "\n}\n");
  EXPECT_EQ(revoke({"nodes.csv"}).exit_status, 1);
}

// One directory that the run needs four times (FILE's, ACCOUNT_JWT's, --jwt-dir's, and where
// the include's link leads): one lock serves them, and the run never waits for itself. The
// include is replaced where its link leads, and the link stays.
TEST_F(Revoke, ADirectoryNeededTwiceIsLockedOnce) {
  ASSERT_EQ(revoke({"--jwt-dir", ".", "nodes.csv"}).exit_status, 0);
  std::filesystem::rename(dir_ / "server-auth.conf", dir_ / "real-auth.conf");
  ASSERT_EQ(symlink("real-auth.conf", (dir_ / "server-auth.conf").c_str()), 0);
  write_file(dir_ / "nodes.csv", node("a", K1) + node("b", K2));
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = revoke({"--jwt-dir", ".", "nodes.csv"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  struct stat link {};
  ASSERT_EQ(lstat((dir_ / "server-auth.conf").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_NE(read_file(dir_ / "real-auth.conf").find(jwt()), std::string::npos);
  EXPECT_EQ(read_file(dir_ / (K3 + ".jwt")), "");
  expect_no_new_file_left();
}

TEST_F(Revoke, AFailureBeforeTheRenamesLeavesEveryFileAsItWas) {
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  write_file(dir_ / "nodes.csv", node("a", K1));
  const Files before = files();
  struct Failure {
    std::string what;
    std::vector<std::string> more;
    std::vector<std::string> errors;  // the last of the messages
  };
  const Failure failures[] = {
      {"the check refuses FILE",
       {"--validate", "exit 3 %s", "nodes.csv"},
       {"error: exit 3 %s refused the new file (status 3)", "error: left jwts as it was"}},
      {"a dry run", {"-n", "nodes.csv"}, {}},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    const Outcome outcome = revoke(failure.more);
    const std::vector<std::string> told = messages(outcome.err);
    if (failure.errors.empty()) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      ASSERT_FALSE(told.empty());
      EXPECT_TRUE(told.back().starts_with(
          "account.jwt: would be re-signed, revoking 3 more keys' JWTs issued until "))
          << told.back();
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(told, failure.errors);
    }
    EXPECT_TRUE(files() == before);
    expect_no_new_file_left();
  }
  // An include that does not preload the account as it stands is refused, before anything is
  // read, and so is one that preloads it twice.
  for (const std::string& include :
       {std::string("resolver_preload: {\n  ") + account_.public_key + ": " + jwt() + "x\n}\n",
        std::string("resolver_preload: {\n  ") + account_.public_key + ": " + jwt() + "\n  " +
            account_.public_key + ": " + jwt() + "\n}\n"}) {
    write_file(dir_ / "server-auth.conf", include);
    const Files stale = files();
    const Outcome outcome = run({"--jwt", "signer.nk", "--account", "account.jwt", "--revoke",
                                 "operator.nk", "-o", "jwts"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(messages(outcome.err),
              (std::vector<std::string>{
                  "error: server-auth.conf does not preload account.jwt as it stands, on one "
                  "line \"" +
                      account_.public_key +
                      ": JWT\": the account's new JWT would not reach the servers built from it",
                  "error: left jwts as it was"}));
    EXPECT_TRUE(files() == stale);
  }
}

TEST_F(Revoke, AnOldJwtIssuedWhenTheNewOnesAreCannotBeRevoked) {
  // With SOURCE_DATE_EPOCH the run cannot wait for the next second.
  setenv("SOURCE_DATE_EPOCH", "1766188800", 1);
  ASSERT_EQ(revoke({"nodes.csv"}).exit_status, 0);
  write_file(dir_ / "nodes.csv", node("a", K1));
  const Files before = files();
  const Outcome outcome = revoke({"nodes.csv"});
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{
                "error: b: its old JWT was issued 2025-12-20 00:00:00 UTC, after 2025-12-19 "
                "23:59:59 UTC, until which this run revokes: it cannot be revoked",
                "error: left jwts as it was"}));
  EXPECT_TRUE(files() == before);
}

TEST_F(Revoke, AnAccountPast768KibIsWarnedOfAndRenewAllShrinksIt) {
  nlohmann::json many = nlohmann::json::object();
  for (int n = 100; n < 10100; ++n) many[user_key(static_cast<std::uint64_t>(n))] = 5;
  write_account(many);
  const std::size_t size = account().size() - 1, mib = 1048576;
  ASSERT_GT(size, 786432u);
  const std::size_t payload = (size + 1024 + mib - 1) / mib * mib;
  const Outcome outcome = revoke({"nodes.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(
      messages(outcome.err),
      (std::vector<std::string>{
          "warning: account.jwt: the account's JWT is " + std::to_string(size) +
          " bytes, past 786432: a push of it to the servers needs max_payload: " +
          std::to_string(payload) +
          " or more: --renew-all, then --compact --revoke once every node has fetched its new "
          "JWT, shrinks it to one revocation"}));
  // --renew-all makes it small.
  write_file(dir_ / "nodes.csv", node("a", K1));
  const Outcome renewed = revoke({"--renew-all", "nodes.csv"});
  EXPECT_EQ(renewed.exit_status, 0) << renewed.err;
  EXPECT_EQ(revocations().size(), 1u);
  EXPECT_LT(account().size(), 2000u);
}

}  // namespace
