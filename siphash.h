#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// SipHash-1-3: a keyed hash, so that input chosen to collide in a table cannot be made without
// knowing the key, which each run draws at random.
using SipKey = std::array<std::uint64_t, 2>;

// The hash of `bytes` under `key`, whose first word holds the key's bytes 0 to 7, read
// little-endian.
std::uint64_t siphash13(const SipKey& key, std::string_view bytes);

// A key from the system's source of randomness; all zeros if there is none, which leaves the
// tables working, only no longer proof against crafted collisions.
SipKey random_sip_key();
