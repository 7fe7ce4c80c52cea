/*
 * Tests how member functions become bus methods, how typed tuples are built and read, and how
 * descriptions are rendered and validated. No bus connection is involved: calls go straight
 * through methodInfo::invoke with argument tuples built in place. The sample struct supplies the
 * members for the method tests and smallInterface the description for the introspection tests,
 * where the XML is checked both as exact text and through GDBus' own parser.
 */
#include "helper/bus/interface_description.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "helper/bus/dbus_type.h"
#include "helper/bus/method.h"

namespace qiro::bus {
namespace {

// The members differ in shape so that the templates in method.h meet each case: arguments by value
// and by const reference, with and without a leading caller, a const member, a void reply, a list,
// a returned error, and a reply that cannot be encoded.
struct sample {
  result<std::string> Echo(std::string text) { return text; }
  result<int32_t> Add(int32_t a, const int32_t& b) { return a + b; }
  result<void> Nothing() { return {}; }
  result<std::vector<std::string>> Split(const std::string& text, uint32_t parts) {
    return std::vector<std::string>(parts, text);
  }
  result<bool> Who(const caller& who, bool flag) { return flag && who.name == ":1.7"; }
  result<uint32_t> Count(const caller&) const { return 3; }
  result<bool> Secret(const caller&, const std::string& token, const std::string& password) {
    return token == "t" && password == "p";
  }
  result<std::string> Fail(std::vector<std::string>) { return fail("component failed"); }
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the member succeeds but its
  // reply cannot be converted.
  result<std::string> BadText() { return std::string("caf\xc3"); }
};

TEST(methodTest, signaturesComeFromTheMemberTypes) {
  sample s;
  struct row {
    methodInfo info;
    const char* in;
    const char* out;
    // The caller shows up here and not in the in signature: Who takes a caller and a bool, yet its
    // signature is just "b".
    bool withCaller;
  };
  const row rows[] = {
      {method<&sample::Echo>("Echo", s), "s", "s", false},
      {method<&sample::Add>("Add", s), "ii", "i", false},
      {method<&sample::Nothing>("Nothing", s), "", "", false},
      {method<&sample::Split>("Split", s), "su", "as", false},
      {method<&sample::Who>("Who", s), "b", "b", true},
      {method<&sample::Count>("Count", s), "", "u", true},
      {method<&sample::Fail>("Fail", s), "as", "s", false},
      {method<&sample::Secret>("Secret", s), "ss", "b", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.info.name);
    EXPECT_EQ(r.info.inSignature, r.in);
    EXPECT_EQ(r.info.outSignature, r.out);
    EXPECT_EQ(r.info.receivesCaller, r.withCaller);
  }
}

// Runs invoke as the dispatcher does and returns the reply's printed form or the error text.
std::string run(const methodInfo& m, const caller& who, GVariant* arguments) {
  // invoke only reads the argument tuple and does not release it, so it is held here for the
  // length of the call.
  value args(arguments);
  auto reply = m.invoke(who, args.get());
  if (!reply) return "error: " + reply.error().message();
  // A void member replies with a null pointer, which has to be caught before printing because
  // g_variant_print needs a real variant.
  if (!*reply) return "empty";
  value body(*reply);
  // TRUE asks for type annotations. That is why a uint32_t prints as "(uint32 3,)", while an
  // int32_t, the default integer type of the text format, prints as a bare number.
  gchar* text = g_variant_print(body.get(), TRUE);
  std::string printed = text;
  g_free(text);
  return printed;
}

TEST(methodTest, invokeConvertsArgumentsAndReplies) {
  sample s;
  caller who{":1.7"};
  // The bytes 0xC3 0xA9 form one character and must come back unchanged.
  EXPECT_EQ(run(method<&sample::Echo>("Echo", s), who, g_variant_new("(s)", "h\xc3\xa9llo")), "('h\xc3\xa9llo',)");
  EXPECT_EQ(run(method<&sample::Add>("Add", s), who, g_variant_new("(ii)", -7, 3)), "(-4,)");
  EXPECT_EQ(run(method<&sample::Nothing>("Nothing", s), who, g_variant_new("()")), "empty");
  EXPECT_EQ(run(method<&sample::Split>("Split", s), who, g_variant_new("(su)", "x", 2u)), "(['x', 'x'],)");
  EXPECT_EQ(run(method<&sample::Who>("Who", s), who, g_variant_new("(b)", TRUE)), "(true,)");
  // Only the caller's name differs from the line above, so the change to false shows that the
  // caller really reaches the member.
  EXPECT_EQ(run(method<&sample::Who>("Who", s), caller{":1.8"}, g_variant_new("(b)", TRUE)), "(false,)");
  EXPECT_EQ(run(method<&sample::Count>("Count", s), who, g_variant_new("()")), "(uint32 3,)");
  EXPECT_EQ(run(method<&sample::Secret>("Secret", s), who, g_variant_new("(ss)", "t", "p")), "(true,)");
  // The "^as" format reads a C array of strings up to a null pointer.
  const gchar* words[] = {"a", nullptr};
  // An error returned by the member arrives unchanged, without the "encode reply" prefix that
  // replyTuple puts on conversion errors.
  EXPECT_EQ(run(method<&sample::Fail>("Fail", s), who, g_variant_new("(^as)", words)), "error: component failed");
}

TEST(methodTest, replyTextThatDBusCannotCarryIsAnError) {
  sample s;
  EXPECT_EQ(run(method<&sample::BadText>("BadText", s), caller{}, g_variant_new("()")),
            "error: encode reply: text is not valid UTF-8");
}

TEST(tupleTest, buildsTypedTuplesAndRefusesBadText) {
  auto t = tuple(std::string("a"), int32_t{-1}, uint32_t{2}, true, std::vector<std::string>{"x"});
  ASSERT_TRUE(t);
  // One type per argument, in order: s, i, u, b and as.
  EXPECT_EQ(t->typeString(), "(siubas)");
  // A text literal is sent as a string, not as a truth value.
  auto literal = tuple("text");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->typeString(), "(s)");
  EXPECT_EQ(*childAs<std::string>(*literal, 0), "text");
  // Without arguments the result is still a tuple, just one with no children, and not an error.
  EXPECT_EQ(tuple()->typeString(), "()");

