// Runs the built node-users as a user would with --make-account: the directory made whole, with
// its modes, keys and JWTs, and an account that --jwt takes; or nothing made at all.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lines/nkey.h"
#include "support/cli.h"
#include "support/test_jwt.h"

namespace {

using namespace expected;
using namespace cli;

using MakeAccount = NodeLists;

// The tests compare this whole list with what names_in() gives for a directory, so the order
// counts as well as the names: byte order, in which "operator-signing.nk" comes before
// "operator.jwt" because '-' sorts before '.'. A file added to what --make-account makes must be
// added here in its place, and EachRunMakesNewKeys then also expects it to differ from run to run.
const std::vector<std::string> made_files = {
    "account.jwt", "account.nk",       "nodes.nk",     "operator-signing.nk", "operator.jwt",
    "operator.nk", "server-auth.conf", "system.creds", "system.jwt",          "system.nk"};

// The public NKey of kind `prefix` whose seed is `text`, its line end dropped; empty if `text` is
// no seed of that kind.
std::string public_of(std::string text, std::uint8_t prefix) {
  // A seed file ends in a line end, but a seed cut out of a creds file by between() has none, so
  // it is dropped only where it is there.
  if (text.ends_with('\n')) text.pop_back();
  std::uint8_t seed[32];
  // The prefix is checked too: an account's seed given as operator_type yields an empty string,
  // which the callers take as a failure.
  if (!read_nkey_seed(text, prefix, seed)) return {};
  unsigned char public_key[32], secret[64];
  // An Ed25519 public key follows from its seed alone, so the key that a message or JWT should
  // name can be worked out from the seed file. The secret key is made along the way and not used.
  crypto_sign_seed_keypair(public_key, secret, seed);
  KeyBytes bytes;
  std::copy(public_key, public_key + 32, bytes.begin());
  return encode_public_key(prefix, bytes);
}

// The text between the line `begin` and the line `end` of `text`; empty if they are not there.
std::string between(const std::string& text, const std::string& begin, const std::string& end) {
  // The line end is part of the search, so `begin` must be followed directly by one. With begin
  // "B", end "E" and the text "B\nxy\nE\n", `from` is 0 and `to` is 4, the line end before E; the
  // result starts at 0 + 1 + 1 = 2 and is 4 - 0 - 1 - 1 = 2 long: "xy".
  const std::size_t from = text.find(begin + "\n");
  const std::size_t to = text.find("\n" + end + "\n", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  return text.substr(from + begin.size() + 1, to - from - begin.size() - 1);
}

// Anything beside --make-account and its directory is a usage error: exit status 2, one error line
// followed by the usage, and nothing made. That holds for --help and --version too, and whether
// the other argument comes before or after it.
TEST_F(MakeAccount, GoesAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string alone =
      "--make-account goes alone: it reads no node list, and makes only its directory";
  const Case cases[] = {
      {{"--make-account"}, "--make-account needs a directory"},
      {{"--make-account="}, "--make-account needs a directory"},
      {{"--make-account", "fleet", "--make-account", "other"}, "more than one --make-account"},
      {{"--make-account", "fleet", "a.csv"}, alone},
      {{"--make-account", "fleet", "--", "a.csv"}, alone},
      {{"--make-account", "fleet", "-"}, alone},
      {{"--make-account", "fleet", "-n"}, alone},
      {{"-o", "out", "--make-account", "fleet"}, alone},
      {{"--make-account", "fleet", "--template", "t.conf"}, alone},
      {{"--make-account", "fleet", "--validate", "true %s"}, alone},
      {{"--make-account=fleet", "--jwt", "nodes.nk", "--account", "account.jwt"}, alone},
      {{"--make-account", "fleet", "--expires", "1h"}, alone},
      {{"--make-account", "fleet", "-j", "2"}, alone},
      {{"--make-account", "fleet", "--help"}, alone},
      {{"--version", "--make-account", "fleet"}, alone},
  };
  const std::vector<std::string> before = names_in(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(shown({.args = c.args}));
    const Outcome outcome = run(c.args);
    // Splits the error output after its first line: the error itself, then the usage, compared
    // whole. Without a line end find() gives npos, which wraps to 0 here, so the first part is
    // empty.
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: " + c.error});
    EXPECT_EQ(outcome.err.substr(first_end), usage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.exit_status, 2);
    // Checked after every case, so that a directory made by one shows under that case's trace.
    EXPECT_EQ(names_in(dir_.path()), before);
  }
}

// What stands at DIR stays as it is; a DIR that cannot be made leaves nothing beside it.
TEST_F(MakeAccount, MakesNothingWhereItCannot) {
  // A file inside the existing directory shows whether a refused run emptied or replaced it, which
  // its name alone would not.
  write_file(dir_ / "dir/keep", "mine\n");
  const std::vector<std::string> before = names_in(dir_.path());
  const std::string exists =
      " exists: --make-account makes a directory of its own, and changed "
      "nothing";
  // The first three find something at DIR, be it a directory, one written with a trailing slash,
  // which the message drops, or a plain file. The last two have a parent that is missing or is no
  // directory, and the message ends in the system's own words for that.
  const Case cases[] = {
      {"",
       {"--make-account", "dir"},
       std::nullopt,
       "",
       {"error: dir" + exists},
       1,
       {{"dir/keep", "mine\n"}}},
      {"", {"--make-account", "dir/"}, std::nullopt, "", {"error: dir" + exists}, 1},
      {"",
       {"--make-account", "a.csv"},
       std::nullopt,
       "",
       {"error: a.csv" + exists},
       1,
       {{"a.csv", node("edge1", K1) + node("edge2", K2)}}},
      {"",
       {"--make-account", "no/fleet"},
       std::nullopt,
       "",
       {"error: making no/fleet: No such file or directory"},
       1},
      {"",
       {"--make-account", "a.csv/fleet"},
       std::nullopt,
       "",
       {"error: making a.csv/fleet: Not a directory"},
       1},
  };
  for (const Case& c : cases) {
    expect(c);
    // The listing covers the directory that DIR would stand in, so a temporary directory left
    // beside it fails the case as well.
    EXPECT_EQ(names_in(dir_.path()), before) << shown(c);
    EXPECT_EQ(names_in(dir_ / "dir"), std::vector<std::string>{"keep"}) << shown(c);
  }
}

// A parent that others may write, and that has no sticky bit, is refused before anything is
// made: another user could put a directory of their own in the temporary one's place.
TEST_F(MakeAccount, RefusesAParentThatOthersMayWrite) {
  struct Parent {
    mode_t mode;
    bool refused;
  };
  // Write permission for the group (0730) is refused as much as for others (0703). With the sticky
  // bit, as in 01777, only an entry's owner, the directory's owner or root may rename or remove
  // it, so nobody else can swap the temporary directory.
  const Parent parents[] = {{0777, true},   {0730, true},   {0703, true},
                            {01777, false}, {01770, false}, {0755, false}};
  for (const Parent& parent : parents) {
    // The trace prints the mode in decimal: 0777 shows as 511.
    SCOPED_TRACE(parent.mode);
    const TempDir top;
    const std::string open = top / "open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir() cuts its mode by the umask: with the usual 022 a mode of 0777 would become 0755,
    // which is accepted. chmod() sets the mode as given.
    ASSERT_EQ(chmod(open.c_str(), parent.mode), 0);
    const Outcome outcome = cli::run({"--make-account", "open/fleet"}, "", top.path());
    if (parent.refused) {
      EXPECT_EQ(messages(outcome.err),
                std::vector<std::string>{"error: open may be written by others: make the "
                                         "account in a directory of your own"});
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(names_in(open), std::vector<std::string>{});
    } else {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_EQ(names_in(open), std::vector<std::string>{"fleet"});
    }
  }
}

// Each path in the notes is a shell word: the commands they give run as they stand when pasted
// into a shell, and each file they name is the one made.
TEST_F(MakeAccount, TheNotesCanBePasted) {
  // The "then:" note names nodes.csv as its node list, and the command is run below unchanged, so
  // a file of that name must be there.
  write_file(dir_ / "nodes.csv", node("edge1", K1));
  struct Case {
    std::string dir, word, shell;
  };
  // A leading dash gets "./", lest a command take the path for an option. A space, a quote or a
  // "$(" calls for single quotes. A tab is written in the $'...' form, which bash knows and a
  // plain sh need not, hence the other shell for that case.
  const Case cases[] = {
      {"-weird", "./-weird", "/bin/sh"},           {"my fleet", "'my fleet'", "/bin/sh"},
      {"it's", "'it'\\''s'", "/bin/sh"},           {"$(touch x)", "'$(touch x)'", "/bin/sh"},
      {"tab\there", "$'tab\\there'", "/bin/bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Outcome made = run({"--make-account", c.dir});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::vector<std::string> notes = messages(made.err);
    // The notes are indexed up to 4 below, so the test must stop here if one is missing.
    ASSERT_EQ(notes.size(), 5u) << made.err;
    EXPECT_TRUE(notes[0].starts_with("made " + c.word + ": the operator ")) << notes[0];
    // What the shell makes of `words`, each argument on a line.
    auto shell = [&](const std::string& words) {
      ChildOptions options;
      options.directory = dir_.path();
      // printf uses its format again for each argument left over, so a path that the shell split
      // at a space would come out as two lines and fail the comparison.
      options.args = {"-c", "printf '%s\\n' " + words};
      return run_program(c.shell, "", options).out;
    };
    // What the shell should arrive at once it has taken the quotes off: the plain name, so "it's/"
    // and not its quoted form.
    const std::string dir = (c.dir.starts_with('-') ? "./" : "") + c.dir + "/";
    // The words between `before` and `after` in `note`.
    auto words = [](const std::string& note, const std::string& before, const std::string& after) {
      const std::size_t from = note.find(before) + before.size();
      // Ends at the last `after` in the note, so the same words inside a path would not cut it
      // short.
      return note.substr(from, note.rfind(after) - from);
    };
    EXPECT_EQ(shell(words(notes[1], ", and include ", " in its configuration")),
              dir + "server-auth.conf\n");
    EXPECT_EQ(shell(words(notes[3], "give --revoke ", ", the operator's signing key")),
              dir + "operator-signing.nk\n");
    // This note gives two paths joined by "and", which the shell passes on as a word of its own,
    // hence the line between them.
    EXPECT_EQ(shell(words(notes[4], "keep ", " offline: ")),
              dir + "operator.nk\nand\n" + dir + "account.nk\n");
    // The command of "then:", run as it stands.
    std::string command = words(notes[2], "then: ", " signs the nodes' JWTs");
    ASSERT_TRUE(command.starts_with("node-users ")) << command;
    // Only the program's name is exchanged, for the path of the one under test, as node-users need
    // not be on the PATH. The rest runs exactly as the note gives it.
    command.replace(0, std::string("node-users").size(), program);
    ChildOptions options;
    options.directory = dir_.path();
    options.args = {"-c", command};
    const Outcome signed_nodes = run_program(c.shell, "", options);
    EXPECT_EQ(signed_nodes.exit_status, 0) << command << "\n" << signed_nodes.err;
    EXPECT_TRUE(signed_nodes.out.starts_with("edge1\t")) << signed_nodes.out;
  }
  // Had "$(touch x)" stood unquoted in a command, the shell would have run it in dir_ and left the
  // file x.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x")) << "a note ran a command of its path";
}

// A write that fails halfway, at a file size limit, takes back all that was made.
TEST_F(MakeAccount, AFailedWriteLeavesNothing) {
  const std::vector<std::string> before = names_in(dir_.path());
  ChildOptions options;
  options.args = {"--make-account", "fleet"};
  options.directory = dir_.path();
  // A seed is 58 characters, 59 bytes with its line end, so operator.nk is written before
  // operator.jwt goes past the limit. Going past it also raises SIGXFSZ, which ends a process by
  // default; the message and exit status 1 below need the program to outlive that signal and see
  // the write fail.
  options.limits = {{RLIMIT_FSIZE, 100}};  // a seed fits, a JWT does not
  const Outcome outcome = run_program(program, "", options);
  EXPECT_EQ(messages(outcome.err),
            std::vector<std::string>{"error: making fleet: writing operator.jwt: File too large"});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(names_in(dir_.path()), before);
}

TEST_F(MakeAccount, MakesAnAccountThatJwtTakes) {
  // A "--" with nothing after it is accepted; GoesAlone has the case where a node list follows it.
  const Outcome made = run({"--make-account", "fleet", "--"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  const std::string fleet = dir_ / "fleet";
  ASSERT_EQ(names_in(fleet), made_files);
  EXPECT_EQ(file_is(fleet).mode, 0700u);
  for (const std::string& file : made_files) {
    // Seed files and the creds file, which holds a seed, are their owner's alone. The JWTs and the
    // servers' include carry only public keys and signatures and may be read by all.
    const bool secret = file.ends_with(".nk") || file.ends_with(".creds");
    EXPECT_EQ(file_is(fleet + "/" + file).mode, secret ? 0600u : 0644u) << file;
  }
  std::vector<std::string> others = names_in(dir_.path());
  // What is left must be just the fixture's own files: no temporary directory stays behind after a
  // run that succeeds.
  std::erase(others, "fleet");
  EXPECT_EQ(others, (std::vector<std::string>{"--help", "-x", "a.csv", "b.csv", "bom.csv", "c.csv",
                                              "dir", "empty.csv"}));

  // The keys, each its seed's.
  const std::string operator_key = public_of(read_file(fleet + "/operator.nk"), operator_type);
  const std::string signing = public_of(read_file(fleet + "/operator-signing.nk"), operator_type);
  const std::string system = public_of(read_file(fleet + "/system.nk"), account_type);
  const std::string account = public_of(read_file(fleet + "/account.nk"), account_type);
  const std::string nodes = public_of(read_file(fleet + "/nodes.nk"), account_type);
  for (const std::string* key : {&operator_key, &signing, &system, &account, &nodes}) {
    // public_of() gives an empty string for a bad seed. The test stops here, as everything
    // expected below is built from these keys.
    ASSERT_FALSE(key->empty()) << "a seed file holds no seed of its kind";
  }

  // No seed reaches a message: none of the files', nor anything shaped like one.
  const std::string creds = read_file(fleet + "/system.creds");
  const std::string user_seed =
      between(creds, "-----BEGIN USER NKEY SEED-----", "------END USER NKEY SEED------");
  for (const char* file :
       {"operator.nk", "operator-signing.nk", "system.nk", "account.nk", "nodes.nk"}) {
    std::string seed = read_file(fleet + "/" + std::string(file));
    seed.pop_back();
    EXPECT_EQ(made.err.find(seed), std::string::npos) << file;
  }
  EXPECT_EQ(made.err.find(user_seed), std::string::npos);
  // An encoded seed is 36 bytes, two of prefix, 32 of seed and two of checksum: 288 bits, or 58
  // base32 characters. A public key has one prefix byte, so 35 bytes and 56 characters, too short
  // to match; the keys that the notes do name pass.
  EXPECT_FALSE(std::regex_search(made.err, std::regex("S[A-Z2-7]{57}")));
  EXPECT_EQ(messages(made.err),
            (std::vector<std::string>{
                "made fleet: the operator " + operator_key + ", its signing key " + signing +
                    ", its system account " + system + " and the nodes' account " + account,
                "next: on every server, install -d -o nats -g nats -m 0700 "
                "/var/lib/nats-server/jwt, and include fleet/server-auth.conf in its "
                "configuration",
                "then: node-users --jwt fleet/nodes.nk --account fleet/account.jwt nodes.csv "
                "signs the nodes' JWTs",
                "to revoke, give --revoke fleet/operator-signing.nk, the operator's signing key, "
                "which signs the accounts in the operator's name",
                "keep fleet/operator.nk and fleet/account.nk offline: with either, anyone can "
                "grant any rights"}));

  // The operator's JWT, self-signed, names the system account and lists its signing key.
  const std::string operator_jwt = read_file(fleet + "/operator.jwt");
  ASSERT_TRUE(operator_jwt.ends_with('\n'));
  // The file's line end is not part of the JWT: the signature check and the line expected in the
  // servers' include both need the bare text.
  const std::string operator_text = operator_jwt.substr(0, operator_jwt.size() - 1);
  EXPECT_TRUE(signed_by(operator_text, operator_key));
  const nlohmann::json operator_claims = claims_of(operator_text);
  EXPECT_EQ(operator_claims["iss"], operator_key);
  EXPECT_EQ(operator_claims["sub"], operator_key);
  EXPECT_EQ(operator_claims["nats"]["type"], "operator");
  EXPECT_EQ(operator_claims["nats"]["version"], 2);
  EXPECT_EQ(operator_claims["nats"]["system_account"], system);
  EXPECT_EQ(operator_claims["nats"]["signing_keys"], nlohmann::json::array({signing}));

  // The accounts, signed by the operator's signing key, without limits; the nodes' with its
  // scoped key.
  std::string jwts[2];
  // 0 is the system account and 1 the nodes'; jwts[] keeps both for the check of the include's
  // resolver_preload.
  for (int at = 0; at < 2; ++at) {
    const std::string name = at == 0 ? "system" : "account";
    jwts[at] = read_file(fleet + "/" + name + ".jwt");
    ASSERT_TRUE(jwts[at].ends_with('\n'));
    jwts[at].pop_back();
    SCOPED_TRACE(name);
    EXPECT_TRUE(signed_by(jwts[at], signing));
    const nlohmann::json claims = claims_of(jwts[at]);
    EXPECT_EQ(claims["iss"], signing);
    EXPECT_EQ(claims["sub"], at == 0 ? system : account);
    EXPECT_EQ(claims["nats"]["type"], "account");
    EXPECT_EQ(claims["nats"]["version"], 2);
    for (const char* limit : {"subs", "conn", "leaf", "imports", "exports", "data", "payload"}) {
      EXPECT_EQ(claims["nats"]["limits"][limit], -1) << limit;
    }
    // The system account has no signing key, so its own key signs its user.
    EXPECT_EQ(claims["nats"].contains("signing_keys"), at == 1);
  }
  const nlohmann::json keys = claims_of(jwts[1])["nats"]["signing_keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["kind"], "user_scope");
  EXPECT_EQ(keys[0]["key"], nodes);
  // The permissions stand here, in the scope, which is why a node's JWT further down must carry
  // none.
  EXPECT_EQ(keys[0]["template"], node_scope());

  // The system user's creds: its JWT, signed by the system account, and its seed.
  const std::string user_jwt =
      between(creds, "-----BEGIN NATS USER JWT-----", "------END NATS USER JWT------");
  EXPECT_TRUE(creds.starts_with("-----BEGIN NATS USER JWT-----\n")) << creds;
  ASSERT_FALSE(user_jwt.empty()) << creds;
  EXPECT_TRUE(signed_by(user_jwt, system));
  const nlohmann::json user = claims_of(user_jwt);
  // The seed in the creds file must be that of the very user its JWT names, or a login with the
  // file would fail.
  EXPECT_EQ(user["sub"], public_of(user_seed, user_type));
  EXPECT_EQ(user["nats"]["type"], "user");
  // Compared whole, so any further right would fail: the user may publish account updates, and
  // subscribe to the inboxes where the servers' answers arrive, and nothing else.
  EXPECT_EQ(user["nats"]["pub"], nlohmann::json({{"allow", {"$SYS.REQ.CLAIMS.UPDATE"}}}));
  EXPECT_EQ(user["nats"]["sub"], nlohmann::json({{"allow", {"_INBOX.>"}}}));

  // The servers' include.
  const std::string include = read_file(fleet + "/server-auth.conf");
  for (const std::string& line :
       std::vector<std::string>{"operator: " + operator_text, "system_account: " + system,
                                "resolver: {\n  type: full\n  dir: \"/var/lib/nats-server/jwt\"\n  "
                                "allow_delete: false\n}",
                                "resolver_preload: {\n  " + system + ": " + jwts[0] + "\n  " +
                                    account + ": " + jwts[1] + "\n}"}) {
    // Each entry is sought with a line end on both sides, so it must fill whole lines. An entry on
    // the very first line would not be found: something must stand above it in the file.
    EXPECT_NE(include.find("\n" + line + "\n"), std::string::npos) << line << "\n" << include;
  }

  // --jwt takes the account, and signs each node's JWT with the scoped key.
  const Outcome signed_nodes =
      run({"--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt", "a.csv"});
  EXPECT_EQ(signed_nodes.exit_status, 0) << signed_nodes.err;
  EXPECT_EQ(signed_nodes.err, "");
  const std::string first = signed_nodes.out.substr(0, signed_nodes.out.find('\n'));
  ASSERT_TRUE(first.starts_with("edge1\t")) << signed_nodes.out;
  // Skips "edge1" and the tab, 6 characters.
  const std::string node_jwt = first.substr(6);
  EXPECT_TRUE(signed_by(node_jwt, nodes));
  // The JWT is signed by a signing key and not by the account's own, so it must name the account
  // it belongs to.
  EXPECT_EQ(claims_of(node_jwt)["nats"]["issuer_account"], account);
  EXPECT_FALSE(claims_of(node_jwt)["nats"].contains("pub")) << "the scope grants them";
}

// Even the files without a seed must differ, as each holds public keys or signatures made from
// that run's seeds.
TEST_F(MakeAccount, EachRunMakesNewKeys) {
  for (const char* name : {"one", "two"}) {
    const Outcome made = run({"--make-account", name});
    ASSERT_EQ(made.exit_status, 0) << made.err;
  }
  for (const std::string& file : made_files) {
    EXPECT_NE(read_file(dir_ / "one/" + file), read_file(dir_ / "two/" + file)) << file;
  }
}

}  // namespace
