// The floor under node-users --jwt, for bench.sh: the same reads and split into fields, the
// same claims signed with the same library and written a line at a time, and no check at all,
// on one thread. For a node list whose every line gets its JWT, it writes what node-users
// writes. Usage: jwt-floor SEED_FILE ACCOUNT_JWT < node list
#include <unistd.h>

#include <ctime>
#include <string>

#include "jwts/account_jwt.h"
#include "jwts/signing_key.h"
#include "jwts/user_jwt.h"
#include "lines/line_reader.h"
#include "lines/node_line.h"
#include "system/io.h"
#include "system/logger.h"

int main(int argc, char* argv[]) {
  if (argc != 3) return 2;
  const Logger log(STDERR_FILENO);
  SigningKey key;
  AccountJwt account;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (!key.load(argv[1], log) || !account.load(argv[2], key, now, log)) return 1;
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  const UserJwts jwts(key, account, epoch != nullptr ? std::stoll(epoch) : now, 0);
  LineReader reader(STDIN_FILENO);
  std::string_view line;
  data node;
  UserJwts::Buffers buffers;
  while (reader.next(line) == LineReader::Result::line) {
    if (read_node_line(line, node) != LineKind::node_line) continue;
    jwts.make_line(node.Name, node.Nkey, buffers);
    if (!write_all(STDOUT_FILENO, buffers.line)) return 1;
  }
  return 0;
}
