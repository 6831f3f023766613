// Runs the built node-users as a user would with --jwt: the keys' files refused before anything
// is read, the usage errors, the same bytes for the same inputs, and a JWT while the input stays
// open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "test_jwt.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;
using namespace cli;

class Jwts : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    const nlohmann::json scoped = nlohmann::json::array({{{"kind", "user_scope"},
                                                          {"key", signer_.public_key},
                                                          {"role", "nodes"},
                                                          {"template", node_scope()}}});
    write_file(dir_ / "account.jwt", account_jwt(operator_, account_, scoped) + "\n");
    write_key("signer.nk", signer_.seed + "\n");
  }

  void write_key(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    ASSERT_EQ(chmod((dir_ / name).c_str(), 0600), 0);
  }

  // An account JWT whose signing key has this scope.
  void scope_is(const nlohmann::json& scope) {
    write_file(
        dir_ / "account.jwt",
        account_jwt(
            operator_, account_,
            nlohmann::json::array(
                {{{"kind", "user_scope"}, {"key", signer_.public_key}, {"template", scope}}})));
  }

  const TestKey operator_ = test_key(operator_type, 600);
  const TestKey account_ = test_key(account_type, 601);
  const TestKey signer_ = test_key(account_type, 602);
};

const std::string refused = "error: account.jwt is no account JWT that can serve: ";

TEST_F(Jwts, KeysThatCannotServeAreRefusedBeforeAnythingIsRead) {
  const TestKey other = test_key(account_type, 603);
  write_key("user.nk", encode_seed(user_type, key_bytes(604)) + "\n");
  write_key("operator.nk", operator_.seed + "\n");
  write_key("public.nk", signer_.public_key + "\n");
  write_key("broken.nk", broken_checksum(signer_.seed) + "\n");
  write_key("other.nk", other.seed + "\n");
  write_file(dir_ / "open.nk", signer_.seed + "\n");
  ASSERT_EQ(chmod((dir_ / "open.nk").c_str(), 0640), 0);
  write_file(dir_ / "garbage.jwt", "not a jwt\n");
  write_file(dir_ / "large.jwt", std::string((1 << 20) + 1, 'a'));
  write_file(dir_ / "user.jwt", sign_jwt({{"sub", encode_public_key(user_type, key_bytes(1))},
                                          {"iss", account_.public_key},
                                          {"nats", {{"type", "user"}, {"version", 2}}}},
                                         account_));
  write_file(dir_ / "forged.jwt",
             account_jwt(other, account_, nlohmann::json::array({signer_.public_key})));
  // The forged JWT names the real operator as its issuer.
  {
    nlohmann::json claims = claims_of(read_file(dir_ / "forged.jwt"));
    claims["iss"] = operator_.public_key;
    write_file(dir_ / "forged.jwt", sign_jwt(claims, other));
  }
  write_file(
      dir_ / "expired.jwt",
      account_jwt(operator_, account_, nlohmann::json::array({signer_.public_key}), 1700000001));
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"--jwt", "missing.nk", "--account", "account.jwt"},
       "error: opening missing.nk: No such file or directory"},
      {{"--jwt", "open.nk", "--account", "account.jwt"},
       "error: open.nk may be read or written by its group or others, and holds a secret: make "
       "it its owner's alone (chmod 600 open.nk)"},
      {{"--jwt", "dir", "--account", "account.jwt"},
       "error: dir is not a regular file: a seed is kept in one"},
      {{"--jwt", "user.nk", "--account", "account.jwt"},
       "error: user.nk holds a user's seed: the JWTs are signed by an account's signing key"},
      {{"--jwt", "operator.nk", "--account", "account.jwt"},
       "error: operator.nk holds an operator's seed: the JWTs are signed by an account's signing "
       "key"},
      {{"--jwt", "public.nk", "--account", "account.jwt"},
       "error: public.nk holds a public key: the JWTs are signed with the key's seed, SA..."},
      {{"--jwt", "broken.nk", "--account", "account.jwt"},
       "error: broken.nk holds no account seed with a valid checksum"},
      {{"--jwt", "signer.nk", "--account", "missing.jwt"},
       "error: opening missing.jwt: No such file or directory"},
      {{"--jwt", "signer.nk", "--account", "garbage.jwt"},
       "error: garbage.jwt is no account JWT that can serve: not three parts joined by '.'"},
      {{"--jwt", "signer.nk", "--account", "large.jwt"},
       "error: large.jwt is no account JWT that can serve: it is longer than 1048576 bytes"},
      {{"--jwt", "signer.nk", "--account", "user.jwt"},
       "error: user.jwt is no account JWT that can serve: its type is not account"},
      {{"--jwt", "signer.nk", "--account", "forged.jwt"},
       "error: forged.jwt is no account JWT that can serve: its signature is not its issuer's"},
      {{"--jwt", "signer.nk", "--account", "expired.jwt"},
       "error: expired.jwt is no account JWT that can serve: it has expired"},
      {{"--jwt", "other.nk", "--account", "account.jwt"},
       "error: other.nk's key is not a signing key of account " + account_.public_key},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args[1] + " " + refusal.args[3]);
    // No file to read is named: a run that read standard input would wait for ever.
    const Outcome outcome = run(refusal.args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{refusal.error});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err.find(signer_.seed), std::string::npos) << "the seed was written";
  }
}

