// Loads the entries that node-users writes into a real nats-server and shows, by messages that
// do or do not arrive, that the server enforces what they say and nothing more.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lines/nkey.h"
#include "support/expected.h"
#include "support/nats_cluster.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "support/test_keys.h"
#include "support/test_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// User NKeys made for this test, each with its seed: an Ed25519 key pair from 32 random bytes,
// encoded as NATS does (a prefix byte, the key, its CRC-16/XMODEM, in base32 without padding).
// A key that does not match its seed cannot log in, which the allowed cases would show. The
// nodes of sample-nodes.txt, edge1, edge2 and edge3, have their keys and seeds here under their
// names.
struct Key {
  const char* name;
  const char* public_key;
  const char* seed;
};
const Key edge1{"edge1", "UBV3OMCW2CJ3ODYTBUK45SJVV67EE5B4YTFRVBRCFCJKO4XHX32RYZ5J",
                "SUAKY2MN7FYMYSBGY776KOECQE76MXG42P7XXU5AJANEFCMGUH47TFA2UI"};
const Key edge2{"edge2", "UAZNN2PJ5IOMRJVPU4Q6CHKGF5AVYKVAC3OIRHCRRA7QYK5WPWDHDRG4",
                "SUAL47BCGYMFWRAO4O5IQL4CSS5EQVNWF3Y5KIHM6ALB3ZYGPQPWZOS4J4"};
// Allowed everything by the test's own entry: it watches what the nodes send and sends to them.
const Key observer{"observer", "UABLA35THLDUOYQTH6WWHJPBGTCNYIFN5PTX3HMJSHF32DIMSLLWXK4H",
                   "SUAP3HR6CDDHCG46P3KZ4VV7FUSYUJVXKICUTBUCBYO6MWHHLT5OHSDIQI"};
// The keys of the hostile lines; and edge3's, which only a smuggled text and a comment hold.
const Key smuggler{"smuggler", "UCG7HSOQ4EFYE3YSNWCCZKE4GWS4K6NHKGO5L2NQQGRYAJMA46PSPLFI",
                   "SUAKUN3KUMEIZCE646QOX2ZQARVY42F6RAUZMEMKPCV62SNDXFT32VEDKI"};
const Key star{"star", "UAUCIR3AFK3FJR36K3NMXF3SSF4EPTHFSYL6V4DYIYANHZTSZYQGLJSP",
               "SUAAFK6OOIRI4TJ6XHJZT27YUGFYGSWIZV4V3NASVVQ6MVLGCRZ2BD6NXM"};
const Key quote{"quote", "UDJXCBWQ3GLSNBDNZM3WQP5DQU4ROTANZSF7PNZA4HX4VEUCHAH7JGZM",
                "SUAPUXLRPORYHOA4QYUGR755CMAI67IGO6AGDOQW7TRNMUHCW5ITYS5KNY"};
const Key edge3{"edge3", "UBIDUS5L5VWUFGSFSJABILEZ6SGCPB7DVTHLGVNIQIWJX646GMRECHJB",
                "SUAAYKHVZWSGZRSLG7RYLCMJ3HGQ374UAOTAHN4TQOX64EU4EFBQ6KVQJQ"};
const Key nbsp{"nbsp", "UB5ZATOKX35AKQUKZWYI4MRVPGL5GXWTWHMZFMNVUEYGIJS7NKXBN6DX",
               "SUAMIK4YPXBT2IFGGCPCMCL5MIQ7FZIVVUY5TVSP26CCZ3TMFET3NYDDGQ"};
const Key queue{"queue", "UDDK6UY6AJUWPIKOUN35JUCD4AM6GPOGDXFSTITDDL5WAPMMZPG6SMJB",
                "SUAMINFCTWCMFXINMU44LJLOFUK7LGYTJ7NTUHPZPOOZWRPYTE7U7KOKFY"};
const Key nameless{"nameless", "UDDAX3AIUK4IS6Z77KNJYJS2522FPXTYAFDOLLL6GET5ONZR2AX5IT6V",
                   "SUAPNLUYAXVDCICE6IKYJL3B5CQYKDGHCUGEPFVT3LLVZDGYIYFFF5W2IQ"};
const Key dotted{"dotted", "UCH6Q5UKUOMSX4F7NANSLQAIYRTGWMXYVYBQG2CFSYX7ZECICI7EF2DR",
                 "SUAINYRDZ7OKKFXEPJDSTVAKIO57547U7FKGNKK2L4HSNBBO7RW27TCC2I"};
// Its seed stands in a line in place of a public key.
const Key pasted{"pasted", "UADPYSQNINDFC476ZD2B5KGG4XHZVQBLMPKDOH2IWWPZ2N5AJHM4YPUR",
                 "SUAJEPHUBBRA6XAAJXNYQEZPCRWKLQPAMZHSYV5ZBA6VTO3YUQKWZMWUGU"};
// Named after NATS's own subjects: JetStream's API, the key-value store, replies to requests,
// responses through service imports.
const Key jetstream{"jetstream", "UC7ZVS3XPMZ27M5GLNW7A7A6OYEPDDII7Z3NUAZXWFB5VSB5IOSCOHKE",
                    "SUAHD4B4USU7TYCXCOP554ZRIT2XAZXR6BTM324FLB4SIS3W6FVNNF4HLY"};
const Key key_value{"key_value", "UCDUQ2U5E4HAONTOZ43UTJJ3K7QOAFULEUBTJFJTMKVVCCFZB63L6NUQ",
                    "SUADEDAJWG6WPTYFLHVGTJ3FJH3O5PU2KXSI6ISGUZBV5GSUX4BOAH5KEQ"};
const Key inbox{"inbox", "UABI4WFKOOXFH6XZETKJEHQ6WY2YOPO4W3NKFQ2O7TFMU6FYJUQAAO3I",
                "SUAOISMAGZK3REAKG3UYUPIMX2LAUFZTJ2JWMDZDUAJJFZCV2PC7VRHUEE"};
const Key responses{"responses", "UBPJ4L7DHQFUUMY3F6YT67OUYI6GK47X7ZKY7UF5YW2DAK6IAMF6MDXJ",
                    "SUAFAJMZVLGIAEKLRZSFL3IKNMYSFMCLN6RGU6EWOKSIDN5OSEPFUC6G7M"};
const Key* const rejected_keys[] = {&smuggler,  &star,     &quote,    &edge3,  &nbsp,
                                    &queue,     &nameless, &dotted,   &pasted, &jetstream,
                                    &key_value, &inbox,    &responses};

