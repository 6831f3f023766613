#include "jwts/user_jwt.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include "jwts/user_claims.h"
#include "lines/encodings.h"
#include "lines/nkey.h"
#include "lines/node_name.h"
#include "lines/node_subjects.h"
#include "system/dates.h"
#include "system/disk.h"
#include "system/logger.h"

namespace {

const std::string& header_part = user_header_part();
// The signature, 64 bytes, in base64url without padding.
constexpr std::size_t signature_size = (crypto_sign_BYTES * 4 + 2) / 3;
// The permissions of an unscoped key's JWT, around the node's name: `"pub":{"allow":["central.>",
// ...,"`, NAME, `.>"]}`, and the same for "sub".
std::string allow_head(std::string_view which) {
  std::string head = std::string(which).append(":{\"allow\":[");
  for (const std::string_view subject : shared_subjects) head.append("\"").append(subject) += "\",";
  return head += '"';
}
const std::string pub_head = allow_head("\"pub\""), sub_head = allow_head(",\"sub\"");
const std::string allow_tail = std::string(own_subjects).append("\"]}");

}  // namespace

std::string_view UserJwts::refusal(const data& node) {
  if (!is_utf8(node.Name)) return "name is not UTF-8, as a JWT's claims must be: it gets no JWT";
  // A JWT that the account revokes as it is written would lock the node out: none is written.
  if (const auto until = account_.revoked_until(node.Nkey); until && *until >= issued_) {
    refusal_.assign(printable(node.Name))
        .append(": the account revokes every JWT of its key issued until ")
        .append(utc_date(*until))
        .append(", and this run's would be: it gets no JWT");
    return refusal_;
  }
  return {};
}

UserJwts::UserJwts(const SigningKey& key, const AccountJwt& account, std::int64_t issued,
                   std::int64_t expires, unsigned jobs)
    : key_(key), account_(account), issued_(issued), expires_(expires) {
  if (jobs <= 1) return;
  // Four jobs a thread in flight, and a thread woken once two wait: a job is many nodes.
  pool_ = std::make_unique<OrderedPool<Job, MakeLines>>(jobs, MakeLines{this}, 4, 2);
  cannot_start_ = pool_->cannot_start();
  if (pool_->threads() == 1) pool_.reset();
}

void UserJwts::make_claims(std::string_view name, std::string_view key, std::int64_t issued,
                           std::int64_t expiry, std::string& claims) const {
  // The claims from a fixed layout. The name passed the name rules: no quote, backslash or
  // control byte, and UTF-8, so it stands in a JSON string as it is.
  const Decimal issued_text(static_cast<std::uint64_t>(issued)),
      expiry_text(static_cast<std::uint64_t>(expiry));
  auto write_claims = [&](std::string_view jti) {
    claims.assign(user_claims_start).append(jti).append("\",\"iat\":").append(issued_text.text());
    if (expiry != 0) claims.append(",\"exp\":").append(expiry_text.text());
    claims.append(",\"iss\":\"").append(key_.issuer()).append("\",\"name\":\"").append(name);
    claims.append("\",\"sub\":\"").append(key).append("\",\"nats\":{");
    if (!account_.scoped()) {
      for (const std::string* head : {&pub_head, &sub_head}) {
        claims.append(*head).append(name).append(allow_tail);
      }
      claims.append(",\"subs\":-1,\"data\":-1,\"payload\":-1,");
    }
    if (key_.issuer() != account_.key()) {
      claims.append("\"issuer_account\":\"").append(account_.key()).append("\",");
    }
    claims.append("\"type\":\"user\",\"version\":2}}");
  };
  // The jti is the hash of the claims with an empty jti: the same inputs, the same bytes.
  write_claims("");
  std::array<char, jti_size> jti;
  jti_of(claims, jti.data());
  write_claims({jti.data(), jti.size()});
}