// A scope that would grant a node more or less than its three patterns is refused, naming it.
TEST_F(Jwts, AScopeMustGrantExactlyTheNodesSubjects) {
  struct Scope {
    const char* what;
    nlohmann::json scope;
    std::string fault;
  };
  nlohmann::json wider = node_scope(), narrower = node_scope(), denies = node_scope(),
                 zero = node_scope(), responses = node_scope(), bearer = node_scope(),
                 sources = node_scope(), unknown = node_scope(), no_limits = node_scope();
  wider["pub"]["allow"].push_back(">");
  narrower["sub"]["allow"] = {"central.>", "{{name()}}.>"};
  denies["sub"]["deny"] = {"central.secret"};
  zero["subs"] = 0;
  responses["resp"] = {{"max", 0}, {"ttl", 0}};
  bearer["bearer_token"] = true;
  sources["src"] = {"10.0.0.0/8"};
  unknown["tags"] = {"x"};
  no_limits.erase("payload");
  const Scope scopes[] = {
      {"wider", wider, "allows publish on >"},
      {"narrower", narrower, "lacks subscribe on errorCentral.>"},
      {"denies", denies, "denies a node some subjects to subscribe"},
      {"zero", zero, "limits subs (-1 is none; 0 would close every node's connection)"},
      {"responses", responses, "allows responses, which the nodes' entries do not"},
      {"bearer", bearer, "makes the JWTs bearer tokens: a node could log in without its seed"},
      {"sources", sources, "limits a node's src"},
      {"unknown", unknown, "has tags, which node-users does not know"},
      {"no limits", no_limits, "lacks payload of -1: 0 would close every node's connection"},
  };
  for (const Scope& scope : scopes) {
    SCOPED_TRACE(scope.what);
    scope_is(scope.scope);
    const Outcome outcome = run({"--jwt", "signer.nk", "--account", "account.jwt"});
    EXPECT_EQ(messages(outcome.err),
              std::vector<std::string>{refused + "the scope of signer.nk's key " + scope.fault +
                                       ": each node must get exactly its own subjects"});
    EXPECT_EQ(outcome.exit_status, 1);
  }
}

TEST_F(Jwts, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--jwt", "signer.nk", "a.csv"},
       "--jwt and --account go together: the signing key and its account"},
      {{"--account", "account.jwt", "a.csv"},
       "--jwt and --account go together: the signing key and its account"},
      {{"--jwt", "signer.nk", "--account", "account.jwt", "--template", "t.conf", "a.csv"},
       "--template does not go with --jwt: the JWTs are lines of their own"},
      {{"--expires", "1h", "a.csv"}, "--expires goes with --jwt"},
      {{"--jwt", "signer.nk", "--account", "account.jwt", "--expires", "1y", "a.csv"},
       "--expires needs a time: seconds, or a number with s, m, h or d"},
      {{"--jwt", "signer.nk", "--account", "account.jwt", "--expires", "0", "a.csv"},
       "--expires needs a time: seconds, or a number with s, m, h or d"},
      {{"--jwt", "a.nk", "--jwt", "b.nk", "--account", "account.jwt"},
       "more than one --jwt seed file"},
      {{"--jwt"}, "--jwt needs a file"},
      {{"-j", "4", "a.csv"}, "-j goes with --jwt"},
      {{"--jwt", "signer.nk", "--account", "account.jwt", "-j", "0", "a.csv"},
       "-j needs a number of threads from 1 to 1024"},
      {{"--jwt", "signer.nk", "--account", "account.jwt", "--jobs=x", "a.csv"},
       "-j needs a number of threads from 1 to 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Outcome outcome = run(c.args);
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: " + c.error});
    EXPECT_EQ(outcome.exit_status, 2);
  }
}