  // The first string is already converted when the second fails, so this also runs the branch of
  // tuple that releases the children built so far.
  EXPECT_FALSE(tuple(std::string("ok"), std::string("bad\xc3")));
  // The explicit length of 8 keeps the NUL and the four bytes after it; built from the bare
  // literal, the string would end at "nul".
  EXPECT_FALSE(tuple(std::string("nul\0byte", 8)));
  // One bad element is enough to refuse the whole list, and 0xFF cannot occur anywhere in UTF-8.
  EXPECT_FALSE(tuple(std::vector<std::string>{"fine", "\xff"}));
}

TEST(tupleTest, childAsChecksPresenceAndType) {
  auto t = tuple(uint32_t{42});
  ASSERT_TRUE(t);
  EXPECT_EQ(*childAs<uint32_t>(*t, 0), 42u);
  // 42 would fit an int32_t, but childAs compares signatures, "u" against "i", and does not
  // convert between number types.
  EXPECT_FALSE(childAs<int32_t>(*t, 0));
  // The tuple has one child, so index 1 is the first missing one.
  EXPECT_FALSE(childAs<uint32_t>(*t, 1));
}

// A valid description with the edge cases built in: no in arguments, no reply, a signature of two
// types and a signal without arguments. The lambdas are there because validation demands an
// implementation; these tests do not call them.
interfaceDescription smallInterface() {
  interfaceDescription d;
  d.name = "org.example.Small1";
  methodInfo ping{"Ping", "", "s", false, [](const caller&, GVariant*) -> result<GVariant*> { return nullptr; }};
  methodInfo pair{"Pair", "sas", "b", true, [](const caller&, GVariant*) -> result<GVariant*> { return nullptr; }};
  methodInfo quiet{"Quiet", "i", "", false, [](const caller&, GVariant*) -> result<GVariant*> { return nullptr; }};
  d.methods = {ping, pair, quiet};
  d.signals = {{"Changed", {{"id", "s"}, {"state", "s"}}}, {"bare", {}}};
  return d;
}

TEST(introspectionTest, exactText) {
  // The comparison covers order and indentation, so a change to smallInterface or to the layout in
  // introspectionXml has to be repeated here. "sas" becomes two arg lines, and an empty signature
  // none.
  const std::string expected =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node name=\"/org/example/Small1\">\n"
      "  <interface name=\"org.example.Small1\">\n"
      "    <method name=\"Ping\">\n"
      "      <arg type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"Pair\">\n"
      "      <arg type=\"s\" direction=\"in\"/>\n"
      "      <arg type=\"as\" direction=\"in\"/>\n"
      "      <arg type=\"b\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"Quiet\">\n"
      "      <arg type=\"i\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <signal name=\"Changed\">\n"
      "      <arg name=\"id\" type=\"s\"/>\n"
      "      <arg name=\"state\" type=\"s\"/>\n"
      "    </signal>\n"
      "    <signal name=\"bare\">\n"
      "    </signal>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n"
      "</node>\n";
  EXPECT_EQ(introspectionXml("/org/example/Small1", smallInterface()), expected);
}

TEST(introspectionTest, gdbusReadsTheTextWithItsTwoInterfaces) {
  std::string xml = introspectionXml("/org/example/Small1", smallInterface());
  GError* gerror = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &gerror);
  // The message is read only when the assertion fails, which is when the parser has set gerror.
  ASSERT_NE(node, nullptr) << gerror->message;
  ASSERT_NE(node->interfaces[0], nullptr);
  ASSERT_NE(node->interfaces[1], nullptr);
  // GDBus ends the array with a null pointer, so a null third entry means there are exactly two
  // interfaces.
  EXPECT_EQ(node->interfaces[2], nullptr);
  EXPECT_STREQ(node->interfaces[0]->name, "org.example.Small1");
  EXPECT_STREQ(node->interfaces[1]->name, "org.freedesktop.DBus.Introspectable");
  GDBusMethodInfo* pair = g_dbus_interface_info_lookup_method(node->interfaces[0], "Pair");
  ASSERT_NE(pair, nullptr);
  EXPECT_STREQ(pair->in_args[1]->signature, "as");
  EXPECT_STREQ(pair->out_args[0]->signature, "b");
  GDBusSignalInfo* changed = g_dbus_interface_info_lookup_signal(node->interfaces[0], "Changed");
  ASSERT_NE(changed, nullptr);
  EXPECT_STREQ(changed->args[1]->name, "state");
  // The method and signal infos looked up above belong to node, so they need no release of their
  // own and must not be used after this.
  g_dbus_node_info_unref(node);
}