void UserJwts::make_line(std::string_view name, std::string_view key, Buffers& buffers) const {
  std::string& claims = buffers.claims;
  std::string& line = buffers.line;
  buffers.renewal = Renewal::none;
  buffers.revoked_by_run = false;
  buffers.kept_guess = false;
  buffers.kept = false;
  if (old_ != nullptr) {
    // The line guessed first, where it stands; then the node's others, read.
    if (buffers.old_line != 0 && keeps(name, key, buffers.old_guess, buffers)) {
      buffers.renewal = Renewal::none;
      buffers.kept_guess = buffers.kept = true;
      return;
    }
    if (old_->find(
            name, line, [&](const std::string& each) { return keeps(name, key, each, buffers); },
            buffers.old_line)) {
      buffers.renewal = Renewal::none;
      buffers.kept = true;
      line.push_back('\n');
      return;
    }
  }
  make_claims(name, key, claims);
  line.assign(name).append("\t").append(header_part).append(".");
  append_base64url(line, claims);
  std::array<unsigned char, crypto_sign_BYTES> signature;
  key_.sign({line.data() + name.size() + 1, line.size() - name.size() - 1}, signature.data());
  line.append(".");
  append_base64url(line, {reinterpret_cast<const char*>(signature.data()), signature.size()});
  line.push_back('\n');
}

// The old line must be this node's JWT as this run would sign it, byte for byte, but for its
// times and so its jti: the same header, signer, account, name, key and permissions, not
// revoked, issued in the past, and with --expires no longer lived than it asks and with half its
// time left. Its signature is not checked again: one that was damaged fails at the server, as it
// did before. An old JWT of this very node that may not stand is renewed: the node must fetch
// its new one.
bool UserJwts::keeps(std::string_view name, std::string_view key, std::string_view old_line,
                     Buffers& buffers) const {
  std::string_view jwt = old_line.substr(name.size() + 1);
  if (!drop_user_header(jwt)) return false;
  const std::size_t dot = jwt.find('.');
  if (dot == std::string_view::npos || jwt.size() - dot - 1 != signature_size ||
      !from_base64url(jwt.substr(dot + 1), buffers.claims) ||
      !from_base64url(jwt.substr(0, dot), buffers.old_claims)) {
    return false;
  }
  UserClaimsHead head;
  if (!read_user_claims_head(buffers.old_claims, name, head) || head.key != key) return false;
  buffers.renewal = Renewal::renewed;
  buffers.old_issued = head.issued;
  const auto until = account_.revoked_until(key);
  const bool revoked_before = until && *until >= head.issued;
  buffers.revoked_by_run =
      !revoked_before && (head.issued <= revoke_all_ ||
                          (head.issued <= revoked_keys_until_ &&
                           std::binary_search(revoked_keys_.begin(), revoked_keys_.end(), key)));
  if (revoked_before || buffers.revoked_by_run) {
    buffers.renewal = Renewal::revoked;
    return false;
  }
  if (renew_all_) return false;
  // A time of issue to come would escape a revocation made until now.
  if (head.issued > now_ || (head.expiry != 0) != (expires_ != 0)) return false;
  // Reissued once half its time is gone, so that a node has the other half to fetch it; and
  // when --expires asks for a shorter life than it has.
  if (head.expiry != 0 && (head.expiry <= head.issued || head.expiry - head.issued > expires_ ||
                           head.expiry - now_ <= (head.expiry - head.issued) / 2)) {
    return false;
  }
  make_claims(name, key, head.issued, head.expiry, buffers.claims);
  if (buffers.claims != buffers.old_claims) return false;
  buffers.renewal = Renewal::none;
  return true;
}

void UserJwts::revoke_keys(std::vector<std::string> keys, std::int64_t until) {
  revoked_keys_ = std::move(keys);
  std::sort(revoked_keys_.begin(), revoked_keys_.end());
  revoked_keys_until_ = until;
}

void UserJwts::keep_from(OldJwts& old, std::int64_t now) {
  old_ = &old;
  now_ = now;
  later_ = true;
  kept_by_.reset(new (std::nothrow) std::uint32_t[old.lines()]());
}

void UserJwts::count_line(std::string_view name, std::string_view key, const Made& made,
                          std::string_view line) {
  if (files_ != nullptr) files_->add(key, line.substr(name.size() + 1), made.kept);
  ++old_lines_written_;
  old_in_order_ = old_in_order_ && made.old_line == old_lines_written_;
  // A line kept holds its entry's name and key: the change report need not read its claims.
  if (made.old_line != 0 && kept_by_) kept_by_[made.old_line - 1] = old_lines_written_;
  const std::int64_t line_issued = made.kept ? made.old_issued : issued_;
  if (oldest_issued_ == 0 || line_issued < oldest_issued_) oldest_issued_ = line_issued;
  if (made.renewal == Renewal::none) return;
  ++renewals_.count;
  renewals_.revoked += made.renewal == Renewal::revoked && made.revoked_by_run;
  if (made.renewal == Renewal::revoked && renewals_.lines.size() < ChangeReport::most_lines) {
    renewals_.lines.push_back(printable(name) +
                              ": a new JWT: the account revokes its old one, issued " +
                              utc_date(made.old_issued));
  }
}