// A line for each node: its name, a tab, its JWT. The same inputs at the same
// SOURCE_DATE_EPOCH give the same bytes; a name that is not UTF-8 gets no JWT.
TEST_F(Jwts, TheSameInputsGiveTheSameBytes) {
  write_file(dir_ / "names.csv", node("edge1", K1) + node("caf\xc3\xa9", K2) + node("x\xff", K3));
  setenv("SOURCE_DATE_EPOCH", "1766188800", 1);
  const Outcome first = run({"--jwt", "signer.nk", "--account", "account.jwt", "names.csv"});
  const Outcome again = run({"--jwt", "signer.nk", "--account", "account.jwt", "names.csv"});
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(first.out, again.out);
  EXPECT_EQ(messages(first.err),
            std::vector<std::string>{file_error(
                "names.csv", 3, "name is not UTF-8, as a JWT's claims must be: it gets no JWT")});
  EXPECT_EQ(first.exit_status, 1);
  const std::size_t tab = first.out.find('\t'), lf = first.out.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_EQ(first.out.substr(0, tab), "edge1");
  const nlohmann::json claims = claims_of(first.out.substr(tab + 1, lf - tab - 1));
  EXPECT_EQ(claims["iat"], 1766188800);
  EXPECT_EQ(claims["sub"], K1);
  EXPECT_FALSE(claims.contains("exp"));
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 52u);
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 2);
  // An old SOURCE_DATE_EPOCH with --expires: the JWTs would be dead when issued.
  setenv("SOURCE_DATE_EPOCH", "1766188800", 1);
  const Outcome dead =
      run({"--jwt", "signer.nk", "--account", "account.jwt", "--expires", "1d", "a.csv"});
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(messages(dead.err),
            std::vector<std::string>{"error: the JWTs would have expired when issued: "
                                     "SOURCE_DATE_EPOCH lies more than --expires ago"});
  EXPECT_EQ(dead.exit_status, 1);
}

