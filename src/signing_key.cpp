/*
 * Loads an account's signing key from a seed file and accepts it only if the account's JWT names
 * that key. load() first has load_seed() turn the seed into the secret key and its public form,
 * then has check_account() read the JWT and pass it to take_account(), which looks for that public
 * form in the claims. The order matters, since the second step compares with the issuer_ and words
 * its messages with the seed_name_ that the first one set. sign() needs the secret key that
 * load_seed() leaves. The base64url functions at the top take the JWT's parts to bytes, and bytes
 * to such text.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "ending_signals.h"
#include "io.h"
#include "nkey.h"

namespace {

using nlohmann::json;

// A character's place here is its 6-bit value, for encoding and decoding alike: A is 0, - is 62
// and _ is 63. Changing the order changes both directions.
constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A seed file holds a seed of 58 characters and a line end; room for a little more, to tell.
constexpr std::size_t seed_file_room = 256;

// The subjects every node gets, and the scope's form of its own.
const std::set<std::string> scoped_allow = {"central.>", "errorCentral.>", "{{name()}}.>"};

// Why a scope's template may not serve, or empty: it must grant publish and subscribe on exactly
// the three patterns, deny nothing and limit nothing.
std::string scope_fault(const json& scope) {
  // Each reason returned is the rest of a sentence that take_account() begins with the key's name,
  // so it starts with a verb. The first fault found ends the check. A key with no template arrives
  // here as null and stops at this line.
  if (!scope.is_object()) return "has no template";
  for (const auto& [field, value] : scope.items()) {
    if (field == "pub" || field == "sub") {
      const std::string what = field == "pub" ? "publish" : "subscribe";
      if (!value.is_object()) return "has a " + field + " that is no object";
      for (const auto& [part, list] : value.items()) {
        if (part != "allow" && part != "deny") return "has " + field + "." + part;
        if (!list.is_null() && !list.is_array())
          return "has a " + field + "." + part + " that is no list";
      }
      // A deny list that is null or empty denies nothing, so it passes.
      if (value.contains("deny") && !value["deny"].is_null() && !value["deny"].empty()) {
        return "denies a node some subjects to " + what;
      }
      // A set, so that the order of the subjects and repeats among them make no difference. Where
      // allow is missing or null the set stays empty, and the second loop below then reports
      // central.>, the first of the three in sorted order.
      std::set<std::string> allowed;
      if (value.contains("allow") && value["allow"].is_array()) {
        for (const json& subject : value["allow"]) {
          if (!subject.is_string()) return "allows " + what + " on something that is no subject";
          allowed.insert(subject.get<std::string>());
        }
      }
      // The two loops together test that the sets are equal: this one finds a subject too many,
      // the next one a subject too few.
      for (const std::string& subject : allowed) {
        if (!scoped_allow.contains(subject)) return "allows " + what + " on " + subject;
      }
      for (const std::string& subject : scoped_allow) {
        if (!allowed.contains(subject)) return "lacks " + what + " on " + subject;
      }
    } else if (field == "subs" || field == "data" || field == "payload") {
      if (!value.is_number_integer() || value.get<std::int64_t>() != -1) {
        return "limits " + field + " (-1 is none; 0 would close every node's connection)";
      }
    } else if (field == "resp") {
      return "allows responses, which the nodes' entries do not";
    } else if (field == "bearer_token") {
      if (!value.is_boolean() || value.get<bool>()) {
        return "makes the JWTs bearer tokens: a node could log in without its seed";
      }
    } else if (field == "src" || field == "times" || field == "locale" ||
               field == "times_location" || field == "allowed_connection_types") {
      // Null and an empty list or object set no limit, so a template that spells these fields out
      // without content still passes.
      if (!value.is_null() && !value.empty()) return "limits a node's " + field;
    } else {
      // An unknown field is refused rather than passed over, since it might restrict or widen what
      // a node gets. A field that should be accepted needs a branch of its own above.
      return "has " + field + ", which node-users does not know";
    }
  }
  // The loop above sees only the fields that are there, so those that must be there are looked for
  // separately.
  for (const char* field : {"pub", "sub"}) {
    if (!scope.contains(field)) return std::string("lacks ") + field;
  }
  for (const char* field : {"subs", "data", "payload"}) {
    if (!scope.contains(field))
      return std::string("lacks ") + field + " of -1: 0 would close every node's connection";
  }
  return {};
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string text;
  append_base64url(text, bytes);
  return text;
}

void append_base64url(std::string& text, std::string_view bytes) {
  // held keeps the bits not yet written, and bits their number, at most 4 between bytes. For the
  // bytes "Ma" (77, 97): 77 gives 19, T, and leaves 2 bits of value 1; then 1 << 8 | 97 is 353,
  // which gives 22, W, and leaves 4 bits of value 1.
  unsigned held = 0, bits = 0;
  for (const char c : bytes) {
    held = held << 8 | static_cast<unsigned char>(c);
    bits += 8;
    // A loop and not a single test, because 4 bits left over and 8 new ones make 12, which is two
    // characters.
    while (bits >= 6) {
      bits -= 6;
      text += base64url_alphabet[held >> bits & 63];
    }
    held &= (1u << bits) - 1;
  }
  // Bits left at the end are filled up with zeros on the right: in the example above 1 << 2 is 4,
  // E, so "Ma" becomes "TWE". No padding follows.
  if (bits > 0) text += base64url_alphabet[held << (6 - bits) & 63];
}

bool from_base64url(std::string_view text, std::string& bytes) {
  // Each character's value, by a table: -o reads back a JWT for every node of an old list.
  static constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table;
    // -1 marks a byte outside the alphabet, which is why the table's type is signed.
    table.fill(-1);
    for (std::size_t at = 0; at < base64url_alphabet.size(); ++at) {
      table[static_cast<unsigned char>(base64url_alphabet[at])] = static_cast<std::int8_t>(at);
    }
    return table;
  }();
  // Room for the most bytes the text can give, so that out stays inside the buffer: 3 characters
  // give 3 * 3 / 4 = 2 bytes. On a false return the contents of bytes are of no use.
  bytes.resize(text.size() * 3 / 4);
  char* out = bytes.data();
  unsigned held = 0, bits = 0;
  for (const char c : text) {
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) return false;
    held = held << 6 | static_cast<unsigned>(value);
    bits += 6;
    // "TWE" is 19, 22, 4: 19 << 6 | 22 is 1238, whose upper 8 bits are 77, M, with 6 left; 6 << 6
    // | 4 is 388, which gives 97, a, with 0 left. "TWF" would leave 1 and be refused, so that two
    // texts cannot stand for the same bytes.
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>(held >> bits);
      held &= (1u << bits) - 1;
    }
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  // A last character's unused bits are 0, and one character alone makes no byte.
  return held == 0 && text.size() % 4 != 1;
}

SigningKey::~SigningKey() {
  if (secret_ == nullptr) return;
  // The registration made in load_seed() is withdrawn before the memory is freed, so that it does
  // not outlast what it points to.
  ending_signals::wipe_on_end(nullptr, 0);
  sodium_free(secret_);
}

bool SigningKey::load(const char* seed_file, const char* account_file, std::int64_t now,
                      const Logger& log) {
  // This comes before any other use of the library, guarded memory included. A result of 1 means
  // that it was already started, so only a negative one is a failure.
  if (sodium_init() < 0) {
    log.error({"the crypto library cannot start"});
    return false;
  }
  return load_seed(seed_file, log) && check_account(account_file, now, log);
}

bool SigningKey::load_seed(const char* seed_file, const Logger& log) {
  seed_name_ = printable(seed_file);
  const std::string& name = seed_name_;
  const int fd = open_file(seed_file, O_RDONLY);
  if (fd < 0) {
    log.error({"opening ", name, ": ", std::strerror(errno)});
    return false;
  }
  struct stat status {};
  // Asked of the open descriptor and not of the path, so that the type and mode are those of the
  // very file that is read below.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    log.error({name, " is not a regular file: a seed is kept in one"});
    return false;
  }
  // Any permission bit of group or others is enough to refuse: 0640 & 077 is 040, while 0600 and
  // 0400 give 0.
  if ((status.st_mode & 077) != 0) {
    close(fd);
    log.error({name,
               " may be read or written by its group or others, and holds a secret: "
               "make it its owner's alone (chmod 600 ",
               name, ")"});
    return false;
  }
  // The seed's text and its bytes lie in guarded memory only, wiped when freed.
  auto* text = static_cast<char*>(sodium_malloc(seed_file_room));
  auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
  secret_ = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  // Registered before the key is written into it, so that there is no moment when the memory holds
  // the key unregistered.
  if (secret_ != nullptr) ending_signals::wipe_on_end(secret_, crypto_sign_SECRETKEYBYTES);
  // sodium_free() does nothing with a null pointer, so both can be passed whichever allocation
  // failed. secret_ is left to the destructor.
  if (text == nullptr || seed == nullptr || secret_ == nullptr) {
    close(fd);
    sodium_free(text);
    sodium_free(seed);
    log.error({"keeping the seed of ", name, ": out of memory"});
    return false;
  }
  std::size_t size = 0;
  ssize_t got;
  while (size < seed_file_room && (got = read_some(fd, text + size, seed_file_room - size)) > 0) {
    size += static_cast<std::size_t>(got);
  }
  // Kept at once, since close() and the calls after it may change errno. It means something only
  // where got is negative.
  const int error = errno;
  close(fd);
  std::string_view held(text, size);
  // At most one line end is taken off, "\n" or "\r\n"; the newline has to go first for the "\r"
  // before it to be at the end.
  if (held.ends_with('\n')) held.remove_suffix(1);
  if (held.ends_with('\r')) held.remove_suffix(1);
  std::string_view fault;
  // A full buffer means at least 256 bytes, perhaps cut off, so its text is not tried as a seed.
  // The branches after the account seed all fail, and differ only in telling the operator what the
  // file holds instead.
  if (size == seed_file_room) {
    fault = " holds more than a seed";
  } else if (read_nkey_seed(held, account_prefix, seed)) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, seed);
    issuer_ = public_nkey(account_prefix, public_key);
  } else if (read_nkey_seed(held, user_prefix, seed)) {
    fault = " holds a user's seed: the JWTs are signed by an account's signing key";
  } else if (read_nkey_seed(held, operator_prefix, seed)) {
    fault = " holds an operator's seed: the JWTs are signed by an account's signing key";
  } else if (PublicKey key; read_public_nkey(held, account_prefix, key)) {
    fault = " holds a public key: the JWTs are signed with the key's seed, SA...";
  } else {
    fault = " holds no account seed with a valid checksum";
  }
  sodium_free(text);
  sodium_free(seed);
  // Tested before fault, because text cut short by a failed read would otherwise be reported as a
  // bad seed.
  if (got < 0) {
    log.error({"reading ", name, ": ", std::strerror(error)});
    return false;
  }
  if (!fault.empty()) {
    log.error({name, fault});
    return false;
  }
  return true;
}

bool SigningKey::check_account(const char* account_file, std::int64_t now, const Logger& log) {
  const std::string name = printable(account_file);
  constexpr std::size_t most = std::size_t{1} << 20;  // far more than any account's JWT
  std::string text;
  if (!read_named_file(account_file, most, text, log)) return false;
  static_assert(most == 1048576, "the message below names the largest account JWT");
  // Exactly 1048576 bytes still pass; one more is refused.
  if (text.size() > most) {
    log.error({name, " is no account JWT that can serve: it is longer than 1048576 bytes"});
    return false;
  }
  return take_account(std::move(text), name, now, log);
}

bool SigningKey::take_account(std::string text, std::string_view name, std::int64_t now,
                              const Logger& log) try {
  // Cleared first, so that a refusal does not leave the answers of an earlier call.
  scoped_ = false;
  account_.clear();
  auto refuse = [&log, &name](std::string_view why) {
    log.error({name, " is no account JWT that can serve: ", why});
    return false;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Where there is no dot at all, first + 1 wraps round to 0 and the second search finds none
  // either, so the test below covers that case too.
  const std::size_t first = text.find('.'), second = text.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      text.find('.', second + 1) != std::string::npos) {
    return refuse("not three parts joined by '.'");
  }
  std::string header_bytes, claims_bytes, signature;
  if (!from_base64url(std::string_view(text).substr(0, first), header_bytes) ||
      !from_base64url(std::string_view(text).substr(first + 1, second - first - 1), claims_bytes) ||
      !from_base64url(std::string_view(text).substr(second + 1), signature)) {
    return refuse("a part is not base64url");
  }
  const json header = json::parse(header_bytes, nullptr, false);
  if (header != json{{"typ", "JWT"}, {"alg", "ed25519-nkey"}}) {
    return refuse("its header is not {\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}");
  }
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and
  // fails the next test.
  const json claims = json::parse(claims_bytes, nullptr, false);
  if (!claims.is_object() || !claims.contains("nats") || !claims["nats"].is_object()) {
    return refuse("its claims are no JSON object with \"nats\"");
  }
  const json& nats = claims["nats"];
  // A member that is missing reads as null, which equals neither expected value.
  if (nats.value("type", json()) != "account") return refuse("its type is not account");
  if (nats.value("version", json()) != 2) return refuse("its version is not 2");
  PublicKey account, operator_key;
  const json sub = claims.value("sub", json()), iss = claims.value("iss", json());
  if (!sub.is_string() || !read_public_nkey(sub.get<std::string>(), account_prefix, account)) {
    return refuse("its sub is not an account's public key");
  }
  if (!iss.is_string() ||
      !read_public_nkey(iss.get<std::string>(), operator_prefix, operator_key)) {
    return refuse("its iss is not an operator's public key");
  }
  // The signature covers the encoded text up to the second dot, header and first dot included, not
  // the decoded bytes. The size is tested first because the library reads 64 bytes whatever the
  // string holds.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), second,
                                  operator_key.data()) != 0) {
    return refuse("its signature is not its issuer's");
  }
  // A JWT without exp has no end. One whose exp equals now has already expired: at 1000, an exp of
  // 1000 is refused and 1001 passes.
  if (claims.contains("exp")) {
    const json& exp = claims["exp"];
    if (!exp.is_number_integer()) return refuse("its exp is no time");
    if (exp.get<std::int64_t>() <= now) return refuse("it has expired");
  }
  account_ = sub.get<std::string>();
  // The account's own key needs no entry among its signing keys, and carries no scope.
  if (issuer_ == account_) return true;
  if (nats.contains("signing_keys") && nats["signing_keys"].is_array()) {
    // An entry is either the bare key, which is unscoped, or an object with a kind and a template.
    // The first entry that matches issuer_ decides, and later ones are not looked at.
    for (const json& key : nats["signing_keys"]) {
      if (key.is_string() && key.get<std::string>() == issuer_) return true;
      if (!key.is_object() || key.value("key", json()) != issuer_) continue;
      if (key.value("kind", json()) != "user_scope") {
        return refuse("the signing key of " + seed_name_ +
                      " is of a kind node-users does not know");
      }
      const std::string fault = scope_fault(key.value("template", json()));
      if (!fault.empty()) {
        return refuse("the scope of " + seed_name_ + "'s key " + fault +
                      ": each node must get exactly its own subjects");
      }
      // Set only once the template has passed, as a scoped key's JWTs carry no permissions and
      // rely on it wholly.
      scoped_ = true;
      return true;
    }
  }
  log.error({seed_name_, "'s key is not a signing key of account ", account_});
  return false;
} catch (const nlohmann::json::exception&) {
  // Logged directly, because refuse is a local of the try block and out of scope here, while the
  // parameters log and name are not.
  log.error({name,
             " is no account JWT that can serve: its claims are not of the form of an "
             "account's"});
  return false;
}

void SigningKey::sign(std::string_view message, unsigned char* signature) const {
  // Reads secret_ unchecked, so load() must have succeeded first. The length is not asked for, as
  // it is the same for every message.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
}
