#include "account/account_push.h"

#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "account/fleet_check.h"

namespace {

static_assert(push_connect_time.count() % 1000 == 0 && push_gather_time.count() % 1000 == 0,
              "the messages tell whole seconds");

constexpr const char* claims_update = "$SYS.REQ.CLAIMS.UPDATE";

// libnats frees what the callbacks return with free(3): the JWT is public, the signature too.
natsStatus give_jwt(char** jwt, char** error_text, void* closure) {
  *error_text = nullptr;
  *jwt = strdup(static_cast<const CredsFile*>(closure)->jwt().c_str());
  return *jwt != nullptr ? NATS_OK : NATS_NO_MEMORY;
}

// The seed stays in the creds file's guarded memory: libnats gets only the nonce's signature.
natsStatus sign_nonce(char** error_text, unsigned char** signature, int* size, const char* nonce,
                      void* closure) {
  *error_text = nullptr;
  *signature = static_cast<unsigned char*>(std::malloc(crypto_sign_BYTES));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  static_cast<const CredsFile*>(closure)->sign(nonce, *signature);
  *size = crypto_sign_BYTES;
  return NATS_OK;
}

// libnats' words for its last failure, without the place in its sources it starts with.
std::string last_error(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  std::string_view words = text != nullptr && *text != '\0' ? text : natsStatus_GetText(status);
  if (words.starts_with('(') && words.find("): ") != std::string_view::npos) {
    words.remove_prefix(words.find("): ") + 3);
  }
  return std::string(words);
}

// The servers the connection knows of: those given and those the cluster told of, each once.
std::size_t servers_known(natsConnection* connection) {
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetServers(connection, &servers, &count) != NATS_OK) return 0;
  std::set<std::string> distinct;
  for (int i = 0; i < count; ++i) {
    distinct.insert(servers[i]);
    std::free(servers[i]);
  }
  std::free(servers);
  return distinct.size();
}

// The text at `key` of `object`, or `otherwise`.
std::string text_at(const nlohmann::json& object, const char* key, const char* otherwise) {
  if (!object.is_object()) return otherwise;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

// The code at `key` of `object`, as its decimal digits, or "none".
std::string code_at(const nlohmann::json& object) {
  if (!object.is_object()) return "none";
  const auto found = object.find("code");
  return found != object.end() && found->is_number_integer() ? found->dump() : "none";
}

// The servers that answered so far, by id, each with its place among the outcome's answers.
using Answered = std::vector<std::pair<std::string, std::size_t>>;

// Takes one server's answer into `outcome`. A server that answered already is not counted
// again; a refusal of its takes the place of its earlier answer.
void take_answer(std::string_view data, Answered& answered, PushOutcome& outcome) {
  const nlohmann::json answer = nlohmann::json::parse(data, nullptr, false);
  const nlohmann::json none;
  const nlohmann::json& server =
      answer.is_object() && answer.contains("server") ? answer["server"] : none;
  const nlohmann::json& taken =
      answer.is_object() && answer.contains("data") ? answer["data"] : none;
  const nlohmann::json& error =
      answer.is_object() && answer.contains("error") ? answer["error"] : none;
  PushAnswer told{.server = text_at(server, "name", "with no name"), .took = false, .words = {}};
  if (error.is_null() && code_at(taken) == "200") {
    told.took = true;
  } else if (error.is_object()) {
    told.words = text_at(error, "description", "no description") + " (code " + code_at(error) + ")";
  } else {
    told.words = text_at(taken, "message", "an answer that is no claims update's") + " (code " +
                 code_at(taken) + ")";
  }
  // An answer that names no server by its id is counted as a server of its own.
  const std::string id = text_at(server, "id", "");
  const auto earlier = std::find_if(answered.begin(), answered.end(),
                                    [&id](const auto& one) { return one.first == id; });
  if (id.empty() || earlier == answered.end()) {
    answered.emplace_back(id, outcome.answers.size());
    outcome.answers.push_back(std::move(told));
  } else if (!told.took && outcome.answers[earlier->second].took) {
    outcome.answers[earlier->second] = std::move(told);
  }
}

// Publishes and gathers, on a connection made.
void gather(natsConnection* connection, std::string_view jwt, std::size_t servers,
            PushOutcome& outcome) {
  natsInbox* inbox = nullptr;
  natsSubscription* answers = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  if (status == NATS_OK) status = natsConnection_SubscribeSync(&answers, connection, inbox);
  // The subscription goes out before the request, on the same connection: no answer is missed.
  if (status == NATS_OK) {
    status = natsConnection_PublishRequest(connection, claims_update, inbox, jwt.data(),
                                           static_cast<int>(jwt.size()));
  }
  if (status != NATS_OK) {
    outcome.failure = "publishing the account's JWT: " + last_error(status);
  }
  const auto deadline = std::chrono::steady_clock::now() + push_gather_time;
  Answered answered;
  // With no count asked for, the gathering takes its whole time: the servers the connection
  // knows of are not all there may be.
  while (status == NATS_OK && (servers == 0 || outcome.answers.size() < servers)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    natsMsg* message = nullptr;
    status =
        left.count() > 0 ? natsSubscription_NextMsg(&message, answers, left.count()) : NATS_TIMEOUT;
    if (status == NATS_TIMEOUT) outcome.timed_out = true;
    // No responders: the request reached no subscriber at all, so no answer is coming.
    if (status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS) break;
    if (status != NATS_OK) {
      outcome.failure = "gathering the servers' answers: " + last_error(status);
      break;
    }
    take_answer(
        {natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))},
        answered, outcome);
    natsMsg_Destroy(message);
  }
  // A server can tell of the cluster after the connect.
  outcome.known = servers_known(connection);
  natsSubscription_Destroy(answers);
  natsInbox_Destroy(inbox);
}