// Threads sign in parallel, and the lines come in input order all the same.
TEST_F(Jwts, AnyNumberOfThreadsGivesTheSameBytes) {
  write_file(dir_ / "many.csv", many_lines(3000));
  setenv("SOURCE_DATE_EPOCH", "1766188800", 1);
  std::string first;
  for (const char* jobs : {"1", "2", "8", "64"}) {
    SCOPED_TRACE(jobs);
    const Outcome outcome =
        run({"--jwt", "signer.nk", "--account", "account.jwt", "-j", jobs, "many.csv"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 3000);
    if (first.empty()) first = outcome.out;
    EXPECT_TRUE(outcome.out == first) << "other bytes with " << jobs << " threads";
  }
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_TRUE(first.starts_with("node0\t"));
}

TEST_F(Jwts, AJWTComesWhileTheInputStaysOpen) {
  ChildOptions options;
  options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-j", "4"};
  options.directory = dir_.path();
  Child child(program, options);
  ASSERT_TRUE(child.write_in(node("edge1", K1)));
  // The line comes before the input ends; it is written whole, so the rest of it is there too.
  EXPECT_EQ(child.read_out(6, 10s), "edge1\t");
  const Outcome rest = child.finish();
  EXPECT_EQ(std::count(rest.out.begin(), rest.out.end(), '\n'), 1);
  EXPECT_TRUE(rest.out.ends_with("\n"));
  EXPECT_EQ(rest.exit_status, 0) << rest.err;
}

// The line of `name` in a list of JWT lines, its LF dropped; empty if there is none.
std::string line_of_node(const std::string& text, const std::string& name) {
  const std::size_t at = text.starts_with(name + "\t") ? 0 : text.find("\n" + name + "\t");
  if (at == std::string::npos) return {};
  const std::size_t start = at == 0 ? 0 : at + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string warning_at_file(const std::string& file, int line, const std::string& reason) {
  return "warning: " + file + ": line " + std::to_string(line) + ": " + reason;
}

// SOURCE_DATE_EPOCH `seconds` before now.
void issue_ago(std::int64_t seconds) {
  setenv("SOURCE_DATE_EPOCH", std::to_string(std::time(nullptr) - seconds).c_str(), 1);
}

// Over an earlier list, a node whose JWT this run would sign again but for its times keeps its
// line: an unchanged node list leaves the file as it was, and no node need fetch a new JWT.
TEST_F(Jwts, AnOldJWTThatIsStillGoodIsKept) {
  write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge2", K2) + node("edge2", K3));
  const std::vector<std::string> args = {"--jwt", "signer.nk", "--account", "account.jwt",
                                         "-o",    "jwts.txt",  "nodes.csv"};
  issue_ago(1000);
  const Outcome first = run(args);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string old = read_file(dir_ / "jwts.txt");
  const FileIs was = file_is(dir_ / "jwts.txt");
  const Outcome again = run(args);
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(messages(again.err),
            std::vector<std::string>{warning_at_file("nodes.csv", 3,
                                                     "name already given on line 2: both nodes "
                                                     "get the same subjects")});
  EXPECT_EQ(read_file(dir_ / "jwts.txt"), old);
  EXPECT_EQ(file_is(dir_ / "jwts.txt").inode, was.inode) << "replaced by a copy";

  write_key("account.nk", account_.seed + "\n");
  struct Case {
    const char* what;
    std::int64_t old_age;  // how long ago the old JWTs were issued
    std::vector<std::string> old_args, new_args;
    bool kept;
    const char* new_seed = "signer.nk";
  };
  const std::vector<std::string> day = {"--expires", "1d"};
  const Case cases[] = {
      {"an expiry now, none before", 100, {}, day, false},
      {"no expiry now, one before", 100, day, {}, false},
      {"more than half its time left", 11 * 3600, day, day, true},
      {"less than half its time left", 13 * 3600, day, day, false},
      {"another expiry, half its own time left", 3 * 86400, {"--expires", "7d"}, day, true},
      {"another signing key", 100, {}, {}, false, "account.nk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "jwts.txt");
    std::vector<std::string> old_args = args, new_args = args;
    old_args.insert(old_args.begin(), c.old_args.begin(), c.old_args.end());
    new_args.insert(new_args.begin(), c.new_args.begin(), c.new_args.end());
    new_args[new_args.size() - 6] = c.new_seed;
    issue_ago(c.old_age);
    ASSERT_EQ(run(old_args).exit_status, 0);
    unsetenv("SOURCE_DATE_EPOCH");
    const std::string old_line = line_of_node(read_file(dir_ / "jwts.txt"), "edge1");
    ASSERT_EQ(run(new_args).exit_status, 0);
    const std::string new_line = line_of_node(read_file(dir_ / "jwts.txt"), "edge1");
    EXPECT_EQ(new_line == old_line, c.kept);
  }

  // Claims signed by the signing key, but not as this run would sign them, are signed again.
  std::filesystem::remove(dir_ / "jwts.txt");
  ASSERT_EQ(run(args).exit_status, 0);
  const std::string signed_line = line_of_node(read_file(dir_ / "jwts.txt"), "edge1");
  std::string claims = claims_text_of(signed_line.substr(6));
  claims.replace(claims.find("\"nats\":{") + 8, 0, R"("pub":{"allow":[">"]},)");
  write_file(dir_ / "jwts.txt", "edge1\t" + sign_jwt(claims, signer_) + "\n");
  ASSERT_EQ(run(args).exit_status, 0);
  const nlohmann::json now_claims =
      claims_of(line_of_node(read_file(dir_ / "jwts.txt"), "edge1").substr(6));
  EXPECT_FALSE(now_claims["nats"].contains("pub"));
}

// A run that keeps every old line leaves FILE as it was only where those lines, in order, were
// all of it: anything else the old file holds is gone from the new one.
TEST_F(Jwts, AnOldFileOfTheKeptLinesAloneIsLeftAsItWas) {
  write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge2", K2) + node("edge3", K3));
  const std::vector<std::string> args = {"--jwt", "signer.nk", "--account", "account.jwt",
                                         "-o",    "jwts.txt",  "nodes.csv"};
  // The same time of issue in every run: a line signed again is the line written first.
  issue_ago(100);
  ASSERT_EQ(run(args).exit_status, 0);
  const std::string written = read_file(dir_ / "jwts.txt");
  const std::string first = written.substr(0, written.find('\n') + 1);
  const std::string rest = written.substr(first.size());
  struct Case {
    const char* what;
    std::string old;
  };
  const Case cases[] = {
      {"as written", written},
      {"a comment after the lines", written + "# a note\n"},
      {"a last line without its LF", written + "edge9\tcut"},
      {"a line too long for a JWT's", written + "edge9\t" + std::string(3000, 'x') + "\n"},
      {"the lines in another order", rest + first},
      {"a line twice", first + written},
      {"a line less", rest},
  };
  // On one thread, and on several, whose lines are counted as they are taken back.
  for (const char* jobs : {"1", "4"}) {
    std::vector<std::string> with_jobs = args;
    with_jobs.insert(with_jobs.begin(), {"-j", jobs});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", -j " + jobs);
      write_file(dir_ / "jwts.txt", c.old);
      const FileIs was = file_is(dir_ / "jwts.txt");
      ASSERT_EQ(run(with_jobs).exit_status, 0);
      EXPECT_EQ(read_file(dir_ / "jwts.txt"), written);
      EXPECT_EQ(file_is(dir_ / "jwts.txt").inode == was.inode, c.old == written);
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// A JWT cannot be taken back by a reload: the change lines say until when an old one serves.
TEST_F(Jwts, TheChangeLinesSayWhatAnOldJWTStillGrants) {
  write_file(dir_ / "old.csv", node("edge1", K1) + node("edge2", K2) + node("edge3", K3) +
                                   node("edge4", user_key(4)));
  setenv("SOURCE_DATE_EPOCH", "2000000000", 1);
  ASSERT_EQ(run({"--jwt", "signer.nk", "--account", "account.jwt", "--expires", "1d", "-o",
                 "jwts.txt", "old.csv"})
                .exit_status,
            0);
  unsetenv("SOURCE_DATE_EPOCH");
  // Lines of other runs, laid out as node-users lays them out: one that has expired, one that
  // never expires; and one in another layout, which is no node.
  auto claims = [&](const std::string& name, const std::string& key, const std::string& times) {
    return R"({"jti":")" + std::string(52, 'A') + R"(",)" + times + R"(,"iss":")" +
           signer_.public_key + R"(","name":")" + name + R"(","sub":")" + key +
           R"(","nats":{"issuer_account":")" + account_.public_key +
           R"(","type":"user","version":2}})";
  };
  const nlohmann::json other_layout = {{"sub", user_key(10)}, {"name", "edge10"}};
  write_file(
      dir_ / "jwts.txt",
      read_file(dir_ / "jwts.txt") + "edge9\t" +
          sign_jwt(claims("edge9", user_key(9), R"("iat":1699990000,"exp":1700000000)"), signer_) +
          "\nedge8\t" + sign_jwt(claims("edge8", user_key(8), R"("iat":1699990000)"), signer_) +
          "\nedge10\t" + sign_jwt(other_layout, signer_) + "\n");
  write_file(dir_ / "new.csv", node("edge1x", K1) + node("edge2", user_key(5)) + node("edge3", K3) +
                                   node("edge3", user_key(7)) + node("edge6", user_key(6)));
  const std::string jwts = "jwts.txt: ";
  const std::string until =
      "stays valid until 2033-05-19 03:33:20 UTC unless the account revokes it";
  for (const char* dry_run : {"-n", ""}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"--jwt", "signer.nk", "--account", "account.jwt",
                                     "-o",    "jwts.txt",  "new.csv"};
    if (*dry_run != '\0') args.insert(args.begin(), dry_run);
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(
        messages(outcome.err),
        (std::vector<std::string>{
            warning_at_file("new.csv", 4,
                            "name already given on line 3: both nodes get the same subjects"),
            jwts + "edge6: added: it logs in once it has its JWT",
            jwts + "edge4: removed: its old JWT " + until,
            jwts + "edge9: removed: its old JWT expired at 2023-11-14 22:13:20 UTC",
            jwts + "edge8: removed: its old JWT never expires: it stays valid unless the account "
                   "revokes it",
            jwts + "edge2: a new key: the old key's JWT " + until,
            jwts + "edge3: a second key beside its old one, a rotation: it logs in with either "
                   "key's JWT",
            jwts + "edge1 renamed edge1x, same key: its old JWT, for the subjects of edge1, " +
                until,
            jwts + "the text outside the JWTs changed",
            jwts + "5 JWTs: 1 added, 3 removed, 1 with a new key, 1 with a second key, 1 renamed",
        }));
  }
  const Outcome fresh =
      run({"-n", "--jwt", "signer.nk", "--account", "account.jwt", "-o", "fresh.txt", "new.csv"});
  EXPECT_EQ(messages(fresh.err).back(), "fresh.txt: new, 5 JWTs");
}

}  // namespace
