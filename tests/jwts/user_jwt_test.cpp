/*
 * Checks that the lines UserJwts writes can be read back as the same nodes, and when a line of an
 * earlier run is used again instead of signed anew. Both tests first load the signing key from a
 * seed file, because reading the account's JWT takes that key as an argument; UserJwts then needs
 * both. Times are fixed numbers passed in, so the results don't hang on the clock.
 */
#include "jwts/user_jwt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jwts/old_jwts.h"
#include "jwts/user_jwt_reader.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "system/io.h"

namespace {

// The lines written are read back as the nodes they are for, as -o reads an old output.
TEST(UserJwts, LinesAreReadBackAsTheirNodes) {
  const TempDir dir;
  const TestKey operator_key = test_key(operator_type, 900), account = test_key(account_type, 901);
  write_file(dir / "signer.nk", account.seed + "\n");
  ASSERT_EQ(chmod((dir / "signer.nk").c_str(), 0600), 0);
  write_file(dir / "account.jwt", account_jwt(operator_key, account, nlohmann::json::array()));
  const int log_fd = memfd_create("log", MFD_CLOEXEC), out = memfd_create("out", MFD_CLOEXEC);
  const Logger log(log_fd);
  SigningKey key;
  AccountJwt account_jwt_read;
  ASSERT_TRUE(key.load((dir / "signer.nk").c_str(), log));
  ASSERT_TRUE(account_jwt_read.load((dir / "account.jwt").c_str(), key, 1766188800, log));
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"edge1", user_key(1)}, {"site1.caf\xc3\xa9", user_key(2)}};
  {
    // Both objects end with this block, before the file's size is taken, so the text read below
    // can't miss anything they still write when destroyed.
    UserJwts jwts(key, account_jwt_read, 1766188800, 0);
    Output output(out, "out");
    for (const auto& [name, nkey] : nodes) {
      ASSERT_TRUE(jwts.write({.IP = "", .Name = name, .Nkey = nkey}, output));
    }
  }
  std::string text(static_cast<std::size_t>(lseek(out, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(out, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  UserJwts::OldReader reader(account_jwt_read);
  std::vector<std::pair<std::string, std::string>> found;
  std::string_view rest = text;
  data node;
  EXPECT_EQ(reader.kind_of("# a comment\tof no JWT", node), OldLine::outside);
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The one byte more is the LF, so this counts on each written line ending in one.
    rest.remove_prefix(line.size() + 1);
    if (reader.kind_of(line, node) == OldLine::entry) found.emplace_back(node.Name, node.Nkey);
  }
  EXPECT_EQ(found, nodes);
  // The account signs with its own key: no issuer_account, and the permissions in the JWT.
  const std::string first = text.substr(text.find('\t') + 1, text.find('\n') - text.find('\t') - 1);
  const nlohmann::json claims = claims_of(first);
  EXPECT_FALSE(claims["nats"].contains("issuer_account"));
  EXPECT_EQ(claims["nats"]["pub"]["allow"],
            nlohmann::json({"central.>", "errorCentral.>", "edge1.>"}));
  EXPECT_TRUE(signed_by(first, account.public_key));
  close(log_fd);
  close(out);
}

// An old line is kept only while this run would sign it as it stands, its time of issue past and
// not revoked: a JWT issued in the future escapes a revocation made until now.
TEST(UserJwts, AnOldLineIssuedInTheFutureOrRevokedIsSignedAgain) {
  const TempDir dir;
  const TestKey operator_key = test_key(operator_type, 910), account = test_key(account_type, 911);
  write_file(dir / "signer.nk", account.seed + "\n");
  ASSERT_EQ(chmod((dir / "signer.nk").c_str(), 0600), 0);
  const Logger log(-1);
  SigningKey key;
  ASSERT_TRUE(key.load((dir / "signer.nk").c_str(), log));
  constexpr std::int64_t then = 1766188800;
  const std::string node_key = user_key(1);
  // Changed claims no longer match their signature, so the JWT is signed again with the operator's
  // key. A null argument leaves the revocations out altogether.
  auto account_with = [&](const nlohmann::json& revocations) {
    nlohmann::json claims = claims_of(account_jwt(operator_key, account, nlohmann::json::array()));
    if (!revocations.is_null()) claims["nats"]["revocations"] = revocations;
    AccountJwt read;
    EXPECT_TRUE(read.read_text(sign_jwt(claims, operator_key), "account.jwt", key, then, log));
    return read;
  };
  const AccountJwt plain = account_with(nullptr);
  UserJwts::Buffers made;
  // The line to be kept or replaced, issued at then + 1000; the times in the cases below are to be
  // read against that.
  UserJwts(key, plain, then + 1000, 0).make_line("edge1", node_key, made);
  const int old_fd = memfd_create("old", MFD_CLOEXEC);
  ASSERT_TRUE(write_all(old_fd, made.line));
  ASSERT_EQ(lseek(old_fd, 0, SEEK_SET), 0);
  OldJwts old;
  ASSERT_TRUE(old.read(old_fd));
  struct Case {
    const char* what;
    nlohmann::json revocations;
    std::int64_t now;
    bool kept;
  };
  // A line is kept if its issue is not after `now` and later than the revocation. Revoked at then
  // + 1000, its own second, it is signed again; revoked at then + 999, it stays.
  const Case cases[] = {
      {"issued after now", nullptr, then + 999, false},
      {"issued in the past", nullptr, then + 1000, true},
      {"revoked in its second of issue", {{node_key, then + 1000}}, then + 2000, false},
      {"revoked for every key", {{"*", then + 1500}}, then + 2000, false},
      {"revoked before its issue", {{node_key, then + 999}}, then + 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AccountJwt account_jwt_read = account_with(c.revocations);
    // The clock here is then + 3000, not then + 1000, so a line signed anew differs from
    // `made.line` and equality shows that the old one was kept.
    UserJwts jwts(key, account_jwt_read, then + 3000, 0);
    jwts.keep_from(old, c.now);
    UserJwts::Buffers buffers;
    jwts.make_line("edge1", node_key, buffers);
    EXPECT_EQ(buffers.line == made.line, c.kept);
    EXPECT_EQ(buffers.renewal == UserJwts::Renewal::none, c.kept);
  }
}

}  // namespace
