#pragma once

// Wiping JSON trees that held decrypted user data.

#include <nlohmann/json_fwd.hpp>

namespace qiro {

// Overwrites with zeros the bytes of every string in the tree (object keys included) and of
// binary values, then makes the tree null. Numbers, booleans and the tree's shape are not wiped.
void wipeJSON(nlohmann::json& value) noexcept;
void wipeJSON(nlohmann::ordered_json& value) noexcept;

}  // namespace qiro
