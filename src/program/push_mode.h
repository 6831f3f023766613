#pragma once

#include "program/command_line.h"
#include "system/logger.h"

// node-users --account ACCOUNT_JWT --push URLS --push-creds CREDS [--push-servers N]: the
// account's JWT pushed to the servers as it stands, the repair for a server that missed a push
// (down then, or restored from an old store). The JWT is checked as --jwt checks it, but for
// the signing key, which this form has none of; the creds, and the fleet, as --revoke's push
// checks them. Nothing is read but those files, and nothing written. Returns the exit status.
int push_as_it_stands(const Command& command, const Logger& log);
