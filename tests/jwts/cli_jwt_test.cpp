// Runs the built node-users as a user would with --jwt: the keys' files refused before anything
// is read, the usage errors, the same bytes for the same inputs, and a JWT while the input stays
// open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jwts/old_jwts.h"
#include "support/cli.h"
#include "support/test_jwt.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;
using namespace cli;

class Jwts : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    write_file(dir_ / "account.jwt",
               account_jwt(operator_, account_, scoped_signing_keys(signer_)) + "\n");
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

  // The account's JWT with these revocations: user key, or "*", to a time.
  void revocations_are(const nlohmann::json& revocations) {
    nlohmann::json claims = claims_of(read_file(dir_ / "account.jwt"));
    claims["nats"]["revocations"] = revocations;
    write_file(dir_ / "account.jwt", sign_jwt(claims, operator_) + "\n");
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
  // Past the largest that a server can load, 64 MiB: a file with a hole, read to its end.
  {
    write_file(dir_ / "large.jwt", "a");
    ASSERT_EQ(truncate((dir_ / "large.jwt").c_str(), (off_t{64} << 20) + 1), 0);
  }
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
       "error: large.jwt is no account JWT that can serve: it is longer than 67108864 bytes, "
       "more than a server can load"},
      {{"--jwt", "signer.nk", "--account", "user.jwt"},
       "error: user.jwt is no account JWT that can serve: its type is not account"},
      {{"--jwt", "signer.nk", "--account", "forged.jwt"},
       "error: forged.jwt is no account JWT that can serve: its signature is not its issuer's"},
      {{"--jwt", "signer.nk", "--account", "expired.jwt"},
       "error: expired.jwt is no account JWT that can serve: it has expired"},
      {{"--jwt", "other.nk", "--account", "account.jwt"},
       "error: other.nk's key is not a signing key of account " + account_.public_key},
  };
  // A FIFO in a key's place would hold the run for ever, and the lock with it.
  ASSERT_EQ(mkfifo((dir_ / "fifo.nk").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.jwt").c_str(), 0600), 0);
  std::vector<Refusal> all(std::begin(refusals), std::end(refusals));
  all.push_back({{"--jwt", "fifo.nk", "--account", "account.jwt"},
                 "error: fifo.nk is not a regular file: a seed is kept in one"});
  all.push_back({{"--jwt", "signer.nk", "--account", "fifo.jwt"},
                 "error: fifo.jwt is not a regular file: an account's JWT is kept in one"});
  // Each bit of the group's and the others' that the seed's mode may have.
  for (const mode_t bit : {040, 020, 010, 004, 002, 001}) {
    const std::string name = "mode" + std::to_string(bit) + ".nk";
    write_key(name, signer_.seed + "\n");
    ASSERT_EQ(chmod((dir_ / name).c_str(), 0600 | bit), 0);
    all.push_back({{"--jwt", name, "--account", "account.jwt"},
                   "error: " + name +
                       " may be read or written by its group or others, and holds a secret: "
                       "make it its owner's alone (chmod 600 " +
                       name + ")"});
  }
  for (const Refusal& refusal : all) {
    SCOPED_TRACE(refusal.args[1] + " " + refusal.args[3]);
    // No file to read is named: a run that read standard input would wait for ever.
    const Outcome outcome = run(refusal.args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{refusal.error});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err.find(signer_.seed), std::string::npos) << "the seed was written";
  }
  // A link to a key's file serves as the file does.
  ASSERT_EQ(symlink("signer.nk", (dir_ / "link.nk").c_str()), 0);
  ASSERT_EQ(symlink("account.jwt", (dir_ / "link.jwt").c_str()), 0);
  const Outcome linked = run({"--jwt", "link.nk", "--account", "link.jwt", "a.csv"});
  EXPECT_EQ(linked.exit_status, 0) << linked.err;
  EXPECT_TRUE(linked.out.starts_with("edge1\t"));
}

