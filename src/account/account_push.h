#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "account/creds_file.h"
#include "system/logger.h"

// An account's JWT pushed to the running servers through NATS itself: published on
// $SYS.REQ.CLAIMS.UPDATE by a user of the system account, which each server with a full
// resolver answers, taking the JWT or refusing it, with no reload.

// What a push is asked to do.
struct PushAsked {
  const char* urls = nullptr;   // --push: a URL, or several joined by ','
  const char* creds = nullptr;  // --push-creds: a user of the servers' system account
  // --push-servers: how many servers must take the JWT; 0 for those the connection knows of.
  std::size_t servers = 0;
};

// One server's answer: its name, and, for a refusal, the error's description and code.
struct PushAnswer {
  std::string server;
  bool took = false;
  std::string words;
};

// What came of a push.
struct PushOutcome {
  std::vector<PushAnswer> answers;  // one for each server, in the order they came
  std::size_t known = 0;            // servers of the cluster the connection knew of, at the end
  bool timed_out = false;           // the gathering ran for all of push_gather_time
  std::string failure;              // why nothing could be pushed or gathered; empty if nothing
  std::size_t took() const;
};

// How long a connect to a server may take, and how long the servers' answers are gathered,
// at most. Each is a whole number of seconds, as the messages tell them.
inline constexpr std::chrono::milliseconds push_connect_time{2000};
inline constexpr std::chrono::milliseconds push_gather_time{2000};

// Connects to `urls`, as the user of `creds`, with no reconnection and a bounded connect;
// publishes `jwt` with an inbox to reply to; and gathers the answers, each server counted once
// by its id (a server that refuses in any of its answers refuses), until `servers` servers have
// answered, or push_gather_time has passed. With `servers` 0, the gathering takes the whole of
// push_gather_time: a server that the connection does not know of (behind a gateway, or not
// advertised) may still answer, a refusal among them. libnats' threads start with every signal
// blocked. The library stays open: the caller closes it (nats_Close) once no object of it is left.
PushOutcome push_account_jwt(const char* urls, const CredsFile& creds, std::string_view jwt,
                             std::size_t servers);

// The push as a run makes it: pushes, closes the library, and tells through `log` what came of
// it: each refusal, and one line that names each server that took the JWT. True only if
// `asked.servers` servers took it (with 0, every server the connection knew of, and one at
// least), none refused it and nothing failed. Otherwise that line is an error, which ends with
// `left`, what the caller leaves as it was ("A and B left as they were"; "" for none).
bool push_account(const PushAsked& asked, const CredsFile& creds, std::string_view jwt,
                  std::string_view left, const Logger& log);

// `urls` as a message shows them: each URL's password shown as "***", or a token (user
// information without ':') as "***", and what printable() makes of the rest.
std::string shown_urls(std::string_view urls);

// The push of a run: its creds read, and checked against the account's fleet (fleet_check.h),
// before anything else is read; then, at the commit's push step, the JWT pushed.
class AccountPush {
 public:
  // Reads the creds file of `asked`, and checks that its user is one of the system account that
  // the operator of the account's JWT at `account_path`, signed by `issuer`, names. False,
  // having told `log` why, if either fails: then nothing may be pushed.
  bool load(const PushAsked& asked, const char* account_path, std::string_view issuer,
            const Logger& log);
  // Pushes `jwt` as push_account() does, `left` telling what is left as it was if it fails.
  bool push(std::string_view jwt, std::string_view left, const Logger& log) const {
    return push_account(asked_, creds_, jwt, left, log);
  }

 private:
  PushAsked asked_;
  CredsFile creds_;
};
