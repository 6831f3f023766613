#pragma once

#include <array>
#include <string_view>

// The subjects on which every node may publish and subscribe: the ones all nodes share, then
// its own, its name followed by own_subjects. The JWTs' claims and the check of an account's
// scope take them from here; the entry's template writes them out in its own text, which
// user_entry.h holds to these.
inline constexpr std::array<std::string_view, 2> shared_subjects = {"central.>", "errorCentral.>"};
inline constexpr std::string_view own_subjects = ".>";

// How a scope's template writes a node's name, which the server fills in for each JWT it signs.
inline constexpr std::string_view scope_name = "{{name()}}";