// A scope that would grant a node more or less than its three patterns is refused, naming it;
// one whose other fields limit nothing, as NATS's JavaScript library writes them, serves.
TEST_F(Jwts, AScopeMustGrantExactlyTheNodesSubjects) {
  struct Scope {
    const char* what;
    nlohmann::json scope;
    std::string fault;  // none: the scope serves
  };
  // The nodes' scope with `value` at `pointer`, or without what is there if none is given.
  auto with = [](const char* pointer, const std::optional<nlohmann::json>& value) {
    nlohmann::json scope = node_scope();
    if (value) {
      scope[nlohmann::json::json_pointer(pointer)] = *value;
    } else {
      scope.erase(nlohmann::json::json_pointer(pointer).back());
    }
    return scope;
  };
  const nlohmann::json none = nlohmann::json::array(), null;
  nlohmann::json javascript_resp = javascript_scope();
  javascript_resp["resp"] = {{"max", 0}, {"ttl", 0}};
  const Scope scopes[] = {
      {"as NATS's JavaScript library writes it", javascript_scope(), ""},
      {"src empty", with("/src", none), ""},
      {"src null", with("/src", null), ""},
      {"times empty", with("/times", none), ""},
      {"times null", with("/times", null), ""},
      {"connection types empty", with("/allowed_connection_types", none), ""},
      {"connection types null", with("/allowed_connection_types", null), ""},
      {"locale empty", with("/locale", ""), ""},
      {"locale null", with("/locale", null), ""},
      {"times_location empty", with("/times_location", ""), ""},
      {"times_location null", with("/times_location", null), ""},
      {"not a bearer token", with("/bearer_token", false), ""},
      {"bearer_token null", with("/bearer_token", null), ""},
      {"resp null", with("/resp", null), ""},
      {"pub denies none", with("/pub/deny", none), ""},
      {"sub denies null", with("/sub/deny", null), ""},
      {"wider", with("/pub/allow/-", ">"), "allows publish on >"},
      {"narrower", with("/sub/allow", {{"central.>", "{{name()}}.>"}}),
       "lacks subscribe on errorCentral.>"},
      {"a deny on pub", with("/pub/deny", {{"central.secret"}}),
       "denies a node some subjects to publish"},
      {"a deny on sub", with("/sub/deny", {{"central.secret"}}),
       "denies a node some subjects to subscribe"},
      {"no pub", with("/pub", std::nullopt), "lacks pub"},
      {"no sub", with("/sub", std::nullopt), "lacks sub"},
      {"zero", with("/subs", 0), "limits subs (-1 is none; 0 would close every node's connection)"},
      {"-1.0", with("/subs", -1.0), "gives subs as -1.0, not as the integer -1"},
      {"no limits", with("/payload", std::nullopt),
       "lacks payload of -1: 0 would close every node's connection"},
      {"responses", with("/resp", {{{"max", 1}, {"ttl", 0}}}),
       "allows responses, which the nodes' entries do not"},
      {"the JavaScript library's own resp", javascript_resp,
       "allows responses, which the nodes' entries do not"},
      {"bearer", with("/bearer_token", true),
       "makes the JWTs bearer tokens: a node could log in without its seed"},
      {"sources", with("/src", {{"10.0.0.0/8"}}), "limits a node's src"},
      {"times", with("/times", nlohmann::json::parse(R"([{"start":"08:00:00","end":"17:00:00"}])")),
       "limits a node's times"},
      {"connection types", with("/allowed_connection_types", {{"STANDARD"}}),
       "limits a node's allowed_connection_types"},
      {"locale", with("/locale", "Europe/Berlin"), "limits a node's locale"},
      {"times_location", with("/times_location", "Europe/Berlin"),
       "limits a node's times_location"},
      {"unknown", with("/tags", {{"x"}}), "has tags, which node-users does not know"},
  };
  for (const Scope& scope : scopes) {
    SCOPED_TRACE(scope.what);
    scope_is(scope.scope);
    const Outcome outcome = run({"--jwt", "signer.nk", "--account", "account.jwt", "a.csv"});
    if (scope.fault.empty()) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      // Two nodes, their JWTs without permissions of their own: the scope grants them.
      if (!outcome.out.starts_with("edge1\t")) {
        ADD_FAILURE() << "no JWT for edge1: " << outcome.out;
        continue;
      }
      EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 2);
      const std::string jwt = outcome.out.substr(6, outcome.out.find('\n') - 6);
      EXPECT_FALSE(claims_of(jwt)["nats"].contains("pub"));
      continue;
    }
    EXPECT_EQ(messages(outcome.err),
              std::vector<std::string>{refused + "the scope of signer.nk's key " + scope.fault +
                                       ": each node must get exactly its own subjects"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
  }
}

