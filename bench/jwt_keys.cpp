// Writes the keys that bench.sh gives --jwt, in the folder named: signer.nk, the seed of an
// account's signing key, scoped to the nodes' template; account.jwt, the account's JWT, signed
// by an operator made for the benchmark; and operator.nk, that operator's seed, for --revoke.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/test_files.h"
#include "support/test_jwt.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jwt_keys folder\n");
    return 2;
  }
  const std::string folder = argv[1];
  const TestKey operator_key = test_key(operator_type, 800);
  const TestKey account = test_key(account_type, 801);
  const TestKey signer = test_key(account_type, 802);
  write_file(folder + "/signer.nk", signer.seed + "\n");
  if (chmod((folder + "/signer.nk").c_str(), 0600) != 0) return 1;
  write_file(folder + "/operator.nk", operator_key.seed + "\n");
  if (chmod((folder + "/operator.nk").c_str(), 0600) != 0) return 1;
  write_file(
      folder + "/account.jwt",
      account_jwt(
          operator_key, account,
          nlohmann::json::array(
              {{{"kind", "user_scope"}, {"key", signer.public_key}, {"template", node_scope()}}})) +
          "\n");
  return 0;
}
