/*
 * Converts strings and string lists between C++ and GVariant, refusing text that cannot travel.
 * Both toVariant functions check all of their text before building anything, so a failure leaves
 * no half-built variant to release. The fromVariant functions copy, so their results outlive the
 * variant.
 */
#include "helper/bus/dbus_type.h"

namespace qiro::bus {

result<void> checkWireText(std::string_view text) {
  // g_utf8_validate with a length also rejects NUL, so this test comes first to give that case its
  // own message.
  if (text.find('\0') != std::string_view::npos) return fail("text contains a NUL byte");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("text is not valid UTF-8");
  }
  return {};
}

result<GVariant*> dbusType<std::string>::toVariant(const std::string& v) {
  if (auto ok = checkWireText(v); !ok) return fail(ok.error());
  return g_variant_new_string(v.c_str());
}

std::string dbusType<std::string>::fromVariant(GVariant* v) {
  gsize length = 0;
  const gchar* text = g_variant_get_string(v, &length);
  return std::string(text, length);
}

result<GVariant*> dbusType<std::vector<std::string>>::toVariant(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (auto ok = checkWireText(s); !ok) return fail(ok.error());
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& s : v) g_variant_builder_add_value(&builder, g_variant_new_string(s.c_str()));
  return g_variant_builder_end(&builder);
}

std::vector<std::string> dbusType<std::vector<std::string>>::fromVariant(GVariant* v) {
  std::vector<std::string> out;
  gsize n = g_variant_n_children(v);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    gsize length = 0;
    GVariant* child = g_variant_get_child_value(v, i);
    const gchar* text = g_variant_get_string(child, &length);
    out.emplace_back(text, length);
    // text points into child, so the copy has to come before this unref.
    g_variant_unref(child);
  }
  return out;
}

}  // namespace qiro::bus