// The account's claims as the server's decoder reads them: keys matched without regard to case
// where NATS reads a struct, and merged, so that a key given twice, in any spelling, could
// widen what node-users checked; an integer NATS cannot read; a signing key listed twice, of
// which NATS keeps the last; a revocation of something that is no user.
TEST_F(Jwts, TheAccountIsReadAsNATSReadsIt) {
  const std::string claims = claims_text_of(read_file(dir_ / "account.jwt"));
  const std::string& signer = signer_.public_key;
  const std::string sk = "its nats.signing_keys[0]";
  const std::string listed_twice =
      "it lists \"" + signer + "\" twice as a signing key, and NATS keeps only the last";
  const std::string too_large =
      " is 18446744073709551615, past the largest integer NATS reads "
      "(9223372036854775807)";
  struct Edit {
    const char* what;
    std::string from, to;  // the first `from` in the claims' text becomes `to`
    std::string fault;     // none: the account serves, scoped
  };
  const Edit edits[] = {
      {"claims", R"("name":)", R"("NAME":"x","name":)",
       R"(its claims hold "NAME" and "name", which NATS reads as one key)"},
      {"nats", R"("nats":{)", R"("NATS":{"type":"account"},"nats":{)",
       R"(its claims hold "NATS" and "nats", which NATS reads as one key)"},
      {"nats twice", R"("nats":{)", R"("nats":{"type":"account","version":2},"nats":{)",
       R"(its claims hold "nats" twice)"},
      {"in nats", R"("signing_keys":)", R"("Signing_Keys":[],"signing_keys":)",
       R"(its nats holds "Signing_Keys" and "signing_keys", which NATS reads as one key)"},
      {"a signing key", R"("template":)", R"("Template":{"bearer_token":true},"template":)",
       sk + R"( holds "Template" and "template", which NATS reads as one key)"},
      {"a template twice", R"("template":)", R"("template":{"bearer_token":true},"template":)",
       sk + R"( holds "template" twice)"},
      {"in the template", R"("pub":)", R"("PUB":{"allow":[">"]},"pub":)",
       sk + R"(.template holds "PUB" and "pub", which NATS reads as one key)"},
      {"in pub", R"("pub":{)", R"("pub":{"Allow":[">"],)",
       sk + R"(.template.pub holds "Allow" and "allow", which NATS reads as one key)"},
      {"the Kelvin sign", R"("kind":)", "\"\xe2\x84\xaaind\":\"user_scope\",\"kind\":",
       sk + R"( holds "\u212aind" and "kind", which NATS reads as one key)"},
      {"the long s", R"("subs":-1})", "\"subs\":-1,\"\xc5\xbfubs\":5}",
       sk + R"(.template holds "subs" and "\u017fubs", which NATS reads as one key)"},
      {"a kind spelt otherwise, which NATS's library does not look up", R"("kind":)", R"("Kind":)",
       "the signing key of signer.nk is of a kind node-users does not know"},
      {"in an object node-users does not read", R"("wildcards":true)",
       R"("wildcards":true,"wildcards":false)", R"(its nats.limits holds "wildcards" twice)"},
      {"a map's keys, which NATS does not fold", R"("nats":{)",
       R"("nats":{"mappings":{"a.>":[{"subject":"b.>","weight":100}],"A.>":[]},)", ""},
      {"a spelling NATS reads as the key", R"("signing_keys":[{"key":)",
       R"("signing_keys":[")" + signer + R"(",{"KEY":)", listed_twice},
      {"a scope, then the key plain", R"(}}],)", R"(}},")" + signer + R"("],)", listed_twice},
      {"two scopes", R"("signing_keys":[)",
       R"("signing_keys":[{"key":")" + signer + R"(","kind":"user_scope","template":{}},)",
       listed_twice},
      {"subs", R"("subs":-1})", R"("subs":18446744073709551615})",
       sk + ".template.subs" + too_large},
      {"exp", R"("iat":)", R"("exp":18446744073709551615,"iat":)", "its exp" + too_large},
      {"a revocation's time", R"("nats":{)",
       R"("nats":{"revocations":{")" + K1 + R"(":18446744073709551615},)",
       "its nats.revocations." + K1 + too_large},
      {"a revocation of no user", R"("nats":{)",
       R"("nats":{"revocations":{")" + K1 + R"(":1700000000,"nobody":1700000000},)",
       R"(a revocation is for "nobody", which is neither a user's public key nor *)"},
      {"a revocation of an account", R"("nats":{)",
       R"("nats":{"revocations":{")" + signer + R"(":1700000000},)",
       R"(a revocation is for ")" + signer + R"(", which is neither a user's public key nor *)"},
      {"revocations of a user and of all", R"("nats":{)",
       R"("nats":{"revocations":{")" + K1 + R"(":1700000000,"*":1700000000},)", ""},
      {"a version of 2.0", R"("version":2)", R"("version":2.0)", "its version is not 2"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    std::string text = claims;
    const std::size_t at = text.find(edit.from);
    ASSERT_NE(at, std::string::npos) << edit.from;
    text.replace(at, edit.from.size(), edit.to);
    write_file(dir_ / "account.jwt", sign_jwt(text, operator_));
    const Outcome outcome = run({"--jwt", "signer.nk", "--account", "account.jwt", "a.csv"});
    if (edit.fault.empty()) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      continue;
    }
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{refused + edit.fault});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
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
       "--account goes with --jwt, or with --push alone: the signing key's account, or the "
       "account to push as it stands"},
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
  const std::string claims_text = claims_text_of(first.out.substr(tab + 1, lf - tab - 1));
  EXPECT_EQ(claims["jti"], jti_for(claims_text));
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
  EXPECT_TRUE(first.starts_with("node0\t"));

  // Over that output as FILE, larger than the window its lines are read through, with a node in
  // a hundred renamed, at the start, the end and between: a kept line is the line this run
  // signs, at the same time of issue, and the jobs write lines that stand in the window, so
  // every line must be the one a run without FILE writes, on any number of threads.
  std::string changed;
  for (int i = 0; i < 3000; ++i) {
    changed += "10.0." + std::to_string(i % 256) + ".1,node" + std::to_string(i) +
               (i % 100 == 0 || i == 2999 ? "x" : "") +
               ",nkey-user=" + user_key(static_cast<std::uint64_t>(i)) + "\n";
  }
  write_file(dir_ / "changed.csv", changed);
  const Outcome fresh =
      run({"--jwt", "signer.nk", "--account", "account.jwt", "-j", "1", "changed.csv"});
  ASSERT_EQ(fresh.exit_status, 0) << fresh.err;
  ASSERT_GT(first.size(), 4 * OldJwts::min_window);
  for (const char* jobs : {"1", "2", "8", "64"}) {
    SCOPED_TRACE(std::string("over FILE, -j ") + jobs);
    write_file(dir_ / "jwts.txt", first);
    const Outcome outcome = run({"--jwt", "signer.nk", "--account", "account.jwt", "-j", jobs, "-o",
                                 "jwts.txt", "--no-revoke", "changed.csv"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(messages(outcome.err).back(),
              "jwts.txt: 3000 JWTs: 0 added, 0 removed, 0 with a new key, 0 with a second key, 31 "
              "renamed");
    EXPECT_TRUE(read_file(dir_ / "jwts.txt") == fresh.out) << "other bytes than signed anew";
  }
  unsetenv("SOURCE_DATE_EPOCH");
}

// A write of FILE's new file that fails fails the run, whether the reading thread writes it or,
// with threads that sign, a thread of its own does, a block behind: FILE stays as it was.
TEST_F(Jwts, AFailedWriteOfTheNewFileIsTold) {
  write_file(dir_ / "many.csv", many_lines(3000));  // JWTs of about 1.8 MB
  write_file(dir_ / "jwts.txt", "");
  const std::vector<std::string> was = names_in(dir_.path());
  for (const char* jobs : {"1", "2", "8"}) {
    SCOPED_TRACE(jobs);
    ChildOptions options;
    options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-j",
                    jobs,    "-o",        "jwts.txt",  "many.csv"};
    options.directory = dir_.path();
    options.limits = {{RLIMIT_FSIZE, 600 << 10}};
    const Outcome too_large = run_program(program, "", options);
    EXPECT_EQ(messages(too_large.err),
              (std::vector<std::string>{"error: writing jwts.txt: File too large",
                                        "error: left jwts.txt as it was"}));
    EXPECT_EQ(too_large.exit_status, 1);
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), "");
    EXPECT_EQ(names_in(dir_.path()), was) << "a new file left";
  }
}

