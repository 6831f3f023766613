#include "jwts/user_scope.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>

#include "lines/node_subjects.h"

namespace {

using nlohmann::json;

// The subjects every node gets, in the scope's form of its own.
const std::set<std::string> scoped_allow = [] {
  std::set<std::string> subjects(shared_subjects.begin(), shared_subjects.end());
  subjects.insert(std::string(scope_name).append(own_subjects));
  return subjects;
}();

// Why a scope's list of `field` ("pub" or "sub") may not serve, or empty.
std::string permission_fault(const std::string& field, const json& value) {
  const std::string what = field == "pub" ? "publish" : "subscribe";
  if (!value.is_object()) return "has a " + field + " that is no object";
  for (const auto& [part, list] : value.items()) {
    if (part != "allow" && part != "deny") return "has " + field + "." + part;
    if (!list.is_null() && !list.is_array()) {
      return "has a " + field + "." + part + " that is no list";
    }
  }
  if (value.contains("deny") && !value["deny"].is_null() && !value["deny"].empty()) {
    return "denies a node some subjects to " + what;
  }
  std::set<std::string> allowed;
  if (value.contains("allow") && value["allow"].is_array()) {
    for (const json& subject : value["allow"]) {
      if (!subject.is_string()) return "allows " + what + " on something that is no subject";
      allowed.insert(subject.get<std::string>());
    }
  }
  for (const std::string& subject : allowed) {
    if (!scoped_allow.contains(subject)) return "allows " + what + " on " + subject;
  }
  for (const std::string& subject : scoped_allow) {
    if (!allowed.contains(subject)) return "lacks " + what + " on " + subject;
  }
  return {};
}

}  // namespace

std::string scope_fault(const json& scope) {
  if (!scope.is_object()) return "has no template";
  for (const auto& [field, value] : scope.items()) {
    if (field == "pub" || field == "sub") {
      if (std::string fault = permission_fault(field, value); !fault.empty()) return fault;
    } else if (field == "subs" || field == "data" || field == "payload") {
      // Only the integer -1, the form NATS's tools write: what Go makes of -1.0 depends on how
      // NATS's library reads the scope (by way of a float, today).
      if (value.is_number_float()) {
        return "gives " + field + " as " + value.dump() + ", not as the integer -1";
      }
      if (!value.is_number_integer() || value.is_number_unsigned() ||
          value.get<std::int64_t>() != -1) {
        return "limits " + field + " (-1 is none; 0 would close every node's connection)";
      }
      // In the fields below, null is to NATS as the field left out: it limits and grants
      // nothing; nor does the empty list or text NATS's JavaScript library writes for a limit
      // it leaves.
    } else if (field == "resp") {
      if (!value.is_null()) return "allows responses, which the nodes' entries do not";
    } else if (field == "bearer_token") {
      if (!value.is_null() && value != false) {
        return "makes the JWTs bearer tokens: a node could log in without its seed";
      }
    } else if (field == "src" || field == "times" || field == "allowed_connection_types") {
      if (!value.is_null() && value != json::array()) return "limits a node's " + field;
    } else if (field == "locale" || field == "times_location") {
      if (!value.is_null() && value != "") return "limits a node's " + field;
    } else {
      return "has " + field + ", which node-users does not know";
    }
  }
  for (const char* field : {"pub", "sub"}) {
    if (!scope.contains(field)) return std::string("lacks ") + field;
  }
  for (const char* field : {"subs", "data", "payload"}) {
    if (!scope.contains(field)) {
      return std::string("lacks ") + field + " of -1: 0 would close every node's connection";
    }
  }
  return {};
}
