#include "program/push_mode.h"

#include <sodium.h>

#include <cstdint>
#include <ctime>

#include "account/account_push.h"
#include "jwts/account_jwt.h"
#include "jwts/jwt_writer.h"

int push_as_it_stands(const Command& command, const Logger& log) {
  keep_secrets_from_cores();
  if (sodium_init() < 0) {
    log.error({"the crypto library cannot start"});
    return 1;
  }
  AccountJwt account;
  AccountPush push;
  if (!account.load(command.account, static_cast<std::int64_t>(std::time(nullptr)), log) ||
      !push.load(
          {.urls = command.push_urls, .creds = command.push_creds, .servers = command.push_servers},
          command.account, account.issuer(), log)) {
    return 1;
  }
  // No file is changed, so none is left: a server that already holds this JWT takes it again.
  return push.push(account.text(), {}, log) ? 0 : 1;
}
