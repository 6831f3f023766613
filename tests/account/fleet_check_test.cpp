// The check before a push that its creds are a user of the system account that the account's
// operator names, in operator.jwt and server-auth.conf beside ACCOUNT_JWT.

#include "account/fleet_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_messages.h"

namespace {

// op is the operator the cases are built around, and other_op stands for another fleet's.
// op_signer is never an operator itself here: it only appears in op's signing_keys and as an
// account's issuer.
const TestKey op = test_key(operator_type, 10), other_op = test_key(operator_type, 13),
              op_signer = test_key(operator_type, 15);
const TestKey system_account = test_key(account_type, 11),
              other_system = test_key(account_type, 14), system_signer = test_key(account_type, 16),
              account = test_key(account_type, 12);
// Both sets of creds are for this one user, so what tells them apart is the account and not the
// user.
const TestKey pusher = test_key(user_type, 17);

// An operator's JWT, signed by `signer`, naming `system` (none if null) and `signing_keys`.
std::string operator_of(const TestKey& key, const TestKey* system, const TestKey& signer,
                        const nlohmann::json& signing_keys = nlohmann::json::array()) {
  // The issuer is taken from the signer, so passing the same key twice gives a self-signed JWT,
  // and passing different keys gives one whose iss and sub differ.
  nlohmann::json claims = {{"jti", "OP"},
                           {"iat", 1700000000},
                           {"iss", signer.public_key},
                           {"sub", key.public_key},
                           {"name", "operator"},
                           {"nats", {{"type", "operator"}, {"version", 2}}}};
  // The optional claims are left out altogether when not given, rather than written as null or as
  // an empty list.
  if (system != nullptr) claims["nats"]["system_account"] = system->public_key;
  if (!signing_keys.empty()) claims["nats"]["signing_keys"] = signing_keys;
  return sign_jwt(claims, signer);
}

// The include as --make-account writes it, but for what a case changes.
std::string include_of(const std::string& operator_jwt, const std::string& system_line) {
  // system_line must bring its own newline, or the resolver block would run on from it.
  return "# The operator of node-users --make-account, its system account and the nodes' "
         "account,\noperator: " +
         operator_jwt + "\n" + system_line + "resolver: {\n  type: full\n}\n";
}

// One case: the files to lay out in a folder and the outcome. The message also settles the
// expected result, since an empty one or a warning means the check passes and an error means it
// fails.
struct Fleet {
  std::string what;
  std::string operator_jwt;  // operator.jwt's text; none if empty
  std::string include;       // server-auth.conf's text; none if empty
  std::string creds;         // the creds file's text
  std::string issuer;        // the account's iss
  std::string message;       // what check_fleet tells, with DIR/ for the folder; "" for nothing
};

TEST(FleetCheck, TheCredsMustBeOfTheSystemAccountThatTheAccountsOperatorNames) {
  const std::string mine = operator_of(op, &system_account, op);
  // The second argument is the account the user belongs to and the third the key that signs. They
  // differ only in the case where system_signer signs for system_account.
  const std::string creds = creds_text(pusher, system_account, system_account);
  const std::string other_creds = creds_text(pusher, other_system, other_system);
  const std::string system_line = "system_account: " + system_account.public_key + "\n";
  std::string tampered = mine;
  // An Ed25519 signature is 64 bytes, or 86 characters of base64url, so the tenth from the end
  // lies well inside it. The very last character would be a poor choice, as 4 of its bits carry no
  // data.
  char& changed = tampered[tampered.size() - 10];  // in the signature
  // Picks a letter that is sure to differ from the one there: 'A' becomes 'B', and anything else
  // becomes 'A'.
  changed = changed == 'A' ? 'B' : 'A';
  const std::string another_fleet =
      "error: DIR/system.creds is a user of account " + other_system.public_key +
      ", but DIR/FILE names " + system_account.public_key +
      " as the system account of DIR/account.jwt's operator: another fleet's servers would take "
      "the account without trusting it";
  // Takes the text by value, so one template serves for both file names. The text must contain
  // FILE: otherwise find gives npos and replace throws.
  auto in = [](std::string text, const std::string& file) {
    return text.replace(text.find("FILE"), 4, file);
  };
  // The cases go from operator.jwt alone to server-auth.conf alone, then both, then neither. With
  // a signing key, the account's issuer is op_signer, which passes because op's JWT lists it. When
  // the include's operator names no system account, its system_account line is enough. With both
  // files, operator.jwt is in order and the error still comes from the include, so a good
  // operator.jwt does not excuse the other file.
  const Fleet cases[] = {
      {"operator.jwt names the creds' account", mine, "", creds, op.public_key, ""},
      {"a user of a signing key of the system account", mine, "",
       creds_text(pusher, system_account, system_signer), op.public_key, ""},
      {"another fleet's user", mine, "", other_creds, op.public_key,
       in(another_fleet, "operator.jwt")},
      {"another operator's JWT", operator_of(other_op, &system_account, other_op), "", creds,
       op.public_key,
       "error: the operator of DIR/operator.jwt, " + other_op.public_key +
           ", did not sign DIR/account.jwt: its issuer is " + op.public_key},
      {"the account signed by a signing key of the operator",
       operator_of(op, &system_account, op, {op_signer.public_key}), "", creds,
       op_signer.public_key, ""},
      {"an operator's JWT signed by another operator", operator_of(op, &system_account, other_op),
       "", creds, op.public_key,
       "error: DIR/operator.jwt is no operator JWT that can serve: it is signed by neither its "
       "own key nor one of its signing keys"},
      {"a signature that does not match", tampered, "", creds, op.public_key,
       "error: DIR/operator.jwt is no operator JWT that can serve: its signature is not its "
       "issuer's"},
      {"an account's JWT", account_jwt(op, account, nlohmann::json::array()), "", creds,
       op.public_key,
       "error: DIR/operator.jwt is no operator JWT that can serve: its type is not operator"},
      {"an operator that names no system account", operator_of(op, nullptr, op), "", creds,
       op.public_key,
       "error: DIR/operator.jwt names no system account for the operator " + op.public_key},
      {"server-auth.conf alone, as --make-account writes it", "", include_of(mine, system_line),
       creds, op.public_key, ""},
      {"server-auth.conf alone, another fleet's user", "", include_of(mine, system_line),
       other_creds, op.public_key, in(another_fleet, "server-auth.conf")},
      {"server-auth.conf whose system_account is not its operator's", "",
       include_of(mine, "system_account: " + other_system.public_key + "\n"), other_creds,
       op.public_key,
       "error: DIR/server-auth.conf's system_account, " + other_system.public_key +
           ", is not the one its operator names, " + system_account.public_key},
      {"server-auth.conf whose operator is named by its line alone", "",
       include_of(operator_of(op, nullptr, op), system_line), creds, op.public_key, ""},
      {"server-auth.conf with no operator's JWT", "",
       "operator: /etc/nats/operator.jwt\n" + system_line, creds, op.public_key,
       "error: DIR/server-auth.conf names no operator by its JWT, on a line \"operator: JWT\""},
      {"both, the include another operator's", mine,
       include_of(operator_of(other_op, &system_account, other_op), system_line), creds,
       op.public_key,
       "error: the operator of DIR/server-auth.conf, " + other_op.public_key +
           ", did not sign DIR/account.jwt: its issuer is " + op.public_key},
      {"neither", "", "", creds, op.public_key,
       "warning: neither operator.jwt nor server-auth.conf stands beside DIR/account.jwt: could "
       "not check that DIR/system.creds is a user of the system account of its operator"},
  };
  for (const Fleet& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that a file left by an earlier case cannot stand in for one
    // this case omits.
    const TempDir dir;
    if (!c.operator_jwt.empty()) write_file(dir / "operator.jwt", c.operator_jwt + "\n");
    if (!c.include.empty()) write_file(dir / "server-auth.conf", c.include);
    write_file(dir / "system.creds", c.creds);
    // CredsFile refuses a file that its group or others may read or write, and the load below has
    // to succeed for the check to be reached.
    ASSERT_EQ(chmod((dir / "system.creds").c_str(), 0600), 0);
    const Messages messages;
    CredsFile loaded;
    ASSERT_TRUE(loaded.load((dir / "system.creds").c_str(), messages.log));
    // No account.jwt is ever written: its path only tells the folder to look in and the name to
    // show, and the issuer is handed over separately.
    const bool passed = check_fleet((dir / "account.jwt").c_str(), c.issuer, loaded, messages.log);
    EXPECT_EQ(passed, c.message.empty() || c.message.starts_with("warning: "));
    std::string expected = c.message;
    // Replaces the three letters DIR and keeps the slash, so with a folder /tmp/x,
    // DIR/system.creds becomes /tmp/x/system.creds. It repeats because one message may name
    // several files.
    for (std::size_t at; (at = expected.find("DIR/")) != std::string::npos;) {
      expected.replace(at, 3, dir.path());
    }
    // Compares the whole list of lines, so a second message fails the case, as does anything
    // logged while the creds were loaded into the same log.
    EXPECT_EQ(messages.lines(),
              expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
  }
}

}  // namespace
