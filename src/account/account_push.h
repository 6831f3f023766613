#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "account/creds_file.h"
#include "system/logger.h"

// An account's new JWT pushed to the running servers through NATS itself: published on
// $SYS.REQ.CLAIMS.UPDATE by a user of the system account, which each server with a full
// resolver answers, taking the JWT or refusing it, with no reload.

// A server's refusal, in its own words: its name, and the error's description and code.
struct PushRefusal {
  std::string server;
  std::string words;
};

// What came of a push.
struct PushOutcome {
  std::size_t took = 0;  // servers that answered with code 200
  std::vector<PushRefusal> refusals;
  std::size_t known = 0;  // servers of the cluster the connection knew of, at the end
  std::string failure;    // why nothing could be pushed or gathered; empty if nothing failed
};

// How long the servers' answers are gathered, at most.
inline constexpr std::chrono::milliseconds push_gather_time{2000};

// Connects to `urls` (a URL, or several joined by ','), as the user of `creds`, with no
// reconnection and a bounded connect; publishes `jwt` with an inbox to reply to; and gathers
// the answers, each server counted once, until every server the connection knows of has
// answered, or push_gather_time has passed. libnats' threads start with every signal blocked.
// The library stays open: the caller closes it (nats_Close) once no object of it is left.
PushOutcome push_account_jwt(const char* urls, const CredsFile& creds, std::string_view jwt);

// The push as a run makes it: reads the creds file at `creds_path`, pushes, closes the library,
// and tells what came of it through `log`. True only if a server took the JWT, none refused it
// and nothing failed.
bool push_account(const char* urls, const char* creds_path, std::string_view jwt,
                  const Logger& log);
// The same with the creds file read before, as a run reads it before any node line.
bool push_account(const char* urls, const CredsFile& creds, std::string_view jwt,
                  const Logger& log);
