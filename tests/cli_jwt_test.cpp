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
#include <optional>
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
