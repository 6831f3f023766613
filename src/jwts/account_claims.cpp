#include "jwts/account_claims.h"

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "system/logger.h"

namespace {

using nlohmann::json;

// What the server reads an object or array as: one of the structs node-users reads, whose keys
// fold, the list of signing keys, or anything else, whose keys stand as written (a map's keys,
// as the revocations' or the mappings' subjects, are not folded by Go either).
enum class Place { claims, nats, signing_keys, signing_key, scope, permissions, other };

// The place of an object (or, if not `object`, an array) under folded key `key` of `parent`;
// an empty key for an element of an array.
Place place_in(Place parent, std::string_view key, bool object) {
  if (parent == Place::claims && key == "nats" && object) return Place::nats;
  if (parent == Place::nats && key == "signing_keys" && !object) return Place::signing_keys;
  if (parent == Place::signing_keys && object) return Place::signing_key;
  if (parent == Place::signing_key && key == "template" && object) return Place::scope;
  if (parent == Place::scope && (key == "pub" || key == "sub") && object) {
    return Place::permissions;
  }
  return Place::other;
}

// Builds the claims from the parser's events (nlohmann's SAX interface). Not a parser callback:
// nlohmann's parse with one looks through the whole of an object's parent for discarded values
// at the end of each object, and a 1 MiB list of empty objects took 100 s.
class ClaimsReader {
 public:
  explicit ClaimsReader(json& root) : root_(root) {}
  const std::string& fault() const { return fault_; }

  // Each returns whether to read on.
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) {
    constexpr auto most =
        static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    if (value > most && !frames_.empty()) {
      return refuse("its " + path_of(frames_.size()) + " is " + std::to_string(value) +
                    ", past the largest integer NATS reads (9223372036854775807)");
    }
    return add(value);
  }
  bool number_float(json::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(json::binary_t&) { return false; }  // no JSON text holds one
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool key(std::string& name) {
    Frame& top = frames_.back();
    std::string as_read = top.place != Place::other ? folded_key(name) : name;
    const auto [seen, fresh] = top.keys.try_emplace(as_read, name);
    if (!fresh) {
      const std::string path = path_of(frames_.size() - 1);
      return refuse((path.empty() ? "its claims hold " : "its " + path + " holds ") +
                    quoted_json(seen->second) +
                    (seen->second == name
                         ? " twice"
                         : " and " + quoted_json(name) + ", which NATS reads as one key"));
    }
    // NATS's library reads a signing key's kind from the object as written, before it reads
    // the object as a struct: a "Kind" is no kind to it.
    if (top.place == Place::signing_key && as_read == "kind") as_read = name;
    top.key = std::move(as_read);
    top.spelling = std::move(name);
    return true;
  }

 private:
  struct Frame {
    json* value = nullptr;
    Place place = Place::other;
    // Each key read, as it folds in a struct, and as it was written.
    std::map<std::string, std::string> keys;
    std::string key, spelling;  // the last key read, as kept and as written
    std::size_t index = 0;      // in an array, the next element's
  };

  // The path of the object or array `depth` frames in, as the messages name it
  // (nats.signing_keys[0].template); of the value to come if `depth` is all of them. Made only
  // for a message: a path kept in each frame would grow as the square of the depth.
  std::string path_of(std::size_t depth) const {
    std::string path;
    for (std::size_t at = 0; at < depth; ++at) {
      const Frame& frame = frames_[at];
      if (frame.value->is_array()) {
        // The element to come, or the one open, which has been counted.
        const std::size_t index = at + 1 == frames_.size() ? frame.index : frame.index - 1;
        path.append("[").append(std::to_string(index)).append("]");
      } else if (!frame.spelling.empty() &&
                 frame.spelling.find_first_not_of(
                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                     std::string::npos) {
        path.append(path.empty() ? "" : ".").append(frame.spelling);
      } else {
        path.append("[").append(quoted_json(frame.spelling)).append("]");
      }
    }
    // Cut, so that the words after it stay in the message.
    if (path.size() > max_printable) {
      path.resize(max_printable - 3);
      path += "...";
    }
    return path;
  }

  // Puts `value` where the next value goes: the root, the end of an array, or the key just read.
  bool add(json&& value) {
    put(std::move(value));
    return true;
  }
  json* put(json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      ++top.index;
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    return &((*top.value)[top.key] = std::move(value));
  }

  bool open(json&& empty) {
    const bool object = empty.is_object();
    Place place = object ? Place::claims : Place::other;
    if (!frames_.empty()) {
      const Frame& top = frames_.back();
      place = place_in(top.place, top.value->is_array() ? "" : top.key, object);
    }
    // An element of an array is pushed last, and nothing more is pushed until it closes: the
    // pointer holds.
    json* value = put(std::move(empty));
    frames_.emplace_back();
    frames_.back().value = value;
    frames_.back().place = place;
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool refuse(std::string why) {
    fault_ = std::move(why);
    return false;
  }

  json& root_;
  std::vector<Frame> frames_;
  std::string fault_;
};

}  // namespace

std::string read_account_claims(std::string_view text, json& claims) {
  claims = json(json::value_t::discarded);
  json read;
  ClaimsReader reader(read);
  if (json::sax_parse(text, &reader)) {
    claims = std::move(read);
  }
  return reader.fault();
}

std::string folded_key(std::string_view key) {
  std::string folded;
  for (std::size_t at = 0; at < key.size(); ++at) {
    if (key.substr(at, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      folded += 'k';
      at += 2;
    } else if (key.substr(at, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      folded += 's';
      at += 1;
    } else {
      const char c = key[at];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

std::string quoted_json(std::string_view text) {
  std::string quoted = json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  if (quoted.size() > max_printable) {
    quoted.resize(max_printable - 3);
    quoted += "...";
  }
  return quoted;
}
