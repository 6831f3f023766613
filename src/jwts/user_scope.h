#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// Why the template of a signing key's scope, `scope`, may not sign the nodes' JWTs, in words
// that follow "the scope of KEY "; empty if it may. It must grant publish and subscribe on
// exactly the nodes' subjects (node_subjects.h), deny nothing and limit nothing (a limit may be
// null, or empty as NATS's JavaScript library writes it), since each of the nodes' JWTs then
// carries no permissions of its own. Its keys are as read_account_claims keeps them, folded.
std::string scope_fault(const nlohmann::json& scope);