// Threads the system will not make are no failure: the run signs with those it made, and says
// so. (A limit on the address space leaves room for a few threads' stacks; the sanitizers' own
// mappings leave none.)
TEST_F(Jwts, ThreadsThatCannotBeMadeAreDoneWithout) {
  if (NODE_USERS_SANITIZED) GTEST_SKIP() << "AddressSanitizer maps more than the limit leaves";
  write_file(dir_ / "many.csv", many_lines(300));
  setenv("SOURCE_DATE_EPOCH", "1766188800", 1);
  const Outcome one =
      run({"--jwt", "signer.nk", "--account", "account.jwt", "-j", "1", "many.csv"});
  ChildOptions options;
  options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-j", "1024", "many.csv"};
  options.directory = dir_.path();
  options.limits = {{RLIMIT_AS, 64 << 20}};
  const Outcome limited = run_program(program, "", options);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(one.exit_status, 0) << one.err;
  EXPECT_EQ(limited.exit_status, 0) << limited.err;
  EXPECT_TRUE(limited.out == one.out) << "other bytes than one thread's";
  const std::vector<std::string> said = messages(limited.err);
  ASSERT_EQ(said.size(), 1u) << limited.err;
  EXPECT_TRUE(said[0].starts_with("warning: could make only ")) << said[0];
  EXPECT_TRUE(
      said[0].ends_with(" of the 1024 threads that sign (Resource temporarily "
                        "unavailable): the run goes on with them"))
      << said[0];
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

// A time as the messages tell it, by the C library's calendar.
std::string utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm));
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
      {"a longer life than --expires now asks", 100, {"--expires", "7d"}, day, false},
      {"a shorter life than --expires now asks, half its time left",
       100,
       day,
       {"--expires", "7d"},
       true},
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
  // A node added after them: the kept lines come first, as the old file holds them, and the
  // check of --validate holds for every byte of the new file, those copied in too.
  write_file(dir_ / "more.csv", read_file(dir_ / "nodes.csv") + node("edge4", user_key(4)));
  const Outcome fresh =
      run({"--jwt", "signer.nk", "--account", "account.jwt", "-o", "fresh.txt", "more.csv"});
  ASSERT_EQ(fresh.exit_status, 0) << fresh.err;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("a node added, -j ") + jobs);
    write_file(dir_ / "jwts.txt", written);
    const Outcome more = run({"-j", jobs, "--jwt", "signer.nk", "--account", "account.jwt",
                              "--validate", "test -s %s", "-o", "jwts.txt", "more.csv"});
    EXPECT_EQ(more.exit_status, 0) << more.err;
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), read_file(dir_ / "fresh.txt"));
  }
  // FILE changed in place while the run reads its input is no longer the file it read: the run
  // compares, and puts its own output in place.
  write_file(dir_ / "jwts.txt", written);
  ChildOptions options;
  options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-o", "jwts.txt"};
  options.directory = dir_.path();
  Child child(program, options);
  ASSERT_TRUE(child.write_in(node("edge1", K1) + node("edge2", K2)));
  std::this_thread::sleep_for(200ms);
  std::string edited = written;
  edited[edited.find('\t') + 1] = 'X';
  {
    const int fd = open((dir_ / "jwts.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    close(fd);
  }
  ASSERT_TRUE(child.write_in(node("edge3", K3)));
  child.close_in();
  const Outcome edited_run = child.finish();
  EXPECT_EQ(edited_run.exit_status, 0) << edited_run.err;
  EXPECT_EQ(read_file(dir_ / "jwts.txt"), written);
  unsetenv("SOURCE_DATE_EPOCH");
}

// A JWT cannot be taken back by a reload: the change lines say until when an old one serves.
TEST_F(Jwts, TheChangeLinesSayWhatAnOldJWTStillGrants) {
  write_file(dir_ / "old.csv", node("edge1", K1) + node("edge2", K2) + node("edge3", K3) +
                                   node("edge4", user_key(4)));
  ASSERT_EQ(run({"--jwt", "signer.nk", "--account", "account.jwt", "--expires", "3650d", "-o",
                 "jwts.txt", "old.csv"})
                .exit_status,
            0);
  const std::int64_t expiry =
      claims_of(line_of_node(read_file(dir_ / "jwts.txt"), "edge4").substr(6))["exp"];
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
  const std::string until = "stays valid until " + utc(expiry) + " unless the account revokes it";
  for (const char* dry_run : {"-n", ""}) {
    SCOPED_TRACE(dry_run);
    std::vector<std::string> args = {"--jwt", "signer.nk", "--account",   "account.jwt",
                                     "-o",    "jwts.txt",  "--no-revoke", "new.csv"};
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
            // edge3 keeps its key, but its JWT loses its expiry: it must fetch the new one.
            jwts + "5 JWTs: 1 added, 3 removed, 1 with a new key, 1 with a second key, 1 renamed, "
                   "1 signed anew: those nodes must fetch them",
        }));
  }
  const Outcome fresh =
      run({"-n", "--jwt", "signer.nk", "--account", "account.jwt", "-o", "fresh.txt", "new.csv"});
  EXPECT_EQ(messages(fresh.err).back(), "fresh.txt: new, 5 JWTs");
}

