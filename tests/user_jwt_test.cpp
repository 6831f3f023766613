/*
 * Writes two user JWT lines through an in-memory file, then parses them back and compares the
 * nodes found with those given. The account's seed and JWT are loaded from a temporary directory
 * first, since both the writer and the reader are built on the loaded account. The first line's
 * token is also decoded to check its claims and its signature.
 */
#include "user_jwt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "test_jwt.h"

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
  // The second name has a '.' and a two-byte UTF-8 letter, so more than plain ASCII must survive
  // the round trip.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"edge1", user_key(1)}, {"site1.caf\xc3\xa9", user_key(2)}};
  {
    // Both objects are destroyed at the end of this block, before the file is measured and read.
    UserJwts jwts(key, account_jwt_read, 1766188800, 0);
    Output output(out, "out");
    for (const auto& [name, nkey] : nodes) {
      ASSERT_TRUE(jwts.write({.IP = "", .Name = name, .Nkey = nkey}, output));
    }
  }
  // The end offset is the size; pread(2) then reads from 0 whatever the offset, so no rewind is
  // needed.
  std::string text(static_cast<std::size_t>(lseek(out, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(out, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  UserJwts::OldReader reader(account_jwt_read);
  std::vector<std::pair<std::string, std::string>> found;
  std::string_view rest = text;
  data node;
  EXPECT_EQ(reader.take("# a comment\tof no JWT", node), OldLine::outside);
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // Takes the newline too, so every line, the last included, must end in one.
    rest.remove_prefix(line.size() + 1);
    if (reader.take(line, node) == OldLine::entry) found.emplace_back(node.Name, node.Nkey);
  }
  // Equal only with the same nodes in the same order, none missing or doubled.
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

}  // namespace