TEST(introspectionTest, descriptionsThatCannotBeExportedAreRefused) {
  // The unspoiled description has to pass, or the refusals below would prove nothing about the
  // single change each row makes.
  EXPECT_TRUE(validateDescription(smallInterface()));
  struct row {
    const char* what;
    void (*spoil)(interfaceDescription&);
  };
  const row rows[] = {
      {"interface name", [](interfaceDescription& d) { d.name = "nodots"; }},
      {"reserved interface", [](interfaceDescription& d) { d.name = "org.freedesktop.DBus.Introspectable"; }},
      {"method name", [](interfaceDescription& d) { d.methods[0].name = "Bad-Name"; }},
      {"duplicate method", [](interfaceDescription& d) { d.methods[1].name = "Ping"; }},
      {"in signature", [](interfaceDescription& d) { d.methods[0].inSignature = "a"; }},
      {"out signature", [](interfaceDescription& d) { d.methods[0].outSignature = "(s"; }},
      {"no implementation", [](interfaceDescription& d) { d.methods[2].invoke = nullptr; }},
      {"duplicate signal", [](interfaceDescription& d) { d.signals[1].name = "Changed"; }},
      {"signal argument type", [](interfaceDescription& d) { d.signals[0].args[0].type = "ss"; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row spoils a fresh description, so the changes do not add up.
    auto d = smallInterface();
    r.spoil(d);
    EXPECT_FALSE(validateDescription(d));
  }
}

}  // namespace
}  // namespace qiro::bus
