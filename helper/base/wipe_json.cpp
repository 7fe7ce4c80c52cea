#include "helper/base/wipe_json.h"

#include <string>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"

namespace qiro {

namespace {

// An object key cannot be changed through the container; its bytes are zeroed in place (its
// length stays) just before the container is destroyed, which never compares keys.
void wipeKey(const std::string& key) noexcept {
  if (key.capacity() > 0) cleanse(const_cast<char*>(key.data()), key.capacity());
}

template <class Json>
void wipeStrings(Json& value) noexcept {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      cleanse(*value.template get_ptr<typename Json::string_t*>());
      break;
    case nlohmann::json::value_t::binary: {
      auto& bytes = *value.template get_ptr<typename Json::binary_t*>();
      if (!bytes.empty()) cleanse(bytes.data(), bytes.size());
      break;
    }
    case nlohmann::json::value_t::array:
      for (auto& item : *value.template get_ptr<typename Json::array_t*>()) wipeStrings(item);
      break;
    case nlohmann::json::value_t::object:
      for (auto& [key, item] : *value.template get_ptr<typename Json::object_t*>()) {
        wipeKey(key);
        wipeStrings(item);
      }
      break;
    default:
      break;
  }
}

template <class Json>
void wipeTree(Json& value) noexcept {
  wipeStrings(value);
  value = nullptr;
}

}  // namespace

void wipeJSON(nlohmann::json& value) noexcept { wipeTree(value); }
void wipeJSON(nlohmann::ordered_json& value) noexcept { wipeTree(value); }

}  // namespace qiro