// Two good nodes among lines of every kind that gets no entry: each must be reported, and none
// may add a user or a right.
std::string node_list() {
  const std::string smuggled =
      std::string("nkey-user=") + smuggler.public_key +
      "\r}\r{ user: admin; password: secret }\r{ nkey: " + edge3.public_key;
  auto line = [](const std::string& address, const std::string& name, const std::string& key) {
    return address + "," + name + ",nkey-user=" + key + "\r\n";
  };
  return "address,name,user key\r\n" +                    // line 1
         line("10.1.0.11", "edge1", edge1.public_key) +   // line 2
         "10.1.0.66,edge1x," + smuggled + "\r\n" +        // line 3
         line("10.1.0.12", "edge2", edge2.public_key) +   // line 4
         line("10.1.0.67", "*", star.public_key) +        // line 5
         line("10.1.0.68", "ed\"ge", quote.public_key) +  // line 6
         line("10.1.0.69",
              "\xc2\xa0"
              "edge2",
              nbsp.public_key) +                                                      // line 7
         line("10.1.0.70", "edge2.x q", queue.public_key) +                           // line 8
         line("10.1.0.71", "", nameless.public_key) +                                 // line 9
         line("10.1.0.72", ".edge2", dotted.public_key) +                             // line 10
         line("10.1.0.73", "edge3", edge1.public_key) +                               // line 11
         line("10.1.0.73", "edge3", edge1.public_key + std::string("A")) +            // line 12
         line("10.1.0.73", "edge3", lower_case(edge2.public_key)) +                   // line 13
         line("10.1.0.73", "edge3", broken_checksum(edge2.public_key)) +              // line 14
         line("10.1.0.73", "edge3", encode_public_key(account_type, key_bytes(1))) +  // line 15
         line("10.1.0.73", "edge3", pasted.seed) +                                    // line 16
         line("10.1.0.73", "edge3", "") +                                             // line 17
         line("10.1.0.12", "edge2", edge2.public_key) +                               // line 18
         line("10.1.0.74", "$JS", jetstream.public_key) +                             // line 19
         line("10.1.0.75", "$KV", key_value.public_key) +                             // line 20
         line("10.1.0.76", "_INBOX", inbox.public_key) +                              // line 21
         line("10.1.0.77", "_R_", responses.public_key) +                             // line 22
         "# 10.1.0.78,edge4,nkey-user=" +
         edge3.public_key + "\r\n";  // line 23
}

// The server's configuration: the entries in the users list, with one user of the test's own
// that may do anything: it watches what the nodes send and sends to them. With JetStream on, if
// a folder is given for it, so that its subjects are there to be misused.
void write_config(const fs::path& path, int port, const std::string& entries,
                  const fs::path& jetstream_dir = {}, bool with_observer = true) {
  std::ofstream config(path);
  config << "listen: 127.0.0.1:" << port << "\n";
  if (!jetstream_dir.empty()) config << "jetstream { store_dir: " << jetstream_dir << " }\n";
  config << "authorization {\n  users = [\n" << entries << "\n";
  if (with_observer) config << "    { nkey: " << observer.public_key << " }\n";
  config << "  ]\n}\n";
}

// What `nats-server -t` says of a configuration.
Outcome check_config(const std::string& server, const fs::path& config) {
  ChildOptions check;
  check.args = {"-t", "-c", config};
  return run_program(server, "", check);
}

// A client connection; `status` says why it is not there.
class Client {
 public:
  Client(int port, const fs::path& seed_file, const Key* key, const char* user = nullptr,
         const char* password = nullptr, const char* inbox_prefix = nullptr,
         const fs::path* creds = nullptr) {
    natsOptions* options = nullptr;
    status_ = natsOptions_Create(&options);
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    if (status_ == NATS_OK) status_ = natsOptions_SetURL(options, url.c_str());
    if (status_ == NATS_OK) status_ = natsOptions_SetTimeout(options, 5000);
    if (status_ == NATS_OK) status_ = natsOptions_SetAllowReconnect(options, false);
    // Permission violations come back as asynchronous errors; the messages tell the story.
    if (status_ == NATS_OK) {
      status_ = natsOptions_SetErrorHandler(
          options, [](natsConnection*, natsSubscription*, natsStatus, void*) {}, nullptr);
    }
    if (status_ == NATS_OK && key != nullptr) {
      status_ = natsOptions_SetNKeyFromSeed(options, key->public_key, seed_file.c_str());
    }
    if (status_ == NATS_OK && user != nullptr) {
      status_ = natsOptions_SetUserInfo(options, user, password);
    }
    if (status_ == NATS_OK && inbox_prefix != nullptr) {
      status_ = natsOptions_SetCustomInboxPrefix(options, inbox_prefix);
    }
    if (status_ == NATS_OK && creds != nullptr) {
      status_ = natsOptions_SetUserCredentialsFromFiles(options, creds->c_str(), nullptr);
    }
    if (status_ == NATS_OK) status_ = natsConnection_Connect(&connection_, options);
    if (status_ != NATS_OK) error_ = nats_GetLastError(nullptr);
    natsOptions_Destroy(options);
  }
  ~Client() {
    for (natsSubscription* sub : subscriptions_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(connection_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  natsStatus status() const { return status_; }
  std::string error() const { return error_ ? error_ : natsStatus_GetText(status_); }

  // Subscribes and makes sure that the server has seen it; null if the client could not.
  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, connection_, subject.c_str()) != NATS_OK) return nullptr;
    subscriptions_.push_back(sub);
    return natsConnection_FlushTimeout(connection_, 5000) == NATS_OK ? sub : nullptr;
  }

  bool publish(const std::string& subject, const std::string& payload) {
    return natsConnection_PublishString(connection_, subject.c_str(), payload.c_str()) == NATS_OK;
  }

  bool flush() { return natsConnection_FlushTimeout(connection_, 5000) == NATS_OK; }

  // Answers each request on `subject` with "answer", to its reply subject.
  bool serve(const std::string& subject) {
    natsSubscription* sub = nullptr;
    auto answer = [](natsConnection* connection, natsSubscription*, natsMsg* request, void*) {
      if (natsMsg_GetReply(request) != nullptr) {
        natsConnection_PublishString(connection, natsMsg_GetReply(request), "answer");
      }
      natsMsg_Destroy(request);
    };
    if (natsConnection_Subscribe(&sub, connection_, subject.c_str(), answer, nullptr) != NATS_OK) {
      return false;
    }
    subscriptions_.push_back(sub);
    return flush();
  }

  // The answer to a request on `subject`, or "" if none comes within a second.
  std::string request(const std::string& subject, const std::string& payload = "question") {
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, connection_, subject.c_str(), payload.c_str(), 1000) !=
        NATS_OK) {
      return "";
    }
    std::string data(natsMsg_GetData(reply),
                     static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return data;
  }

 private:
  natsStatus status_ = NATS_OK;
  const char* error_ = nullptr;
  natsConnection* connection_ = nullptr;
  std::vector<natsSubscription*> subscriptions_;
};

// The subject of the next message on `sub`, or "" if none comes within `wait`.
std::string next_subject(natsSubscription* sub, std::chrono::milliseconds wait = 5s) {
  natsMsg* message = nullptr;
  if (natsSubscription_NextMsg(&message, sub, wait.count()) != NATS_OK) return "";
  std::string subject = natsMsg_GetSubject(message);
  natsMsg_Destroy(message);
  return subject;
}

// A subject every node may use: sent after a probe on the same connection, it arrives after the
// probe would have, so a probe that was not delivered is known to be dropped without a wait.
const std::string marker = "central.marker";

// Sends a probe on `subject` from `sender`, then a marker, and checks that the probe comes to
// `probed` if `allowed`, and does not come if not, once the marker has come to `markers`.
void expect_probe(Client& sender, const std::string& subject, natsSubscription* probed,
                  natsSubscription* markers, bool allowed) {
  ASSERT_TRUE(sender.publish(subject, "probe"));
  ASSERT_TRUE(sender.publish(marker, "marker"));
  ASSERT_TRUE(sender.flush());
  EXPECT_EQ(next_subject(markers), marker);
  EXPECT_EQ(next_subject(probed, allowed ? 5s : 0s), allowed ? subject : "");
}

class NatsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Key* key : {&edge1, &edge2, &observer}) {
      std::ofstream(seed_file(*key)) << key->seed << "\n";
    }
    for (const Key* key : rejected_keys) std::ofstream(seed_file(*key)) << key->seed << "\n";

    conversion_ = run_program(NODE_USERS_PATH, list());

    const std::string server = find_nats_server();
    ASSERT_FALSE(server.empty())
        << "nats-server is not installed: install the Debian package nats-server";
    // A port found free can be taken by another program before the server binds it; the server
    // then fails, and another port is tried.
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
      port_ = free_loopback_port();
      ASSERT_GT(port_, 0);
      start_server(server);
      if (HasFatalFailure()) return;
      listening = wait_until_listening();
    }
    ASSERT_TRUE(listening) << "nats-server did not start; its log:\n" << server_log();
  }

  // The node list, and the users the server lists: those node-users wrote, and the observer.
  virtual std::string list() const { return node_list(); }
  virtual std::string users() const { return conversion_.out; }
  virtual bool with_observer() const { return true; }

  // Writes the server's configuration, for port_.
  virtual void write_server_config(const std::string& server, const fs::path& config) {
    (void)server;
    write_config(config, port_, users(), dir_ / "jetstream", with_observer());
  }

  void start_server(const std::string& server) {
    const fs::path config = dir_ / "server.conf";
    write_server_config(server, config);
    if (HasFatalFailure()) return;
    const Outcome checked = check_config(server, config);
    ASSERT_EQ(checked.exit_status, 0) << checked.out << checked.err;

    server_.reset();
    if (log_ >= 0) close(log_);
    log_ = open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_, 0);
    ChildOptions serve;
    serve.args = {"-c", config};
    serve.stdout_fd = serve.stderr_fd = log_;
    server_ = std::make_unique<Child>(server, serve);
  }

  // Whether the server started last says that it listens on port_ and is ready: then it, and
  // no other program, holds the port. False if it fails or takes longer than 10 s.
  bool wait_until_listening() const {
    const std::string listening =
        "Listening for client connections on 127.0.0.1:" + std::to_string(port_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = server_log();
      if (log.find(listening) != std::string::npos &&
          log.find("Server is ready") != std::string::npos) {
        return true;
      }
      if (log.find("[FTL]") != std::string::npos) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string server_log() const {
    std::ifstream log(dir_ / "server.log");
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  }

  void TearDown() override {
    if (server_) {
      // SIGINT is nats-server's clean stop, with status 0.
      const Outcome stopped = server_->stop(SIGINT, 10s);
      EXPECT_EQ(stopped.exit_status, 0) << "signal " << stopped.signal;
    }
    if (log_ >= 0) close(log_);
    nats_CloseAndWait(5000);
  }

  fs::path seed_file(const Key& key) const { return dir_ / (std::string(key.name) + ".seed"); }

  // Logs in as `key`; the last try's client if none succeeded.
  std::unique_ptr<Client> client(const Key& key) {
    std::unique_ptr<Client> logged_in;
    for (int attempt = 0; attempt < login_tries; ++attempt) {
      logged_in = std::make_unique<Client>(port_, seed_file(key), &key);
      if (logged_in->status() == NATS_OK) break;
    }
    return logged_in;
  }

  const TempDir temp_;
  const fs::path dir_ = temp_.path();
  Outcome conversion_;
  int port_ = -1;
  int log_ = -1;
  std::unique_ptr<Child> server_;
};

TEST_F(NatsServer, HostileLinesAreReported) {
  using namespace expected;
  const std::vector<std::pair<int, std::string>> errors = {
      {1, header_row},
      {3, unsafe_key},
      {5, unsafe_name},
      {6, unsafe_name},
      {7, white_space},
      {8, white_space},
      {9, empty_name},
      {10, empty_token},
      {11, given_before + " line 2"},
      {12, key_length(57)},
      {13, lower_case_key},
      {14, bad_checksum},
      {15, not_user_key},
      {16, seed_key},
      {17, empty_key},
      {18, given_before + " line 4"},
      {19, reserved_name},
      {20, reserved_name},
      {21, reserved_name},
      {22, reserved_name},
  };
  std::size_t at = 0;
  for (const auto& [line, reason] : errors) {
    const std::string error = "error: line " + std::to_string(line) + ": " + reason + "\n";
    const std::size_t found = conversion_.err.find(error, at);
    EXPECT_NE(found, std::string::npos) << error;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(std::count(conversion_.err.begin(), conversion_.err.end(), '\n'), errors.size());
  EXPECT_EQ(conversion_.err.find(pasted.seed), std::string::npos) << "the seed was repeated";
  EXPECT_EQ(conversion_.out.find(pasted.seed), std::string::npos) << "the seed was written";
  EXPECT_EQ(conversion_.exit_status, 1);
  EXPECT_EQ(std::count(conversion_.out.begin(), conversion_.out.end(), '{'), 2 * 4);
}

struct Probe {
  const Key* node;
  std::string subject;  // subscribed to, or published on
  std::string sent_on;  // for a subscription: a subject it matches
  bool allowed;
};

std::vector<Probe> probes(const Key& node, const Key& other) {
  const std::string own = node.name, others = other.name;
  return {
      {&node, "central.a", "central.a", true},
      {&node, "central.a.b", "central.a.b", true},
      {&node, "errorCentral.a", "errorCentral.a", true},
      {&node, own + ".status", own + ".status", true},
      {&node, own + ".>", own + ".x.y", true},
      {&node, "central", "central", false},
      {&node, own, own, false},
      {&node, others + ".status", others + ".status", false},
      {&node, others + ".>", others + ".x", false},
      {&node, "secret.stuff", "secret.stuff", false},
      {&node, own + "x.status", own + "x.status", false},
      {&node, "*.status", own + ".status", false},
      {&node, ">", "other.x", false},
      // Named on lines that carried this node's key, or a key made from it.
      {&node, "edge3.status", "edge3.status", false},
  };
}

TEST_F(NatsServer, NodesPublishOnlyOnTheirSubjects) {
  auto watcher = client(observer);
  ASSERT_EQ(watcher->status(), NATS_OK) << watcher->error();
  for (const auto& [node, other] : {std::pair{&edge1, &edge2}, std::pair{&edge2, &edge1}}) {
    auto sender = client(*node);
    ASSERT_EQ(sender->status(), NATS_OK) << node->name << ": " << sender->error();
    natsSubscription* markers = watcher->subscribe(marker);
    ASSERT_NE(markers, nullptr);
    for (const Probe& probe : probes(*node, *other)) {
      if (probe.subject.find_first_of("*>") != std::string::npos) continue;  // not a subject
      SCOPED_TRACE(std::string(node->name) + " publishes on " + probe.subject);
      natsSubscription* watched = watcher->subscribe(probe.subject);
      ASSERT_NE(watched, nullptr);
      expect_probe(*sender, probe.subject, watched, markers, probe.allowed);
      natsSubscription_Unsubscribe(watched);
    }
  }
}

TEST_F(NatsServer, NodesSubscribeOnlyToTheirSubjects) {
  auto sender = client(observer);
  ASSERT_EQ(sender->status(), NATS_OK) << sender->error();
  for (const auto& [node, other] : {std::pair{&edge1, &edge2}, std::pair{&edge2, &edge1}}) {
    for (const Probe& probe : probes(*node, *other)) {
      SCOPED_TRACE(std::string(node->name) + " subscribes to " + probe.subject);
      auto receiver = client(*node);
      ASSERT_EQ(receiver->status(), NATS_OK) << receiver->error();
      natsSubscription* probed = receiver->subscribe(probe.subject);
      natsSubscription* markers = receiver->subscribe(marker);
      ASSERT_NE(probed, nullptr);
      ASSERT_NE(markers, nullptr);
      expect_probe(*sender, probe.sent_on, probed, markers, probe.allowed);
    }
  }
}

// A node may not subscribe to "_INBOX.>", where replies come by default; with its inbox under
// its own name, its requests get their answers.
TEST_F(NatsServer, ARequestNeedsAnInboxUnderTheNodesName) {
  auto service = client(observer);
  ASSERT_EQ(service->status(), NATS_OK) << service->error();
  ASSERT_TRUE(service->serve("central.service"));
  for (const auto& [prefix, answered] : {std::pair<const char*, bool>{nullptr, false},
                                         std::pair<const char*, bool>{"edge1._INBOX", true}}) {
    SCOPED_TRACE(prefix != nullptr ? prefix : "the default inbox");
    std::unique_ptr<Client> node;
    for (int attempt = 0; attempt < login_tries; ++attempt) {
      node = std::make_unique<Client>(port_, seed_file(edge1), &edge1, nullptr, nullptr, prefix);
      if (node->status() == NATS_OK) break;
    }
    ASSERT_EQ(node->status(), NATS_OK) << node->error();
    EXPECT_EQ(node->request("central.service"), answered ? "answer" : "");
  }
}

TEST_F(NatsServer, NoRejectedLineAddedAUser) {
  auto watcher = client(observer);
  EXPECT_EQ(watcher->status(), NATS_OK) << "the server takes logins: " << watcher->error();
  for (int attempt = 0; attempt < login_tries; ++attempt) {
    Client admin(port_, {}, nullptr, "admin", "secret");
    EXPECT_NE(admin.status(), NATS_OK) << "admin/secret logged in";
    EXPECT_NE(admin.error().find("Authorization Violation"), std::string::npos) << admin.error();
    for (const Key* key : rejected_keys) {
      Client intruder(port_, seed_file(*key), key);
      EXPECT_NE(intruder.status(), NATS_OK) << key->name << " logged in";
      EXPECT_NE(intruder.error().find("Authorization Violation"), std::string::npos)
          << key->name << ": " << intruder.error();
    }
  }
}

// The same server, listing the keys of the rejected lines as plain users: each logs in, so that
// their failing to log in above says that no entry let them in, not that a key is broken.
class NatsServerListingRejectedKeys : public NatsServer {
 protected:
  std::string users() const override {
    std::string users;
    for (const Key* key : rejected_keys)
      users += std::string("    { nkey: ") + key->public_key + " }\n";
    return users;
  }
};

TEST_F(NatsServerListingRejectedKeys, EachRejectedKeyLogsInWhereItIsListed) {
  for (const Key* key : rejected_keys) {
    auto listed = client(*key);
    EXPECT_EQ(listed->status(), NATS_OK) << key->name << ": " << listed->error();
  }
}

// A server whose users are what node-users writes for an empty node list, and nothing else.
class NatsServerOfAnEmptyNodeList : public NatsServer {
 protected:
  std::string list() const override { return ""; }
  bool with_observer() const override { return false; }
};

// A users list with no users loads, and the server then lets in every client, with credentials
// or none: a run that wrote no entry must never pass for one that did its work.
TEST_F(NatsServerOfAnEmptyNodeList, LetsEveryClientInSoNoEntryIsNoSuccess) {
  EXPECT_EQ(conversion_.out, "");
  EXPECT_EQ(conversion_.exit_status, 1);
  Client anyone(port_, {}, nullptr);
  EXPECT_EQ(anyone.status(), NATS_OK) << anyone.error();
  for (const std::string& list : {std::string("# 10.0.0.1,edge1,nkey-user=\n"),
                                  std::string("a,b\n"), std::string("a,*,nkey-user=x\n")}) {
    const Outcome conversion = run_program(NODE_USERS_PATH, list);
    EXPECT_EQ(conversion.out, "") << list;
    EXPECT_EQ(conversion.exit_status, 1) << list;
  }
}

// A server whose whole configuration node-users wrote from the operator's template: a user
// written by hand (the observer, allowed everything) beside the marker line where the nodes'
// entries go.
class NatsServerFromATemplate : public NatsServer {
 protected:
  std::string list() const override {
    return std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key +
           "\n10.1.0.12,edge2,nkey-user=" + edge2.public_key + "\n";
  }

  void write_server_config(const std::string& server, const fs::path& config) override {
    const fs::path config_template = dir_ / "server.conf.in";
    std::ofstream(config_template) << "listen: 127.0.0.1:" << port_ << "\n"
                                   << "authorization {\n  users = [\n"
                                   << "    { nkey: " << observer.public_key << " }\n"
                                   << "    # node-users entries\n"
                                   << "  ]\n}\n";
    // A comment, the marker leaves the template fit to load as it stands.
    const Outcome as_it_stands = check_config(server, config_template);
    ASSERT_EQ(as_it_stands.exit_status, 0) << as_it_stands.out << as_it_stands.err;
    write_file((dir_ / "nodes.csv").string(), list());
    ChildOptions options;
    options.args = {"--template", config_template, "-o", config, dir_ / "nodes.csv"};
    const Outcome written = run_program(NODE_USERS_PATH, "", options);
    ASSERT_EQ(written.exit_status, 0) << written.err;
    ASSERT_EQ(written.out, "");
  }
};

TEST_F(NatsServerFromATemplate, TheUserWrittenByHandAndTheNodesLogIn) {
  auto watcher = client(observer);
  ASSERT_EQ(watcher->status(), NATS_OK) << watcher->error();
  natsSubscription* status = watcher->subscribe("edge1.status");
  natsSubscription* markers = watcher->subscribe(marker);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(markers, nullptr);
  // Each node logs in; edge1 may publish on its own subjects, edge2 may not.
  for (const auto& [node, allowed] : {std::pair{&edge1, true}, std::pair{&edge2, false}}) {
    SCOPED_TRACE(node->name);
    auto sender = client(*node);
    ASSERT_EQ(sender->status(), NATS_OK) << sender->error();
    expect_probe(*sender, "edge1.status", status, markers, allowed);
  }
}

}  // namespace

namespace {

// Names and keys of every kind, good and bad, for node lists built at random.
const std::vector<std::string> good_names = {"edge1",        "edge-fra1-0001",
                                             "site1.edge",   "a.b.c",
                                             "caf\xc3\xa9",  "\xe2\x80\x8b",
                                             "\xef\xbb\xbf", "\xff\x80",
                                             "\xc2",         "x\xe2\x80",
                                             "{n}",          "#",
                                             "x$",           "[x]",
                                             "'q'",          ";",
                                             "central"};
const std::vector<std::string> bad_names = {
    "",    " ",  "a b", "edge1 q", ".a",   "a.", "a..b", ".",   "*",
    "a.>", "\"", "a\\", "\x01",    "\x7f", "$x", "_x",   "$JS", std::string(256, 'n')};

// A random node list, and how many entries it must give.
struct RandomList {
  std::string text;
  std::size_t entries = 0;
  bool all_good = true;
};

RandomList random_list(std::mt19937_64& random, std::uint64_t& next_key) {
  auto pick = [&random](const auto& from) { return from[random() % from.size()]; };
  RandomList list;
  std::vector<std::string> keys_seen;      // on any line
  std::vector<std::string> keys_accepted;  // on lines that got an entry
  const std::size_t lines = 1 + random() % 12;
  for (std::size_t i = 0; i < lines; ++i) {
    std::string name;
    bool good_name = true;
    switch (random() % 4) {
      case 0:
        name = pick(bad_names);
        good_name = false;
        break;
      case 1: {
        const std::string space = pick(expected::unicode_spaces);
        name = random() % 2 == 0 ? space + pick(good_names) : pick(good_names) + space;
        good_name = false;
        break;
      }
      default:
        name = pick(good_names);
        if (random() % 3 == 0) name += "." + pick(good_names);
    }
    std::string key;
    bool good_key = false;
    const std::string fresh = user_key(next_key++);
    switch (random() % 8) {
      case 0:
        if (!keys_seen.empty()) {
          key = pick(keys_seen);
          good_key = true;
          break;
        }
        [[fallthrough]];
      case 1:
      case 2:
      case 3:
        key = fresh;
        good_key = true;
        break;
      case 4:
        key = encode_seed(user_type, key_bytes(next_key++));
        break;
      case 5:
        key = pick(std::vector<std::string>{"", "0", "true", "1e5", "10k", "$X", "K}"});
        break;
      case 6:
        key = pick(std::vector<std::string>{fresh + "A", fresh.substr(0, 55), lower_case(fresh),
                                            broken_checksum(fresh)});
        break;
      default:
        key = encode_public_key(
            pick(std::vector<std::uint8_t>{account_type, server_type, operator_type}),
            key_bytes(next_key++));
    }
    if (good_key) keys_seen.push_back(key);
    const bool repeat =
        std::find(keys_accepted.begin(), keys_accepted.end(), key) != keys_accepted.end();
    const bool comment = random() % 10 == 0;
    if (comment) {
      list.text += "#";
    } else if (good_name && good_key && !repeat) {
      keys_accepted.push_back(key);
      ++list.entries;
    } else {
      list.all_good = false;
    }
    list.text += "10.2.0." + std::to_string(i) + "," + name + ",nkey-user=" + key +
                 (random() % 2 == 0 ? "\n" : "\r\n");
  }
  return list;
}

std::size_t entries_in(const std::string& out) {
  std::size_t count = 0;
  for (std::size_t at = out.find("\n\tnkey: "); at != std::string::npos;
       at = out.find("\n\tnkey: ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(NatsServerConfig, AcceptsWhatNodeUsersWritesForRandomNodeLists) {
  const std::string server = find_nats_server();
  ASSERT_FALSE(server.empty())
      << "nats-server is not installed: install the Debian package nats-server";
  const TempDir temp;
  const fs::path config = temp / "server.conf";

  std::mt19937_64 random(20261220);
  std::uint64_t next_key = 1000;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  constexpr int lists = 300;
  for (int n = 0; n < lists; ++n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << n << " lists checked";
    const RandomList list = random_list(random, next_key);
    SCOPED_TRACE("list " + std::to_string(n) + ":\n" + list.text);
    const Outcome conversion = run_program(NODE_USERS_PATH, list.text);
    EXPECT_EQ(entries_in(conversion.out), list.entries);
    EXPECT_EQ(conversion.exit_status, list.all_good && list.entries > 0 ? 0 : 1);
    write_config(config, 4222, conversion.out);
    const Outcome checked = check_config(server, config);
    ASSERT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  }
}

// The README's recipe: the server's own check, run by -o on the new file before the rename,
// keeps the old file when the server would refuse the new one.
TEST(NatsServerConfig, TheServersCheckKeepsAFileItWouldRefuse) {
  const std::string server = find_nats_server();
  ASSERT_FALSE(server.empty())
      << "nats-server is not installed: install the Debian package nats-server";
  const TempDir temp;
  write_file(temp / "nodes.csv",
             std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key + "\n");
  const std::string good = "listen: 127.0.0.1:4222\n";
  // The users in a file of their own, the whole authorization block, which the server's
  // configuration includes at its top level: each part can be checked alone.
  write_file(temp / "users.conf.in", std::string("authorization {\n  users = [\n    { nkey: ") +
                                         observer.public_key +
                                         " }\n    # node-users entries\n  ]\n}\n");
  write_file(temp / "server.conf", good + "include \"users.conf\"\n");
  // A hand-written user with a node's key: the server refuses a key given twice.
  write_file(temp / "twice.conf.in", std::string("authorization {\n  users = [\n    { nkey: ") +
                                         edge1.public_key +
                                         " }\n    # node-users entries\n  ]\n}\n");
  const std::string validate = server + " -t -c %s";
  struct Run {
    const char* what;
    std::vector<std::string> args;
    bool accepted;
  };
  const Run runs[] = {
      {"the included users", {"--template", "users.conf.in", "-o", "users.conf"}, true},
      {"a node's key given by hand too",
       {"--template", "twice.conf.in", "-o", "users.conf"},
       false},
      {"bare entries, no template", {"-o", "users.conf"}, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    write_file(temp / "users.conf", good);
    ChildOptions options;
    options.directory = temp.path();
    options.args = run.args;
    options.args.insert(options.args.end(), {"--validate", validate, "nodes.csv"});
    const Outcome outcome = run_program(NODE_USERS_PATH, "", options);
    if (run.accepted) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_NE(read_file(temp / "users.conf"), good);
      const Outcome whole = check_config(server, temp / "server.conf");
      EXPECT_EQ(whole.exit_status, 0) << whole.out << whole.err;
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_NE(outcome.err.find(" refused the new file (status 1)\n"), std::string::npos)
          << outcome.err;
      EXPECT_NE(outcome.err.find("error: left users.conf as it was\n"), std::string::npos);
      EXPECT_EQ(read_file(temp / "users.conf"), good);
    }
    EXPECT_EQ(names_in(temp.path()),
              (std::vector<std::string>{"nodes.csv", "server.conf", "twice.conf.in", "users.conf",
                                        "users.conf.in"}));
  }
}

// The signing key of the account: plain, scoped, or scoped as NATS's JavaScript library writes
// the scope, with the limits it leaves empty.
enum class SigningKind { plain, scoped, javascript };
const char* kind_name(SigningKind kind) {
  return kind == SigningKind::plain    ? "Plain"
         : kind == SigningKind::scoped ? "Scoped"
                                       : "ScopedAsJavaScriptWritesIt";
}
// For gtest, which would show the value's bytes.
void PrintTo(SigningKind kind, std::ostream* out) { *out << kind_name(kind); }

// A user JWT for each node, signed by the account's signing key, in a server in operator mode
// with the account preloaded: each node logs in with its JWT and its seed and gets exactly its
// three patterns, with each kind of signing key.
class NatsServerOfJwts : public ::testing::TestWithParam<SigningKind> {
 protected:
  void SetUp() override {
    server_path_ = find_nats_server();
    ASSERT_FALSE(server_path_.empty()) << "nats-server is not installed";
    const nlohmann::json signing_keys =
        scoped() ? scoped_signing_keys(signer_, GetParam() == SigningKind::javascript
                                                    ? javascript_scope()
                                                    : node_scope())
                 : nlohmann::json::array({signer_.public_key});
    account_jwt_ = account_jwt(operator_, account_, signing_keys);
    write_file(temp_ / "account.jwt", account_jwt_ + "\n");
    write_file(temp_ / "signer.nk", signer_.seed + "\n");
    ASSERT_EQ(chmod((temp_ / "signer.nk").c_str(), 0600), 0);
    // The observer, allowed everything, signed by the account's own key.
    const std::string observer_jwt = sign_jwt(
        {{"jti", "OBSERVER"},
         {"iat", 1700000000},
         {"iss", account_.public_key},
         {"sub", observer.public_key},
         {"name", "observer"},
         {"nats", {{"subs", -1}, {"data", -1}, {"payload", -1}, {"type", "user"}, {"version", 2}}}},
        account_);
    write_creds("observer", observer_jwt, observer.seed);
    port_ = free_loopback_port();
    start_server(account_jwt_);
  }

  // Starts the server, in place of the one running, with `account_jwt` preloaded.
  void start_server(const std::string& account_jwt) {
    stop_server();
    write_file(temp_ / "server.conf", "listen: 127.0.0.1:" + std::to_string(port_) +
                                          "\noperator: " + operator_jwt(operator_) +
                                          "\nresolver: MEMORY\nresolver_preload: {\n  " +
                                          account_.public_key + ": " + account_jwt + "\n}\n");
    log_ = open((temp_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildOptions serve;
    serve.args = {"-c", temp_ / "server.conf"};
    serve.stdout_fd = serve.stderr_fd = log_;
    server_ = std::make_unique<Child>(server_path_, serve);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(temp_ / "server.log").find("Server is ready") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(temp_ / "server.log");
      std::this_thread::sleep_for(20ms);
    }
  }

  void stop_server() {
    if (server_) server_->stop(SIGINT, 10s);
    server_.reset();
    if (log_ >= 0) close(log_);
    log_ = -1;
  }

  void TearDown() override {
    stop_server();
    nats_CloseAndWait(5000);
  }

  bool scoped() const { return GetParam() != SigningKind::plain; }

  void write_creds(const std::string& name, const std::string& jwt, const std::string& seed) {
    write_file(temp_ / (name + ".creds"), "-----BEGIN NATS USER JWT-----\n" + jwt +
                                              "\n------END NATS USER JWT------\n\n" +
                                              "-----BEGIN USER NKEY SEED-----\n" + seed +
                                              "\n------END USER NKEY SEED------\n");
  }

  // node-users' JWT lines for `nodes`, with more arguments; the lines by name.
  std::map<std::string, std::string> issue(const std::string& nodes,
                                           const std::vector<std::string>& more = {}) {
    write_file(temp_ / "nodes.csv", nodes);
    ChildOptions options;
    options.directory = temp_.path();
    options.args = {"--jwt", "signer.nk", "--account", "account.jwt"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.args.push_back("nodes.csv");
    const Outcome outcome = run_program(NODE_USERS_PATH, "", options);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    std::map<std::string, std::string> lines;
    std::string_view out = outcome.out;
    while (!out.empty()) {
      const std::string_view line = out.substr(0, out.find('\n'));
      out.remove_prefix(std::min(out.size(), line.size() + 1));
      const std::size_t tab = line.find('\t');
      EXPECT_NE(tab, std::string_view::npos) << line;
      if (tab != std::string_view::npos)
        lines[std::string(line.substr(0, tab))] = line.substr(tab + 1);
    }
    return lines;
  }

  // Logs in with the node's creds, given login_tries tries.
  std::unique_ptr<Client> client(const std::string& name) {
    const fs::path creds = temp_ / (name + ".creds");
    std::unique_ptr<Client> logged_in;
    for (int attempt = 0; attempt < login_tries; ++attempt) {
      logged_in =
          std::make_unique<Client>(port_, fs::path(), nullptr, nullptr, nullptr, nullptr, &creds);
      if (logged_in->status() != NATS_CONNECTION_AUTH_FAILED) break;
    }
    return logged_in;
  }

  const TempDir temp_;
  const TestKey operator_ = test_key(operator_type, 500);
  const TestKey account_ = test_key(account_type, 501);
  const TestKey signer_ = test_key(account_type, 502);
  std::string account_jwt_;
  std::string server_path_;
  int port_ = -1;
  int log_ = -1;
  std::unique_ptr<Child> server_;
};

TEST_P(NatsServerOfJwts, EachNodeGetsExactlyItsSubjects) {
  const std::string e_acute =
      "\xc3\xa9"
      "dge2";
  const std::map<std::string, std::string> jwts =
      issue(std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key + "\n10.1.0.12," +
            e_acute + ",nkey-user=" + edge2.public_key + "\n");
  ASSERT_EQ(jwts.size(), 2u);
  // Each JWT: signed by the signing key, for its node, with permissions only where unscoped.
  for (const auto& [name, jwt] : jwts) {
    EXPECT_TRUE(signed_by(jwt, signer_.public_key)) << name;
    const nlohmann::json claims = claims_of(jwt);
    EXPECT_EQ(claims["name"], name);
    EXPECT_EQ(claims["iss"], signer_.public_key);
    EXPECT_EQ(claims["nats"]["issuer_account"], account_.public_key);
    EXPECT_EQ(claims["nats"].contains("pub"), !scoped());
  }
  write_creds("edge1", jwts.at("edge1"), edge1.seed);
  write_creds("edge2", jwts.at(e_acute), edge2.seed);
  auto watcher = client("observer");
  ASSERT_EQ(watcher->status(), NATS_OK) << watcher->error() << read_file(temp_ / "server.log");
  natsSubscription* own = watcher->subscribe("edge1.status");
  natsSubscription* central = watcher->subscribe("central.status");
  natsSubscription* other = watcher->subscribe(e_acute + ".status");
  natsSubscription* markers = watcher->subscribe(marker);
  ASSERT_NE(markers, nullptr);
  auto edge = client("edge1");
  ASSERT_EQ(edge->status(), NATS_OK) << edge->error() << read_file(temp_ / "server.log");
  expect_probe(*edge, "edge1.status", own, markers, true);
  expect_probe(*edge, "central.status", central, markers, true);
  expect_probe(*edge, e_acute + ".status", other, markers, false);
  auto second = client("edge2");
  ASSERT_EQ(second->status(), NATS_OK) << second->error() << read_file(temp_ / "server.log");
  expect_probe(*second, e_acute + ".status", other, markers, true);
  expect_probe(*second, "edge1.status", own, markers, false);
  // What a node may receive: its own subjects, not another's, not every client's replies.
  natsSubscription* mine = edge->subscribe("edge1.cmd");
  natsSubscription* theirs = edge->subscribe(e_acute + ".cmd");
  natsSubscription* inboxes = edge->subscribe("_INBOX.x");
  natsSubscription* edge_markers = edge->subscribe(marker);
  ASSERT_NE(edge_markers, nullptr);
  for (const std::string& subject :
       std::vector<std::string>{"edge1.cmd", e_acute + ".cmd", "_INBOX.x"}) {
    ASSERT_TRUE(watcher->publish(subject, "probe"));
  }
  ASSERT_TRUE(watcher->publish(marker, "marker"));
  ASSERT_TRUE(watcher->flush());
  EXPECT_EQ(next_subject(edge_markers), marker);
  EXPECT_EQ(next_subject(mine, 1s), "edge1.cmd");
  EXPECT_EQ(next_subject(theirs, 0s), "");
  EXPECT_EQ(next_subject(inboxes, 0s), "");
}

TEST_P(NatsServerOfJwts, AnExpiredJWTIsRefused) {
  const std::map<std::string, std::string> jwts = issue(
      std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key + "\n", {"--expires", "1s"});
  ASSERT_EQ(jwts.size(), 1u);
  write_creds("edge1", jwts.at("edge1"), edge1.seed);
  EXPECT_EQ(client("edge1")->status(), NATS_OK) << "refused before it expired";
  std::this_thread::sleep_for(2100ms);
  EXPECT_NE(client("edge1")->status(), NATS_OK) << "an expired JWT logged in";
}

// The account revokes a node's key: the server refuses its old JWT, and a rerun over the old
// file signs that node anew, which the server takes, and leaves the other node's line as it was.
TEST_P(NatsServerOfJwts, ARevokedJWTIsSignedAnew) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  write_file(temp_ / "nodes.csv", std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key +
                                      "\n10.1.0.12,edge2,nkey-user=" + edge2.public_key + "\n");
  ChildOptions options;
  options.directory = temp_.path();
  options.args = {"--jwt", "signer.nk", "--account", "account.jwt", "-o", "jwts.txt", "nodes.csv"};
  setenv("SOURCE_DATE_EPOCH", std::to_string(now - 1000).c_str(), 1);
  const Outcome first = run_program(NODE_USERS_PATH, "", options);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string old = read_file(temp_ / "jwts.txt");
  auto line_of = [](const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + "\t") + name.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  write_creds("edge1", line_of(old, "edge1"), edge1.seed);
  write_creds("edge2", line_of(old, "edge2"), edge2.seed);
  EXPECT_EQ(client("edge1")->status(), NATS_OK) << read_file(temp_ / "server.log");

  nlohmann::json claims = claims_of(account_jwt_);
  claims["nats"]["revocations"] = {{edge1.public_key, now - 500}};
  const std::string revoking = sign_jwt(claims, operator_);
  write_file(temp_ / "account.jwt", revoking + "\n");
  start_server(revoking);
  EXPECT_NE(client("edge1")->status(), NATS_OK) << "a revoked JWT logged in";
  EXPECT_EQ(client("edge2")->status(), NATS_OK) << read_file(temp_ / "server.log");

  const Outcome again = run_program(NODE_USERS_PATH, "", options);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const std::string renewed = read_file(temp_ / "jwts.txt");
  EXPECT_EQ(line_of(renewed, "edge2"), line_of(old, "edge2"));
  EXPECT_NE(line_of(renewed, "edge1"), line_of(old, "edge1"));
  write_creds("edge1", line_of(renewed, "edge1"), edge1.seed);
  EXPECT_EQ(client("edge1")->status(), NATS_OK) << read_file(temp_ / "server.log");
}

INSTANTIATE_TEST_SUITE_P(SigningKeys, NatsServerOfJwts,
                         ::testing::Values(SigningKind::plain, SigningKind::scoped,
                                           SigningKind::javascript),
                         [](const ::testing::TestParamInfo<SigningKind>& info) {
                           return kind_name(info.param);
                         });

// The account that --make-account makes, in a server started with its include, the resolver's
// directory moved by a setting after the include: the nodes' JWTs that --jwt signs log in, each
// with exactly its three patterns, and the system user's creds ask the server to take the
// account's JWT.
class NatsServerOfAMadeAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string server = find_nats_server();
    ASSERT_FALSE(server.empty()) << "nats-server is not installed";
    ChildOptions options;
    options.directory = temp_.path();
    options.args = {"--make-account", "fleet"};
    const Outcome made = run_program(NODE_USERS_PATH, "", options);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    account_ = read_file(temp_ / "fleet/account.jwt");
    ASSERT_TRUE(account_.ends_with('\n'));
    account_.pop_back();
    account_key_ = claims_of(account_)["sub"];

    // The nodes' JWTs, and an observer allowed everything, signed by the account's own key.
    write_file(temp_ / "nodes.csv", std::string("10.1.0.11,edge1,nkey-user=") + edge1.public_key +
                                        "\n10.1.0.12,edge2,nkey-user=" + edge2.public_key + "\n");
    options.args = {"--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt",
                    "-o",    "nodes.jwt",      "nodes.csv"};
    const Outcome signed_nodes = run_program(NODE_USERS_PATH, "", options);
    ASSERT_EQ(signed_nodes.exit_status, 0) << signed_nodes.err;
    const std::string lines = read_file(temp_ / "nodes.jwt");
    for (const Key* node : {&edge1, &edge2}) {
      const std::size_t at = lines.find(std::string(node->name) + "\t") + 6;
      write_creds(node->name, lines.substr(at, lines.find('\n', at) - at), node->seed);
    }
    std::string seed = read_file(temp_ / "fleet/account.nk");
    seed.pop_back();
    TestKey account{.public_key = account_key_, .seed = seed, .seed_bytes = {}};
    ASSERT_TRUE(read_nkey_seed(seed, account_type, account.seed_bytes.data()));
    write_creds(
        "observer",
        sign_jwt(
            {{"jti", "OBSERVER"},
             {"iat", 1700000000},
             {"iss", account_key_},
             {"sub", observer.public_key},
             {"name", "observer"},
             {"nats",
              {{"subs", -1}, {"data", -1}, {"payload", -1}, {"type", "user"}, {"version", 2}}}},
            account),
        observer.seed);

    ASSERT_EQ(mkdir((temp_ / "jwt").c_str(), 0700), 0);
    port_ = free_loopback_port();
    write_file(temp_ / "server.conf", "listen: 127.0.0.1:" + std::to_string(port_) +
                                          "\ninclude \"fleet/server-auth.conf\"\n"
                                          "resolver: { type: full, dir: \"" +
                                          temp_ / "jwt" + "\", allow_delete: false }\n");
    start();
  }

  // Starts the server, its log new, and waits until it is ready.
  void start() {
    if (log_ >= 0) close(log_);
    log_ = open((temp_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string server = find_nats_server();
    ChildOptions serve;
    serve.args = {"-c", temp_ / "server.conf"};
    serve.stdout_fd = serve.stderr_fd = log_;
    server_ = std::make_unique<Child>(server, serve);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(temp_ / "server.log").find("Server is ready") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(temp_ / "server.log");
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (server_) server_->stop(SIGINT, 10s);
    if (log_ >= 0) close(log_);
    nats_CloseAndWait(5000);
  }

  void write_creds(const std::string& name, const std::string& jwt, const std::string& seed) {
    write_file(temp_ / (name + ".creds"), "-----BEGIN NATS USER JWT-----\n" + jwt +
                                              "\n------END NATS USER JWT------\n\n" +
                                              "-----BEGIN USER NKEY SEED-----\n" + seed +
                                              "\n------END USER NKEY SEED------\n");
  }

  // A client of `creds`, tried twice: now and then the C client (3.4.1) sends no signature of
  // the server's nonce, with NKeys as with creds (one login in a few hundred; the server logs
  // "Signature missing"). A key that may not log in fails both times.
  std::unique_ptr<Client> client(const std::string& creds) const {
    const fs::path path = temp_ / creds;
    auto made =
        std::make_unique<Client>(port_, fs::path(), nullptr, nullptr, nullptr, nullptr, &path);
    if (made->status() != NATS_CONNECTION_AUTH_FAILED) return made;
    return std::make_unique<Client>(port_, fs::path(), nullptr, nullptr, nullptr, nullptr, &path);
  }

  const TempDir temp_;
  std::string account_, account_key_;
  int port_ = -1;
  int log_ = -1;
  std::unique_ptr<Child> server_;
};

TEST_F(NatsServerOfAMadeAccount, EachNodeGetsExactlyItsSubjects) {
  auto observer_client = client("observer.creds");
  ASSERT_EQ(observer_client->status(), NATS_OK)
      << observer_client->error() << read_file(temp_ / "server.log");
  for (const auto& [node, other] : {std::pair{&edge1, &edge2}, std::pair{&edge2, &edge1}}) {
    const std::string creds = std::string(node->name) + ".creds";
    auto sender = client(creds);
    ASSERT_EQ(sender->status(), NATS_OK) << sender->error() << read_file(temp_ / "server.log");
    natsSubscription* markers = observer_client->subscribe(marker);
    ASSERT_NE(markers, nullptr);
    for (const Probe& probe : probes(*node, *other)) {
      {
        SCOPED_TRACE(std::string(node->name) + " subscribes to " + probe.subject);
        auto receiver = client(creds);
        natsSubscription* own_markers = receiver->subscribe(marker);
        ASSERT_NE(own_markers, nullptr) << receiver->error() << read_file(temp_ / "server.log");
        // A refusal may come back before the subscription's flush does, which then fails.
        natsSubscription* probed = receiver->subscribe(probe.subject);
        if (probed == nullptr) {
          EXPECT_FALSE(probe.allowed);
        } else {
          expect_probe(*observer_client, probe.sent_on, probed, own_markers, probe.allowed);
        }
      }
      if (probe.subject.find_first_of("*>") != std::string::npos) continue;  // not a subject
      SCOPED_TRACE(std::string(node->name) + " publishes on " + probe.subject);
      natsSubscription* watched = observer_client->subscribe(probe.subject);
      ASSERT_NE(watched, nullptr);
      expect_probe(*sender, probe.subject, watched, markers, probe.allowed);
      natsSubscription_Unsubscribe(watched);
    }
  }
}

// system.creds, as the C client reads it, logs in as the system user, who may ask the server to
// take an account's JWT and nothing else; the full resolver keeps both accounts in its directory.
TEST_F(NatsServerOfAMadeAccount, TheSystemUserUpdatesTheAccount) {
  auto system = client("fleet/system.creds");
  ASSERT_EQ(system->status(), NATS_OK) << system->error() << read_file(temp_ / "server.log");
  const std::string answer = system->request("$SYS.REQ.CLAIMS.UPDATE", account_);
  ASSERT_FALSE(answer.empty()) << read_file(temp_ / "server.log");
  const nlohmann::json data = nlohmann::json::parse(answer)["data"];
  EXPECT_EQ(data["code"], 200) << answer;
  EXPECT_EQ(data["account"], account_key_) << answer;
  EXPECT_EQ(data["message"], "jwt updated") << answer;
  EXPECT_EQ(system->request("$SYS.REQ.SERVER.PING"), "") << "the system user may do more";
  const std::string system_key = claims_of(read_file(temp_ / "fleet/system.jwt"))["sub"];
  EXPECT_EQ(names_in(temp_ / "jwt"),
            (std::vector<std::string>{std::min(account_key_, system_key) + ".jwt",
                                      std::max(account_key_, system_key) + ".jwt"}));
}

// --revoke, then a restart with the include's new preload: the old JWTs of a removed, a re-keyed
// and a renamed node are refused, and the renamed node's new JWT, of the same key, logs in.
TEST_F(NatsServerOfAMadeAccount, RevokedJwtsAreRefusedAndTheRenamedNodesNewOneLogsIn) {
  ChildOptions options;
  options.directory = temp_.path();
  const std::vector<std::string> sign = {
      "--jwt", "fleet/nodes.nk", "--account", "fleet/account.jwt", "-o", "nodes.jwt", "nodes.csv"};
  auto line = [&](const std::string& lines, const std::string& name) {
    const std::size_t at = lines.find(name + "\t") + name.size() + 1;
    return lines.substr(at, lines.find('\n', at) - at);
  };
  auto node = [](const std::string& name, const Key& key) {
    return "10.1.0.1," + name + ",nkey-user=" + key.public_key + "\n";
  };
  write_file(temp_ / "nodes.csv",
             node("edge1", edge1) + node("edge2", edge2) + node("edge3", edge3));
  options.args = sign;
  const Outcome first = run_program(NODE_USERS_PATH, "", options);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string old = read_file(temp_ / "nodes.jwt");
  for (const Key* key : {&edge1, &edge2, &edge3}) {
    write_creds(std::string(key->name) + "-old", line(old, key->name), key->seed);
    EXPECT_EQ(client(std::string(key->name) + "-old.creds")->status(), NATS_OK)
        << key->name << read_file(temp_ / "server.log");
  }
  // edge1 renamed, edge2 given a new key, edge3 removed.
  write_file(temp_ / "nodes.csv", node("edge1r", edge1) + node("edge2", queue));
  options.args = sign;
  options.args.insert(options.args.end(), {"--revoke", "fleet/operator-signing.nk"});
  const Outcome revoked = run_program(NODE_USERS_PATH, "", options);
  ASSERT_EQ(revoked.exit_status, 0) << revoked.err;
  const std::string now = read_file(temp_ / "nodes.jwt");
  write_creds("edge1r", line(now, "edge1r"), edge1.seed);
  write_creds("edge2-new", line(now, "edge2"), queue.seed);
  server_->stop(SIGINT, 10s);
  start();
  for (const char* name : {"edge1", "edge2", "edge3"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client(std::string(name) + "-old.creds")->status(), NATS_CONNECTION_AUTH_FAILED)
        << read_file(temp_ / "server.log");
  }
  for (const char* creds : {"edge1r.creds", "edge2-new.creds"}) {
    SCOPED_TRACE(creds);
    EXPECT_EQ(client(creds)->status(), NATS_OK) << read_file(temp_ / "server.log");
  }
}

}  // namespace