// The lines that a rerun keeps are told as their nodes', unread, and the others read: whatever
// changed, wherever it stands, the change lines and totals are those of every line read. And a
// FILE changed since the run read it is read whole.
TEST_F(Jwts, TheChangesOfARerunAreToldWhereverTheyStand) {
  std::vector<std::string> names = {"edge1", "edge2", "edge3", "edge4", "edge5", "edge6"};
  auto list = [](const std::vector<std::pair<std::string, int>>& nodes) {
    std::string text;
    for (const auto& [name, key] : nodes) text += node(name, user_key(key));
    return text;
  };
  const std::string old_nodes =
      list({{"edge1", 1}, {"edge2", 2}, {"edge3", 3}, {"edge4", 4}, {"edge5", 5}, {"edge6", 6}});
  const std::string jwts = "jwts.txt: ";
  const std::string still = "never expires: it stays valid unless the account revokes it";
  auto renamed = [&](const std::string& from, const std::string& to) {
    return jwts + from + " renamed " + to + ", same key: its old JWT, for the subjects of " + from +
           ", " + still;
  };
  auto totals = [&](int nodes, const std::string& counts) {
    return jwts + std::to_string(nodes) + " JWTs: " + counts;
  };
  struct Case {
    const char* what;
    std::string nodes;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"one renamed in the middle",
       list({{"edge1", 1}, {"edge2", 2}, {"edge3x", 3}, {"edge4", 4}, {"edge5", 5}, {"edge6", 6}}),
       {renamed("edge3", "edge3x"),
        totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 1 renamed")}},
      {"the first renamed",
       list({{"edge1x", 1}, {"edge2", 2}, {"edge3", 3}, {"edge4", 4}, {"edge5", 5}, {"edge6", 6}}),
       {renamed("edge1", "edge1x"),
        totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 1 renamed")}},
      {"the last renamed",
       list({{"edge1", 1}, {"edge2", 2}, {"edge3", 3}, {"edge4", 4}, {"edge5", 5}, {"edge6x", 6}}),
       {renamed("edge6", "edge6x"),
        totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 1 renamed")}},
      {"in another order, one renamed",
       list({{"edge4", 4}, {"edge5", 5}, {"edge6", 6}, {"edge1", 1}, {"edge2x", 2}, {"edge3", 3}}),
       {renamed("edge2", "edge2x"),
        totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 1 renamed")}},
      {"one removed in the middle, one added at the end",
       list({{"edge1", 1}, {"edge2", 2}, {"edge4", 4}, {"edge5", 5}, {"edge6", 6}, {"edge7", 7}}),
       {jwts + "edge7: added: it logs in once it has its JWT",
        jwts + "edge3: removed: its old JWT " + still,
        totals(6, "1 added, 1 removed, 0 with a new key, 0 with a second key, 0 renamed")}},
      {"a new key at the start, a second key at the end",
       list({{"edge1", 8},
             {"edge2", 2},
             {"edge3", 3},
             {"edge4", 4},
             {"edge5", 5},
             {"edge6", 6},
             {"edge6", 9}}),
       {jwts + "edge1: a new key: the old key's JWT " + still,
        jwts + "edge6: a second key beside its old one, a rotation: it logs in with either key's "
               "JWT",
        totals(7, "0 added, 0 removed, 1 with a new key, 1 with a second key, 0 renamed")}},
      {"two nodes' names swapped",
       list({{"edge1", 1}, {"edge3", 2}, {"edge2", 3}, {"edge4", 4}, {"edge5", 5}, {"edge6", 6}}),
       {renamed("edge2", "edge3"), renamed("edge3", "edge2"),
        totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 2 renamed")}},
  };
  for (const char* jobs : {"1", "4"}) {
    const std::vector<std::string> args = {"--jwt",       "signer.nk", "--account", "account.jwt",
                                           "-j",          jobs,        "-o",        "jwts.txt",
                                           "--no-revoke", "nodes.csv"};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", -j " + jobs);
      std::filesystem::remove(dir_ / "jwts.txt");
      write_file(dir_ / "nodes.csv", old_nodes);
      ASSERT_EQ(run(args).exit_status, 0);
      write_file(dir_ / "nodes.csv", c.nodes);
      const Outcome outcome = run(args);
      EXPECT_EQ(outcome.exit_status, 0);
      std::vector<std::string> told = messages(outcome.err);
      std::erase_if(told, [](const std::string& line) { return line.starts_with("warning: "); });
      EXPECT_EQ(told, c.told);
    }
  }

  // A first name that starts as a byte order mark does: the change report reads the old file as
  // lines, and the mark is no part of the first, which is then no node's.
  std::filesystem::remove(dir_ / "jwts.txt");
  const std::string marked =
      "\xef\xbb\xbf"
      "edge1";
  write_file(dir_ / "nodes.csv",
             node(marked, user_key(1)) + old_nodes.substr(old_nodes.find('\n') + 1));
  const std::vector<std::string> args = {"--jwt", "signer.nk", "--account",   "account.jwt",
                                         "-o",    "jwts.txt",  "--no-revoke", "nodes.csv"};
  ASSERT_EQ(run(args).exit_status, 0);
  std::string renamed_list = read_file(dir_ / "nodes.csv");
  renamed_list.replace(renamed_list.find("edge3"), 5, "edge3x");
  write_file(dir_ / "nodes.csv", renamed_list);
  std::vector<std::string> told = messages(run(args).err);
  std::erase_if(told, [](const std::string& line) { return line.starts_with("warning: "); });
  EXPECT_EQ(told, (std::vector<std::string>{
                      jwts + marked + ": added: it logs in once it has its JWT",
                      renamed("edge3", "edge3x"), jwts + "the text outside the JWTs changed",
                      totals(6,
                             "1 added, 0 removed, 0 with a new key, 0 with a second key, 1 "
                             "renamed")}));

  // A line that is no node's before the others: the lines kept are counted as the file's.
  std::filesystem::remove(dir_ / "jwts.txt");
  write_file(dir_ / "nodes.csv", old_nodes);
  ASSERT_EQ(run(args).exit_status, 0);
  write_file(dir_ / "jwts.txt", "# a note\n" + read_file(dir_ / "jwts.txt"));
  renamed_list = old_nodes;
  renamed_list.replace(renamed_list.find("edge3"), 5, "edge3x");
  write_file(dir_ / "nodes.csv", renamed_list);
  EXPECT_EQ(
      messages(run(args).err),
      (std::vector<std::string>{
          renamed("edge3", "edge3x"), jwts + "the text outside the JWTs changed",
          totals(6, "0 added, 0 removed, 0 with a new key, 0 with a second key, 1 renamed")}));

  // FILE changed in place after the run read it: its first line, kept, is no JWT by then.
  std::filesystem::remove(dir_ / "jwts.txt");
  write_file(dir_ / "nodes.csv", old_nodes);
  ASSERT_EQ(run({"--jwt", "signer.nk", "--account", "account.jwt", "-o", "jwts.txt", "nodes.csv"})
                .exit_status,
            0);
  std::string edited = read_file(dir_ / "jwts.txt");
  edited[edited.find('\t') + 1] = 'X';
  ChildOptions options;
  options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-o", "jwts.txt"};
  options.directory = dir_.path();
  Child child(program, options);
  ASSERT_TRUE(child.write_in(node("edge1", user_key(1)) + node("edge2", user_key(2))));
  std::this_thread::sleep_for(200ms);
  {
    const int fd = open((dir_ / "jwts.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    close(fd);
  }
  ASSERT_TRUE(child.write_in(old_nodes.substr(old_nodes.find("edge3") - 9)));
  child.close_in();
  const Outcome edited_run = child.finish();
  EXPECT_EQ(edited_run.exit_status, 0) << edited_run.err;
  EXPECT_EQ(
      messages(edited_run.err),
      (std::vector<std::string>{
          jwts + "edge1: added: it logs in once it has its JWT",
          jwts + "the text outside the JWTs changed",
          totals(6, "1 added, 0 removed, 0 with a new key, 0 with a second key, 0 renamed")}));
}

// A JWT that the account revokes is never kept, nor written: the server would refuse the node.
TEST_F(Jwts, TheAccountsRevocationsAreHonoured) {
  write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge2", K2) + node("edge3", K3));
  const std::vector<std::string> args = {"--jwt", "signer.nk", "--account", "account.jwt",
                                         "-o",    "jwts.txt",  "nodes.csv"};
  const std::string account = read_file(dir_ / "account.jwt");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)), issued = now - 1000;
  const std::string jwts = "jwts.txt: ";
  struct Case {
    const char* what;
    nlohmann::json revocations;
    std::vector<std::string> renewed;  // the nodes whose old JWT is revoked
  };
  const Case cases[] = {
      {"one key, after its JWT was issued", {{K1, now - 500}}, {"edge1"}},
      {"one key, in the very second of issue", {{K2, issued}}, {"edge2"}},
      {"one key, before its JWT was issued", {{K1, issued - 1}}, {}},
      {"every key", {{"*", now - 500}}, {"edge1", "edge2", "edge3"}},
      {"every key, and one later",
       {{"*", now - 900}, {K3, now - 500}},
       {"edge1", "edge2", "edge3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "account.jwt", account);
    std::filesystem::remove(dir_ / "jwts.txt");
    setenv("SOURCE_DATE_EPOCH", std::to_string(issued).c_str(), 1);
    ASSERT_EQ(run(args).exit_status, 0);
    unsetenv("SOURCE_DATE_EPOCH");
    const std::string old = read_file(dir_ / "jwts.txt");
    revocations_are(c.revocations);
    const Outcome again = run(args);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    const std::string now_text = read_file(dir_ / "jwts.txt");
    std::vector<std::string> expected;
    for (const char* name : {"edge1", "edge2", "edge3"}) {
      const bool renewed = std::find(c.renewed.begin(), c.renewed.end(), name) != c.renewed.end();
      const std::string line = line_of_node(now_text, name);
      if (!renewed) {
        EXPECT_EQ(line, line_of_node(old, name)) << name << " kept its line, byte for byte";
        continue;
      }
      EXPECT_GE(claims_of(line.substr(6))["iat"].get<std::int64_t>(), now) << name;
      expected.push_back(jwts + name + ": a new JWT: the account revokes its old one, issued " +
                         utc(issued));
    }
    if (c.renewed.empty()) {
      EXPECT_EQ(messages(again.err), std::vector<std::string>{});
      continue;
    }
    expected.push_back(jwts +
                       "3 JWTs: 0 added, 0 removed, 0 with a new key, 0 with a second "
                       "key, 0 renamed, " +
                       std::to_string(c.renewed.size()) +
                       " signed anew: those nodes must fetch them");
    EXPECT_EQ(messages(again.err), expected);
  }

  // No JWT is written that a revocation covers as it is written: at SOURCE_DATE_EPOCH, or for a
  // revocation to come. The other nodes get theirs.
  write_file(dir_ / "account.jwt", account);
  revocations_are({{K1, now - 500}, {K3, now + 3600}});
  setenv("SOURCE_DATE_EPOCH", std::to_string(now - 500).c_str(), 1);
  const Outcome revoked = run({"--jwt", "signer.nk", "--account", "account.jwt", "nodes.csv"});
  unsetenv("SOURCE_DATE_EPOCH");
  auto no_jwt = [](int line, const std::string& name, std::int64_t until) {
    return file_error("nodes.csv", line,
                      name + ": the account revokes every JWT of its key issued until " +
                          utc(until) + ", and this run's would be: it gets no JWT");
  };
  EXPECT_EQ(messages(revoked.err), (std::vector<std::string>{no_jwt(1, "edge1", now - 500),
                                                             no_jwt(3, "edge3", now + 3600)}));
  EXPECT_EQ(revoked.exit_status, 1);
  EXPECT_TRUE(revoked.out.starts_with("edge2\t")) << revoked.out;
  EXPECT_EQ(std::count(revoked.out.begin(), revoked.out.end(), '\n'), 1);

  // An old JWT that the account revokes is told as revoked, not as valid until it expires.
  write_file(dir_ / "account.jwt", account);
  std::filesystem::remove(dir_ / "jwts.txt");
  setenv("SOURCE_DATE_EPOCH", std::to_string(issued).c_str(), 1);
  ASSERT_EQ(run(args).exit_status, 0);
  unsetenv("SOURCE_DATE_EPOCH");
  revocations_are({{K2, now - 500}});
  write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge3", K3));
  const Outcome removed = run(args);
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(messages(removed.err),
            (std::vector<std::string>{
                jwts + "edge2: removed: its old JWT is revoked by the account",
                jwts + "2 JWTs: 0 added, 1 removed, 0 with a new key, 0 with a second key, 0 "
                       "renamed"}));
}

// Each unit of --expires, by its seconds; a SOURCE_DATE_EPOCH to come is refused.
TEST_F(Jwts, TheJWTsExpireAsAsked) {
  const std::pair<const char*, std::int64_t> lives[] = {
      {"90", 90}, {"90s", 90}, {"7m", 420}, {"5h", 18000}, {"3d", 259200}};
  for (const auto& [time, seconds] : lives) {
    SCOPED_TRACE(time);
    const Outcome outcome =
        run({"--jwt", "signer.nk", "--account", "account.jwt", "--expires", time, "a.csv"});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    const nlohmann::json claims = claims_of(outcome.out.substr(6, outcome.out.find('\n') - 6));
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), seconds);
  }
  setenv("SOURCE_DATE_EPOCH", std::to_string(std::time(nullptr) + 3600).c_str(), 1);
  const Outcome later = run({"--jwt", "signer.nk", "--account", "account.jwt", "a.csv"});
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(messages(later.err),
            std::vector<std::string>{"error: SOURCE_DATE_EPOCH lies in the future: a revocation "
                                     "made until then would not cover its JWTs"});
  EXPECT_EQ(later.exit_status, 1);
  EXPECT_EQ(later.out, "");
}

// -o replaces a list of JWTs alone, and none of the files the run reads.
TEST_F(Jwts, TheFileOfOIsAListOfJWTsAndNoInput) {
  const std::vector<std::string> jwt = {"--jwt", "signer.nk", "--account", "account.jwt"};
  auto with = [&jwt](std::vector<std::string> args) {
    args.insert(args.begin(), jwt.begin(), jwt.end());
    return args;
  };
  const std::string seed = read_file(dir_ / "signer.nk"), account = read_file(dir_ / "account.jwt");
  for (const auto& [file, role] :
       {std::pair<const char*, const char*>{"signer.nk", "the --jwt seed"},
        {"account.jwt", "the --account JWT"},
        {"a.csv", "an input"}}) {
    SCOPED_TRACE(file);
    const Outcome outcome = run(with({"-o", file, "a.csv"}));
    EXPECT_EQ(messages(outcome.err.substr(0, outcome.err.find('\n') + 1)),
              std::vector<std::string>{"error: -o " + std::string(file) +
                                       " is read by this run too, as " + role +
                                       ": give -o a file of its own"});
    EXPECT_EQ(outcome.exit_status, 2);
  }
  EXPECT_EQ(read_file(dir_ / "signer.nk"), seed);
  EXPECT_EQ(read_file(dir_ / "account.jwt"), account);

  const std::string config = "authorization {\n  users = [ ]\n}\n";
  write_file(dir_ / "server.conf", config);
  const Outcome refused = run(with({"-o", "server.conf", "a.csv"}));
  EXPECT_EQ(messages(refused.err),
            (std::vector<std::string>{"error: server.conf holds no JWT line: not replaced",
                                      "error: left server.conf as it was"}));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(read_file(dir_ / "server.conf"), config);
  // Empty, blank, or a list of JWTs with a comment: replaced.
  for (const char* old : {"", "\n \t\n"}) {
    write_file(dir_ / "jwts.txt", old);
    const Outcome outcome = run(with({"-o", "jwts.txt", "a.csv"}));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  }
  write_file(dir_ / "jwts.txt", "# the nodes' JWTs\n" + read_file(dir_ / "jwts.txt"));
  const Outcome listed = run(with({"-o", "jwts.txt", "--no-revoke", "b.csv"}));
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_TRUE(read_file(dir_ / "jwts.txt").starts_with("edge3\t"));
}

// Only a line whose claims are its own node's is read as that node: the same layout, signed by
// the same key, under another name's claims is no JWT of edge1's. Distinct claims, distinct jti.
TEST_F(Jwts, ALineIsItsNodesOnlyWhereItsClaimsAre) {
  const std::vector<std::string> args = {"--jwt", "signer.nk", "--account", "account.jwt",
                                         "-o",    "jwts.txt",  "a.csv"};
  ASSERT_EQ(run(args).exit_status, 0);
  const std::string line = line_of_node(read_file(dir_ / "jwts.txt"), "edge1");
  const std::string edge2 = line_of_node(read_file(dir_ / "jwts.txt"), "edge2");
  std::string claims = claims_text_of(line.substr(6));
  const std::string own_name = "\"name\":\"edge1\"";
  const std::size_t name_at = claims.find(own_name);
  ASSERT_NE(name_at, std::string::npos);
  claims.replace(name_at, own_name.size(), "\"name\":\"edge9\"");
  write_file(dir_ / "jwts.txt", "edge1\t" + sign_jwt(claims, signer_) + "\n" + edge2 + "\n");
  const Outcome outcome = run(args);
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{
                "jwts.txt: edge1: added: it logs in once it has its JWT",
                "jwts.txt: the text outside the JWTs changed",
                "jwts.txt: 2 JWTs: 1 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
                "renamed"}));
  EXPECT_EQ(line_of_node(read_file(dir_ / "jwts.txt"), "edge1").size(), line.size());

  const Outcome two = run({"--jwt", "signer.nk", "--account", "account.jwt", "a.csv"});
  ASSERT_EQ(two.exit_status, 0);
  const std::size_t lf = two.out.find('\n');
  EXPECT_NE(claims_of(two.out.substr(6, lf - 6))["jti"],
            claims_of(line_of_node(two.out, "edge2").substr(6))["jti"]);
}

}  // namespace
