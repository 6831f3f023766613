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

namespace {

// Each server's connect is bounded, so that one that is not there fails within this.
constexpr int connect_timeout_ms = 2000;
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

// Takes one server's answer into `outcome`, unless that server has answered already.
void take_answer(std::string_view data, std::set<std::string>& answered, PushOutcome& outcome) {
  const nlohmann::json answer = nlohmann::json::parse(data, nullptr, false);
  const nlohmann::json none;
  const nlohmann::json& server =
      answer.is_object() && answer.contains("server") ? answer["server"] : none;
  // An answer that names no server by its id is counted as a server of its own.
  const std::string id = text_at(server, "id", "");
  if (!id.empty() && !answered.insert(id).second) return;
  if (id.empty()) answered.insert("#" + std::to_string(answered.size()));
  const std::string name = text_at(server, "name", "with no name");
  const nlohmann::json& taken =
      answer.is_object() && answer.contains("data") ? answer["data"] : none;
  const nlohmann::json& error =
      answer.is_object() && answer.contains("error") ? answer["error"] : none;
  if (error.is_null() && code_at(taken) == "200") {
    ++outcome.took;
  } else if (error.is_object()) {
    outcome.refusals.push_back(
        {name, text_at(error, "description", "no description") + " (code " + code_at(error) + ")"});
  } else {
    outcome.refusals.push_back(
        {name, text_at(taken, "message", "an answer that is no claims update's") + " (code " +
                   code_at(taken) + ")"});
  }
}

// Publishes and gathers, on a connection made.
void gather(natsConnection* connection, std::string_view jwt, PushOutcome& outcome) {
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
  std::set<std::string> answered;
  while (status == NATS_OK) {
    outcome.known = servers_known(connection);
    if (!answered.empty() && answered.size() >= outcome.known) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* message = nullptr;
    status = natsSubscription_NextMsg(&message, answers, left.count());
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
  natsSubscription_Destroy(answers);
  natsInbox_Destroy(inbox);
}

}  // namespace

PushOutcome push_account_jwt(const char* urls, const CredsFile& creds, std::string_view jwt) {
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
  std::vector<const char*> servers;
  for (const std::string& url : each) servers.push_back(url.c_str());
  if (status == NATS_OK) {
    status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  }
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, connect_timeout_ms);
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
    outcome.failure = "connecting to " + printable(urls) + " as the user of " +
                      std::string(creds.name()) + ": " + last_error(status);
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  natsOptions_Destroy(options);
  if (status == NATS_OK) gather(connection, jwt, outcome);
  natsConnection_Destroy(connection);
  return outcome;
}

bool push_account(const char* urls, const char* creds_path, std::string_view jwt,
                  const Logger& log) {
  CredsFile creds;
  return creds.load(creds_path, log) && push_account(urls, creds, jwt, log);
}

bool push_account(const char* urls, const CredsFile& creds, std::string_view jwt,
                  const Logger& log) {
  const PushOutcome outcome = push_account_jwt(urls, creds, jwt);
  // Its threads end and its memory goes; past the bound, they go as the process ends.
  nats_CloseAndWait(5000);
  for (const PushRefusal& refusal : outcome.refusals) {
    log.error(
        {"server ", printable(refusal.server), " refused the account: ", printable(refusal.words)});
  }
  if (!outcome.failure.empty()) log.error({outcome.failure});
  const std::size_t answered = outcome.took + outcome.refusals.size();
  if (outcome.took > 0) {
    log.log(Logger::Level::note,
            {Decimal(outcome.took).text(), outcome.took == 1 ? " server took" : " servers took",
             " the account"});
  } else if (outcome.failure.empty() && answered == 0) {
    log.error(
        {"no server answered on $SYS.REQ.CLAIMS.UPDATE: a server takes an "
         "account's JWT there only with a full resolver"});
  }
  if (outcome.failure.empty() && answered > 0 && answered < outcome.known) {
    log.log(Logger::Level::warning,
            {Decimal(outcome.known - answered).text(), " of the ", Decimal(outcome.known).text(),
             " servers the connection knew of did not answer within 2 s"});
  }
  return outcome.took > 0 && outcome.refusals.empty() && outcome.failure.empty();
}