// "N server(s)", for a message.
std::string servers_text(std::size_t count) {
  return std::string(Decimal(count).text()).append(count == 1 ? " server" : " servers");
}

}  // namespace

std::size_t PushOutcome::took() const {
  return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(),
                                                [](const PushAnswer& one) { return one.took; }));
}

std::string shown_urls(std::string_view urls) {
  std::string shown;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(urls.find(',', begin), urls.size());
    const std::string_view url = urls.substr(begin, end - begin);
    // Whatever stands before the URL's last '@' is its user information: a password there may
    // hold '/' or '@' unescaped.
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= start) {
      const std::size_t colon = url.substr(start, at - start).find(':');
      shown.append(url.substr(0, colon == std::string_view::npos ? start : start + colon + 1));
      shown.append("***").append(url.substr(at));
    } else {
      shown.append(url);
    }
    if (end == urls.size()) return printable(shown);
    shown.push_back(',');
    begin = end + 1;
  }
}

PushOutcome push_account_jwt(const char* urls, const CredsFile& creds, std::string_view jwt,
                             std::size_t servers) {
  PushOutcome outcome;
  // libnats starts its threads as the library opens and as the connection is made; a thread
  // starts with the mask of the one that makes it, so none of them takes a signal, and the
  // handler runs on the caller's thread alone.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  natsStatus status = nats_Open(-1);
  if (status == NATS_OK) status = natsOptions_Create(&options);
  // natsOptions_SetURL takes one URL; a list is given as natsConnection_ConnectTo takes it.
  std::vector<std::string> each;
  for (std::string_view rest = urls; !rest.empty() || each.empty();) {
    std::string_view url = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), url.size() + 1));
    while (url.starts_with(' ')) url.remove_prefix(1);
    while (url.ends_with(' ')) url.remove_suffix(1);
    each.emplace_back(url);
  }
  std::vector<const char*> given;
  for (const std::string& url : each) given.push_back(url.c_str());
  if (status == NATS_OK) {
    status = natsOptions_SetServers(options, given.data(), static_cast<int>(given.size()));
  }
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, push_connect_time.count());
  // One try at each server, no reconnection: a run never waits on a server for ever.
  if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, false);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, 0);
  if (status == NATS_OK) {
    status =
        natsOptions_SetUserCredentialsCallbacks(options, give_jwt, const_cast<CredsFile*>(&creds),
                                                sign_nonce, const_cast<CredsFile*>(&creds));
  }
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  if (status != NATS_OK) {
    outcome.failure = "connecting to " + shown_urls(urls) + " as the user of " +
                      std::string(creds.name()) + ": " + last_error(status);
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  natsOptions_Destroy(options);
  if (status == NATS_OK) gather(connection, jwt, servers, outcome);
  natsConnection_Destroy(connection);
  return outcome;
}

bool push_account(const PushAsked& asked, const CredsFile& creds, std::string_view jwt,
                  std::string_view left, const Logger& log) {
  const PushOutcome outcome = push_account_jwt(asked.urls, creds, jwt, asked.servers);
  // Its threads end and its memory goes; past the bound, they go as the process ends.
  nats_CloseAndWait(5000);
  std::string took_by;
  for (const PushAnswer& answer : outcome.answers) {
    if (!answer.took) {
      log.error(
          {"server ", printable(answer.server), " refused the account: ", printable(answer.words)});
    } else {
      took_by.append(took_by.empty() ? ": " : ", ").append(printable(answer.server));
    }
  }
  if (!outcome.failure.empty()) log.error({outcome.failure});
  const std::size_t answered = outcome.answers.size(), took = outcome.took();
  if (outcome.failure.empty() && answered == 0) {
    log.error(
        {"no server answered on $SYS.REQ.CLAIMS.UPDATE: a server takes an "
         "account's JWT there only with a full resolver"});
  }
  if (outcome.failure.empty() && outcome.timed_out && answered > 0 && answered < outcome.known) {
    log.log(Logger::Level::warning,
            {Decimal(outcome.known - answered).text(), " of the ", Decimal(outcome.known).text(),
             " servers the connection knew of did not answer within ",
             Decimal(push_gather_time.count() / 1000).text(), " s"});
  }
  const std::size_t needed = asked.servers != 0 ? asked.servers : outcome.known;
  const bool enough = took > 0 && took >= needed && took == answered && outcome.failure.empty();
  const std::string knew =
      " (the connection knew of " + std::string(Decimal(outcome.known).text()) + ")";
  if (enough) {
    log.log(Logger::Level::note, {servers_text(took), " took the account", took_by, knew});
    return true;
  }
  if (took == 0) {
    if (left.empty()) {
      log.error({"no server took the account"});
    } else {
      log.error({"no server took the account; ", left});
    }
    return false;
  }
  const std::string of_the =
      std::string(Decimal(took).text()) + " of the " + servers_text(std::max(needed, answered));
  if (left.empty()) {
    log.error({of_the, " took the account", took_by, knew, "; a rerun pushes it again"});
  } else {
    log.error({of_the, " took the account", took_by, knew, "; ", left,
               ": the servers that took it hold its revocations, a rerun pushes it again"});
  }
  return false;
}

bool AccountPush::load(const PushAsked& asked, const char* account_path, std::string_view issuer,
                       const Logger& log) {
  asked_ = asked;
  return creds_.load(asked.creds, log) && check_fleet(account_path, issuer, creds_, log);
}