void UserJwts::MakeLines::operator()(Job& job) const {
  job.lines.clear();
  Buffers& buffers = job.buffers;
  for (std::size_t at = 0; at < job.count; ++at) {
    Job::Node& node = job.nodes[at];
    static_cast<Made&>(buffers) = node.made;
    jwts->make_line({job.names.data() + node.name_at, node.name_size},
                    {node.key.data(), node.key.size()}, buffers);
    node.made = buffers;
    if (!buffers.kept_guess) {
      node.line_at = static_cast<std::uint32_t>(job.lines.size());
      node.line_size = static_cast<std::uint32_t>(buffers.line.size());
      job.lines.append(buffers.line);
    }
  }
}

bool UserJwts::OldLines::write_into(Output& output, std::uint64_t size) {
  const OldJwts& old = *jwts->old_;
  struct stat now {};
  if (disk().fstat(old.fd(), &now) != 0) return false;
  if (old.is(now)) {
    return output.fill(size, [&old](char* into, std::size_t count, std::uint64_t offset) {
      return old.read_bytes(into, count, offset);
    });
  }
  // Each line of those is its node's, kept or signed anew as the node's line would be without
  // the guess.
  if (!jwts->node_) {
    errno = ESTALE;
    return false;
  }
  Buffers buffers;
  std::string name, key;
  for (std::uint32_t number = 1; number <= old.lines() && old.offset_of(number) < size; ++number) {
    jwts->node_(number - 1, name, key);
    static_cast<Made&>(buffers) = {};
    jwts->make_line(name, key, buffers);
    if (!output.write(buffers.line)) return false;
  }
  return true;
}

bool UserJwts::write(const data& node, Output& output) {
  if (!pool_) {
    // The line guessed is written before the next guess.
    guess_old_line(node.Name, buffers_, [] {});
    make_line(node.Name, node.Nkey, buffers_);
    const std::string_view line = buffers_.kept_guess ? buffers_.old_guess : buffers_.line;
    count_line(node.Name, node.Nkey, buffers_, line);
    return write_line(buffers_, line, output);
  }
  // The jobs handed out, and the one gathered, read their old lines where they stand: they are
  // done with, and written, before those move.
  Made guessed;
  int error = 0;
  guess_old_line(node.Name, guessed, [&] {
    if (error == 0 && !flush(output)) error = errno;
  });
  if (error != 0) {
    errno = error;
    return false;
  }
  if (filling_ == nullptr) {
    if (pool_->full() && !write_made(output)) return false;
    filling_ = &pool_->next();
    filling_->count = 0;
    filling_->names.clear();
  }
  Job& job = *filling_;
  Job::Node& taken = job.nodes[job.count++];
  taken.made = guessed;
  static_assert(max_name_size <= UINT8_MAX);
  taken.name_size = static_cast<std::uint8_t>(node.Name.size());
  taken.name_at = static_cast<std::uint32_t>(job.names.size());
  job.names.append(node.Name);
  node.Nkey.copy(taken.key.data(), taken.key.size());
  if (job.count == Job::most) hand_out();
  return true;
}

void UserJwts::hand_out() {
  pool_->hand_out();
  filling_ = nullptr;
}

bool UserJwts::flush(Output& output) {
  if (filling_ != nullptr) hand_out();
  while (pool_ && pool_->waiting()) {
    if (!write_made(output)) return false;
  }
  return true;
}

bool UserJwts::write_made(Output& output) {
  // Where the output gathers its writes already, as -o's does, each line goes there at once: a
  // copy less for the reading thread.
  const bool gathers = output.gathers();
  if (!gathers) made_lines_.clear();
  bool written = true;
  pool_->take_back([&](const Job& job) {
    for (std::size_t at = 0; at < job.count; ++at) {
      const Job::Node& node = job.nodes[at];
      const std::string_view line =
          node.made.kept_guess ? node.made.old_guess
                               : std::string_view(job.lines).substr(node.line_at, node.line_size);
      count_line({job.names.data() + node.name_at, node.name_size},
                 {node.key.data(), node.key.size()}, node.made, line);
      if (gathers) {
        written = written && write_line(node.made, line, output);
      } else {
        made_lines_.append(line);
        if (node.made.kept_guess) made_lines_.push_back('\n');
      }
    }
  });
  return gathers ? written : output.write(made_lines_);
}
