#pragma once

#include <string_view>

#include "account/creds_file.h"
#include "system/logger.h"

// Before a push, that it goes to the account's own fleet: a server answers code 200 to an
// account JWT whose operator it does not trust, and stores it, so the servers cannot be left
// to tell. The user of `creds` must be one of the system account that the operator of the
// account's JWT names: in operator.jwt, and in server-auth.conf (its "operator:" JWT and its
// "system_account:" line), beside ACCOUNT_JWT, as --make-account lays them out. Each of them
// that stands there is checked: an operator's JWT, signed by its own key or one of its signing
// keys, whose key or signing keys signed the account (whose iss is `issuer`).

// Whether the user of `creds` may push the account at `account_path`, signed by `issuer`. False,
// having told `log` why, if a file beside it says that it may not, or cannot be read or does not
// serve; where neither file stands there, true, with a warning that it could not check.
bool check_fleet(const char* account_path, std::string_view issuer, const CredsFile& creds,
                 const Logger& log);
