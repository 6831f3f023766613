/*
 * Allows or refuses an account push by comparing three things: who signed the account, which
 * operator is named beside it, and which account the pushing user belongs to. check_fleet takes
 * operator.jwt first and server-auth.conf second. operator_fault examines the JWT found there and
 * fills an Operator, which must accept the account's issuer and whose system account must be the
 * user's. For the include, setting first picks the values out of the configuration text. The first
 * file that fails ends the check with false, and an absent one is passed over.
 */
#include "account/fleet_check.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jwts/account_jwt.h"
#include "lines/encodings.h"
#include "lines/nkey.h"
#include "replace/file_target.h"
#include "system/named_file.h"

using nlohmann::json;

namespace {

// An operator's JWT is a few hundred bytes, a few more with signing keys; the include holds
// two accounts' JWTs and a little more.
constexpr std::size_t most_operator_jwt = std::size_t{1} << 20;
// With most_account_jwt at 67108864 bytes this is 2 * 67108864 + 1048576 = 135266304, the number
// asserted below. Changing most_account_jwt stops the build until that number is changed too.
constexpr std::size_t most_include = 2 * most_account_jwt + (std::size_t{1} << 20);
static_assert(most_operator_jwt == 1048576 && most_include == 135266304,
              "the messages name the sizes");

// What an operator's JWT names.
struct Operator {
  std::string key;                        // its sub
  std::string system_account;             // "" where it names none
  std::vector<std::string> signing_keys;  // the keys that sign for it
  bool signs(std::string_view issuer) const {
    return issuer == key ||
           std::find(signing_keys.begin(), signing_keys.end(), issuer) != signing_keys.end();
  }
};

// Whether `value` is the public NKey of kind `prefix`.
bool is_key(const json& value, std::uint8_t prefix) {
  PublicKey key;
  // The type is tested first because get<std::string>() throws on any other JSON type. The decoded
  // key is dropped: only whether it can be read matters here.
  return value.is_string() && read_public_nkey(value.get<std::string>(), prefix, key);
}

// Why `text` is no operator's JWT that can serve, or "" with `named` filled from it: its parts,
// its header, its claims an operator's, and its signature by its own key or a signing key.
std::string_view operator_fault(std::string_view text, Operator& named) {
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  // In "a.b.c" the dots are at 1 and 3. With no dot at all, first is npos and first + 1 wraps to
  // 0, so the second search finds nothing either and the text is refused below.
  const std::size_t first = text.find('.'), second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return "not three parts joined by '.'";
  }
  std::string header, claims_text, signature;
  if (!from_base64url(text.substr(0, first), header) ||
      !from_base64url(text.substr(first + 1, second - first - 1), claims_text) ||
      !from_base64url(text.substr(second + 1), signature)) {
    return "a part is not base64url";
  }
  // The two are compared as JSON values, so the spacing and the order of the keys in the header
  // make no difference.
  if (json::parse(header, nullptr, false) != json::parse(jwt_header)) {
    return "its header is not {\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}";
  }
  const json claims = json::parse(claims_text, nullptr, false);
  // Text that does not parse gives a value that is no object. The test below asks is_object()
  // first, so the iterator is never dereferenced in that case.
  const auto nats = claims.is_object() ? claims.find("nats") : claims.end();
  if (!claims.is_object() || nats == claims.end() || !nats->is_object()) {
    return "its claims are no JSON object with \"nats\"";
  }
  if (nats->value("type", json()) != "operator") return "its type is not operator";
  const json sub = claims.value("sub", json()), iss = claims.value("iss", json());
  PublicKey issuer;
  if (!is_key(sub, operator_prefix)) return "its sub is not an operator's public key";
  if (!iss.is_string() || !read_public_nkey(iss.get<std::string>(), operator_prefix, issuer)) {
    return "its iss is not an operator's public key";
  }
  // The signed bytes are the encoded header and claims with the dot between them: for "a.b.c", the
  // 3 bytes "a.b". The length is tested first because the verification reads crypto_sign_BYTES
  // bytes whatever the string holds.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), second,
                                  issuer.data()) != 0) {
    return "its signature is not its issuer's";
  }
  named = {.key = sub.get<std::string>(), .system_account = {}, .signing_keys = {}};
  if (const auto keys = nats->find("signing_keys"); keys != nats->end() && keys->is_array()) {
    for (const json& key : *keys) {
      // An entry that is no operator key is skipped, not refused: it just cannot sign for this
      // operator.
      if (is_key(key, operator_prefix)) named.signing_keys.push_back(key.get<std::string>());
    }
  }
  // The signature was verified with the key that the JWT itself names in iss, which proves only
  // that the holder of that key signed it. This ties that key to the operator: it must be the sub
  // or a listed signing key.
  if (!named.signs(iss.get<std::string>())) {
    return "it is signed by neither its own key nor one of its signing keys";
  }
  if (const auto system = nats->find("system_account"); system != nats->end()) {
    if (!is_key(*system, account_prefix)) return "its system_account is not an account's key";
    named.system_account = system->get<std::string>();
  }
  return {};
}

