#include "replace/change_report.h"

#include <algorithm>

#include "lines/nkey.h"

namespace {

// What each name number stood for in the old output.
constexpr std::uint8_t in_old = 1;   // an old node had that name
constexpr std::uint8_t rekeyed = 2;  // and a key that is gone, told as a new key

}  // namespace

ChangeReport::ChangeReport(const KeySet& keys, const NameSet& names,
                           std::span<const NameSet::Name> entry_names, const ChangeWords& words)
    : keys_(keys),
      names_(names),
      words_(words),
      entry_names_(entry_names),
      seen_(entry_names.size()),
      name_flags_(names.names_bound()) {}

void ChangeReport::tell_revoked(const std::vector<RevokedNode>& revoked) {
  revoking_ = true;
  revoked_.clear();
  for (const RevokedNode& node : revoked) revoked_.push_back(node.key);
  std::sort(revoked_.begin(), revoked_.end());
}

std::string_view ChangeReport::revoking(std::string_view key, std::string_view still) const {
  if (words_.revoked.empty() ||
      !std::binary_search(revoked_.begin(), revoked_.end(), key,
                          [](std::string_view a, std::string_view b) { return a < b; })) {
    return still;
  }
  return words_.revoked;
}

void ChangeReport::old_node(std::string_view name, std::string_view key, std::string_view still) {
  PublicKey bytes;
  std::size_t entry = KeySet::none;
  if (read_user_nkey(key, bytes) == NkeyForm::user_key) {
    // An old output mostly holds the new one's nodes in the same order: the entry after the
    // last one found is tried first, an array read in order rather than a lookup that misses
    // the cache.
    entry = next_ < keys_.size() && keys_.key(next_) == bytes ? next_ : keys_.find(key, bytes);
    if (entry != KeySet::none) next_ = entry + 1;
  }
  // Most nodes keep their key and name: their name's number is their entry's.
  if (entry != KeySet::none && seen_[entry] == 0 && names_.is(entry_names_[entry], name)) {
    seen_[entry] = 1;
    name_flags_[entry_names_[entry]] |= in_old;
    return;
  }
  const NameSet::Name number = names_.find(name);
  if (number != NameSet::no_name) name_flags_[number] |= in_old;
  if (entry == KeySet::none) {
    still = revoking(key, still);
    if (number == NameSet::no_name) {
      note(removed, [&] { return printable(name).append(words_.removed).append(still); });
    } else {
      name_flags_[number] |= rekeyed;
      note(new_key, [&] { return printable(name).append(words_.new_key).append(still); });
    }
    return;
  }
  if (seen_[entry] != 0) return;  // an old output that lists a key twice did not load
  seen_[entry] = 1;
  still = revoking(key, still);
  note(renamed, [&] {
    std::string new_name;
    names_.text_of(entry_names_[entry], new_name);
    return printable(name) + " renamed " + printable(new_name) + std::string(words_.renamed) +
           printable(name) + std::string(words_.renamed_end) + std::string(still);
  });
}

void ChangeReport::kept_node(std::size_t entry) {
  next_ = entry + 1;
  seen_[entry] = 1;
  name_flags_[entry_names_[entry]] |= in_old;
}

void ChangeReport::finish(std::string_view outside) {
  outside_changed_ = outside_over_ || outside_ != outside;
  std::string name;
  for (std::size_t entry = 0; entry < entry_names_.size(); ++entry) {
    if (seen_[entry] != 0) continue;
    std::uint8_t& flags = name_flags_[entry_names_[entry]];
    // A new key of an old name's: told as a new key already where the old key is gone.
    if ((flags & rekeyed) != 0) {
      flags &= static_cast<std::uint8_t>(~rekeyed);
      continue;
    }
    const auto named = [&](std::string_view words) {
      return [&, words] {
        names_.text_of(entry_names_[entry], name);
        return printable(name) + std::string(words);
      };
    };
    if ((flags & in_old) != 0) {
      note(second_key, named(words_.second_key));
    } else {
      note(added, named(words_.added));
    }
  }
}

void ChangeReport::write(const Logger& log, std::string_view file) const {
  if (!unreadable_.empty()) {
    log.log(Logger::Level::note, {file, ": the old file cannot be read as", words_.many, " (",
                                  unreadable_, "): nothing to compare"});
    return;
  }
  static constexpr std::array<std::string_view, kinds> kind_names = {
      " added", " removed", " with a new key", " with a second key", " renamed"};
  for (std::size_t kind = 0; kind < kinds; ++kind) {
    for (const std::string& line : lines_[kind]) log.log(Logger::Level::note, {file, ": ", line});
    if (counts_[kind] > most_lines) {
      log.log(Logger::Level::note, {file, ": and ", Decimal(counts_[kind] - most_lines).text(),
                                    " more", kind_names[kind]});
    }
  }
  const std::uint64_t renewed = renewals_ != nullptr ? renewals_->count : 0;
  if (renewals_ != nullptr) {
    for (const std::string& line : renewals_->lines) {
      log.log(Logger::Level::note, {file, ": ", line});
    }
  }
  if (outside_changed_) {
    log.log(Logger::Level::note, {file, ": the text outside the", words_.many, " changed"});
  }
  const Decimal entries(entry_names_.size()), added_count(counts_[added]),
      removed_count(counts_[removed]), new_key_count(counts_[new_key]),
      second_key_count(counts_[second_key]), renamed_count(counts_[renamed]),
      renewed_count(renewed);
  // Nodes that did not change but must fetch their output anew are counted apart: a total of
  // no change would hide them.
  const std::string_view renewed_words[] = {", ", renewed_count.text(),
                                            " signed anew: those nodes must fetch them"};
  // Those that the account's new JWT revokes: the changed nodes', and the unchanged ones' that it
  // revokes too, all of them where it revokes every key's.
  const std::size_t revoked =
      revoked_.size() + (renewals_ != nullptr ? renewals_->revoked : std::uint64_t{0});
  const Decimal revoked_count(revoked);
  const std::string_view revoked_words[] = {", ", revoked_count.text(), " old",
                                            revoked == 1 ? words_.one : words_.many, " revoked"};
  const bool revoking = revoking_;
  log.log(Logger::Level::note, {file,
                                ": ",
                                entries.text(),
                                entries.text() == "1" ? words_.one : words_.many,
                                ": ",
                                added_count.text(),
                                kind_names[added],
                                ", ",
                                removed_count.text(),
                                kind_names[removed],
                                ", ",
                                new_key_count.text(),
                                kind_names[new_key],
                                ", ",
                                second_key_count.text(),
                                kind_names[second_key],
                                ", ",
                                renamed_count.text(),
                                kind_names[renamed],
                                renewed != 0 ? renewed_words[0] : "",
                                renewed != 0 ? renewed_words[1] : "",
                                renewed != 0 ? renewed_words[2] : "",
                                revoking ? revoked_words[0] : "",
                                revoking ? revoked_words[1] : "",
                                revoking ? revoked_words[2] : "",
                                revoking ? revoked_words[3] : "",
                                revoking ? revoked_words[4] : ""});
}
