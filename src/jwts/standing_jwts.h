#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lines/key_set.h"
#include "lines/name_set.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "replace/change_report.h"

// What a JWT run decides to revoke, apart from what it tells: the old JWTs of FILE that the new
// list leaves standing for nodes it removed, gave a new key or renamed. An old JWT stands for a
// node that the list no longer names with its key: its key is gone, or listed under another name.
// One the account revokes already stands no more; one expired is told with its expiry.
//
// `reader` (a UserJwts::OldReader) reads the old FILE open as `fd`, from its start; the run's
// `keys`, `names` and `entry_names` are the new list's. Where the reader knows the old file's lines
// by number, the lines that the run kept are passed over unread, as the change report passes
// them: only those that a change may concern are read. False, with `why` saying why, if the old
// file cannot be read whole: what stands in it is then not known.
template <typename OldReader>
bool standing_old_jwts(OldReader reader, int fd, const KeySet& keys, const NameSet& names,
                       std::span<const NameSet::Name> entry_names,
                       std::vector<RevokedNode>& standing, std::string& why) {
  standing.clear();
  data node;
  auto weigh = [&](const data& old) {
    if (reader.revocable() < 0) return;
    PublicKey bytes;
    if (read_user_nkey(old.Nkey, bytes) != NkeyForm::user_key) return;
    const std::size_t entry = keys.find(old.Nkey, bytes);
    if (entry != KeySet::none && names.is(entry_names[entry], old.Name)) return;
    standing.push_back(
        {std::string(old.Nkey), std::string(old.Name), reader.revocable(), reader.expiry()});
  };
  return read_old_output(
      reader, fd, [](std::size_t) {}, weigh,
      [&](std::string_view line) {
        if (reader.kind_of(line, node) == OldLine::entry) weigh(node);
      },
      why);
}
