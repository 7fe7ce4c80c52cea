#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <glib.h>

namespace qiro::bus {

// An owned reference to a GVariant, or nothing.
class value {
 public:
  value() noexcept = default;
  // Takes the reference: a floating reference is sunk, a full reference is adopted as is.
  explicit value(GVariant* variant) noexcept : v_(variant ? g_variant_take_ref(variant) : nullptr) {}
  value(const value& other) noexcept : v_(other.v_ ? g_variant_ref(other.v_) : nullptr) {}
  value(value&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  value& operator=(value other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~value() {
    if (v_) g_variant_unref(v_);
  }

  GVariant* get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != nullptr; }
  // Gives up the reference to the caller.
  GVariant* release() noexcept { return std::exchange(v_, nullptr); }

  // The type string ("(su)"), empty when there is no value.
  std::string typeString() const { return v_ ? g_variant_get_type_string(v_) : std::string(); }
  // The number of children of a container value (0 otherwise or when empty).
  std::size_t size() const { return v_ && g_variant_is_container(v_) ? g_variant_n_children(v_) : 0; }
  // Child `index` of a container value; empty when out of range.
  value child(std::size_t index) const {
    if (index >= size()) return value();
    return value(g_variant_get_child_value(v_, index));
  }

 private:
  GVariant* v_ = nullptr;
};

}  // namespace qiro::bus