// The value of the last line "NAME: VALUE" (or "NAME = VALUE", or "NAME VALUE") of a server's
// configuration `text`, its quotes dropped; "" if no line sets NAME. A later setting wins.
std::string setting(std::string_view text, std::string_view name) {
  std::string value;
  for (std::size_t at = 0; at < text.size();) {
    // The last line may lack its '\n': find then gives npos, end becomes the text's size, and at
    // moves past it, which ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (!line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    // A separator must follow the name at once, so "operators: X" does not set "operator".
    if (line.empty() || line.find_first_of(":= \t") != 0) continue;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.starts_with(':') || line.starts_with('=')) line.remove_prefix(1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // For the line `operator: "abc",` the value is `"abc",` at this point; the comma goes here and
    // the quotes below, which leaves abc. If only such trailing characters are left, npos + 1 is 0
    // and the value is empty.
    line = line.substr(0, line.find_last_not_of(" \t\r,;") + 1);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    value.assign(line);
  }
  return value;
}

// Whether something stands at `path`; false, having told `log`, where that cannot be known.
bool stands(const std::string& path, bool& there, const Logger& log) {
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as standing there and goes on to be
  // read, rather than passing for an absent file.
  there = lstat(path.c_str(), &status) == 0;
  if (there || errno == ENOENT) return true;
  log.error({"opening ", printable(path), ": ", std::strerror(errno)});
  return false;
}

}  // namespace

bool check_fleet(const char* account_path, std::string_view issuer, const CredsFile& creds,
                 const Logger& log) {
  const std::string directory = directory_of(account_path), account = printable(account_path);
  bool checked = false;
  // Both files are checked where both stand: a good operator.jwt does not excuse an include that
  // names another operator or system account.
  for (const bool include : {false, true}) {
    const std::string path = directory + (include ? "server-auth.conf" : "operator.jwt");
    const std::string shown = printable(path);
    bool there = false;
    if (!stands(path, there, log)) return false;
    if (!there) continue;
    std::string text;
    const std::size_t limit = include ? most_include : most_operator_jwt;
    if (!read_named_regular_file(path.c_str(), limit, text,
                                 include ? "a servers' include" : "an operator's JWT", log)) {
      return false;
    }
    // A read that succeeded is still measured against the limit, so that a text past it is refused
    // before any of it is parsed.
    if (text.size() > limit) {
      log.error({shown, " is longer than ", Decimal(limit).text(), " bytes, more than ",
                 include ? "a servers' include holds" : "an operator's JWT holds"});
      return false;
    }
    const std::string jwt = include ? setting(text, "operator") : text;
    // The setting may name a file: a JWT holds no '/'.
    if (include && (jwt.empty() || jwt.find_first_of("/ ") != std::string::npos)) {
      log.error({shown, " names no operator by its JWT, on a line \"operator: JWT\""});
      return false;
    }
    Operator named;
    if (const std::string_view fault = operator_fault(jwt, named); !fault.empty()) {
      log.error(
          {shown, include ? "'s operator" : "", " is no operator JWT that can serve: ", fault});
      return false;
    }
    if (!named.signs(issuer)) {
      log.error({"the operator of ", shown, ", ", named.key, ", did not sign ", account,
                 ": its issuer is ", issuer});
      return false;
    }
    std::string system = named.system_account;
    // In operator.jwt the operator's claims alone can name the system account. In the include the
    // line may supply it where the claims do not, but where both name one they must agree.
    if (const std::string line = include ? setting(text, "system_account") : std::string();
        !line.empty()) {
      if (!system.empty() && line != system) {
        log.error({shown, "'s system_account, ", printable(line),
                   ", is not the one its operator names, ", system});
        return false;
      }
      system = line;
    }
    if (system.empty()) {
      log.error({shown, " names no system account for the operator ", named.key});
      return false;
    }
    if (creds.account() != system) {
      log.error({creds.name(), " is a user of account ", printable(creds.account()), ", but ",
                 shown, " names ", system, " as the system account of ", account,
                 "'s operator: another fleet's servers would take the account without trusting "
                 "it"});
      return false;
    }
    checked = true;
  }
  // Reached with checked false only if neither file stands there, since a file that stands either
  // passes every test above or has already returned false.
  if (!checked) {
    log.log(Logger::Level::warning, {"neither operator.jwt nor server-auth.conf stands beside ",
                                     account, ": could not check that ", creds.name(),
                                     " is a user of the system account of its operator"});
  }
  return true;
}
