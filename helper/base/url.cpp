/*
 * Parses URL text into a urlRecord, resolves and joins paths, and writes records back as text.
 * parseURL cuts off the fragment, parse takes scheme, query and authority in turn, and setPath
 * stores what remains; a failure comes back wrapped with the quoted input. Paths and fragments are
 * held decoded, with the raw text beside them only where default escaping would not reproduce it.
 * shouldEscape and unescape do the byte work under an encoding value, so a change to one part's
 * character set affects both reading and writing.
 */
#include "helper/base/url.h"

#include "helper/base/files.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {
namespace {

// Which part of a URL a text is escaped for; each part allows a different set of bytes.
enum class encoding {
  path,
  pathSegment,
  host,
  zone,
  userPassword,
  queryComponent,
  fragment,
};

// Percent escapes are written with these digits, while the escapes in goQuote use the lower case
// ones.
constexpr char upperHex[] = "0123456789ABCDEF";
constexpr char lowerHex[] = "0123456789abcdef";

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns 0 for a character that is no hex digit, which looks like a real '0', so isHex has to be
// asked first.
unsigned char unhex(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// Decides for a single byte. Bytes from 0x80 up match no case and reach the final return, so
// non-ASCII text is escaped byte by byte in every mode.
bool shouldEscape(unsigned char c, encoding mode) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (mode == encoding::host || mode == encoding::zone) {
    // Sub-delimiters of a registered name, ':' of the port, brackets of an IPv6 literal, and
    // the few characters that could not be %-escaped in a host anyway.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // What must be escaped is what would end or split the part: '/' would split a single segment
      // but belongs in a whole path, ':' would end a user name, and '&' or '=' would break up a
      // query.
      switch (mode) {
        case encoding::path:
          return c == '?';
        case encoding::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case encoding::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::queryComponent:
          return true;
        case encoding::fragment:
          return false;
        // Host and zone get here only with '/', '?' or '@', since the switch above has let the
        // others through. These end up escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }

  if (mode == encoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The same text differs by mode: "a b/c" becomes "a%20b%2Fc" as a path segment and "a+b%2Fc" as a
// query component. A real '+' in a query becomes "%2B", so it cannot be confused with a space.
std::string escape(std::string_view s, encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == encoding::queryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(upperHex[c >> 4]);
      out.push_back(upperHex[c & 15]);
    }
  }
  return out;
}

error escapeError(std::string_view s) { return error("invalid URL escape " + goQuote(s)); }

// Works in two passes. The first checks each escape and counts them, which lets the second decode
// without further checks and reserve the exact size. Text with nothing to decode is copied as it
// stands.
result<std::string> unescape(std::string_view s, encoding mode) {
  size_t escapes = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++escapes;
      // Both digits must lie inside s: for "%2" the index i + 2 equals the size and the escape is
      // refused. The substr in the error stops at the end of the text.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(escapeError(s.substr(i, 3)));
      }
      // A host may %-escape only non-ASCII bytes, except "%25" before an IPv6 zone.
      if (mode == encoding::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(escapeError(s.substr(i, 3)));
      }
      if (mode == encoding::zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone an escape may stand for '%', a space or a byte that a host could hold
        // unescaped: "%20" passes, "%2F" does not.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, encoding::host)) {
          return fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == encoding::queryComponent;
      ++i;
    } else {
      const auto b = static_cast<unsigned char>(c);
      // Raw bytes from 0x80 up are let through, so a host may be written in plain UTF-8, but a raw
      // space is refused.
      if ((mode == encoding::host || mode == encoding::zone) && b < 0x80 && shouldEscape(b, mode)) {
        return fail("invalid character " + goQuote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  if (escapes == 0 && !hasPlus) return std::string(s);

  std::string out;
  // Each escape shrinks from three bytes to one.
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      // Two digits are skipped here and the '%' by the loop's own increment.
      i += 2;
    } else if (s[i] == '+' && mode == encoding::queryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether s may stand as it is for the given part: only bytes the part allows and escapes.
bool validEncoded(std::string_view s, encoding mode) noexcept {
  for (const char ch : s) {
    switch (ch) {
      // These pass in each mode, even '[', ']' and '%', for which shouldEscape asks an escape in a
      // path. Whether a '%' begins a proper escape is found by the unescape call that follows in
      // escapedPath and escapedFragment.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, or a colon with zero or more digits: "", ":" and ":80" pass, ":8a" does
// not.
bool validOptionalPort(std::string_view port) noexcept {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool containsControlByte(std::string_view s) noexcept {
  for (const char ch : s) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare below '
    // ' and be taken for control characters.
    const auto b = static_cast<unsigned char>(ch);
    if (b < ' ' || b == 0x7f) return true;
  }
  return false;
}

// Runs on the text before it is decoded, hence the '%'. '@' is allowed because the authority is
// divided at its last '@', so earlier ones belong to the user part.
bool validUserinfo(std::string_view s) noexcept {
  for (const char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct schemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Splits off a leading "scheme:"; a text that does not start with a valid scheme has none.
result<schemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // These characters may continue a scheme but not begin one: "1a:b" is treated as having no
      // scheme, while ":b" is an error.
      if (i == 0) return schemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return schemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon rules out a scheme, so the colon in "/a:b" stays part of
    // the path.
    return schemeSplit{{}, raw};
  }
  return schemeSplit{{}, raw};
}

result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, "[fe80::1]" or "[fe80::1%25en0]:80"; "%25" starts a zone identifier.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + goQuote(colonPort) + " after host");
    }
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules, so each is decoded by itself.
      // "[fe80::1%25en0]:80" is cut into "[fe80::1", "%25en0" and "]:80" and stored as
      // "[fe80::1%en0]:80".
      auto before = unescape(host.substr(0, zone), encoding::host);
      if (!before) return fail(before.error());
      auto zoneText = unescape(host.substr(zone, close - zone), encoding::zone);
      if (!zoneText) return fail(zoneText.error());
      auto after = unescape(host.substr(close), encoding::host);
      if (!after) return fail(after.error());
      return *before + *zoneText + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon has to begin the port: "host:80" and "host:" pass,
    // "host:http" fails.
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + goQuote(colonPort) + " after host");
    }
  }
  return unescape(host, encoding::host);
}

result<void> parseAuthority(std::string_view authority, urlRecord& url) {
  // The last '@' divides the two halves: "a@b@host" has the user "a@b" and the host "host".
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  urlUserinfo user;
  // The first colon ends the user name, so "u:p:q" has the password "p:q". Splitting before
  // decoding keeps an escaped colon, "%3A", inside the name.
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), encoding::userPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), encoding::userPassword);
    if (!password) return fail(password.error());
    user.password = std::move(*password);
    // Tells "u:@host", with an empty password, from "u@host", with none.
    user.passwordSet = true;
  }
  url.user = std::move(user);
  return {};
}

// viaRequest is set by parseRequestURI. It rules out empty text and relative references, and since
// that caller cuts off no fragment, a '#' is then an ordinary character.
result<urlRecord> parse(std::string_view raw, bool viaRequest) {
  if (containsControlByte(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  urlRecord url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }

  auto split = splitScheme(raw);
  if (!split) return fail(split.error());
  url.scheme = lowerASCII(split->scheme);
  std::string_view rest = split->rest;

  // A single '?' at the very end leaves rawQuery empty, so forceQuery remembers it and "/a?" is
  // written back whole. In "/a?b?" the first '?' decides and the query is "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque data.
      url.opaque = std::string(rest);
      return url;
    }
    if (viaRequest) return fail("invalid URI for request");
    // A relative reference whose first segment holds a colon would read as a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  // With a scheme, "//" always opens an authority. Without one, it does so only in a plain
  // reference: "//h/a" has the host "h" there but is a path in a request, and "///a" is a path in
  // both.
  if ((!url.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The slash stays with the path: "h/a" splits into "h" and "/a", and "h" alone leaves the path
    // empty.
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok) return fail(ok.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }

  if (auto ok = url.setPath(rest); !ok) return fail(ok.error());
  return url;
}

error parseError(std::string_view raw, const error& cause) {
  return error("parse " + goQuote(raw) + ": " + cause.message(), cause.kind());
}

// Works for the fragment as setPath does for the path.
result<void> setFragment(urlRecord& url, std::string_view f) {
  auto fragment = unescape(f, encoding::fragment);
  if (!fragment) return fail(fragment.error());
  url.fragment = std::move(*fragment);
  url.rawFragment = escape(url.fragment, encoding::fragment) == f ? std::string() : std::string(f);
  return {};
}

// Merges a reference path with its base path and removes "." and ".." elements (RFC 3986
// sections 5.2.3 and 5.2.4). The result starts with '/' unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // The base loses everything after its last slash: "/a/b" contributes "/a/", and a base without
    // a slash contributes nothing.
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  // dst begins with a spare '/'. For "/a/b/../d" the empty first element leaves "/", then "a" and
  // "b" make "//a/b", ".." cuts it to "//a" and "d" gives "//a/d". The last step drops the spare
  // slash, leaving "/a/d".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view element;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    element = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (element == ".") {
      first = false;
      continue;
    }
    if (element == "..") {
      const std::string kept = dst.substr(1);
      const size_t index = kept.rfind('/');
      dst = "/";
      // There is nothing left to go up from. For "/../a" dst stays "/", and setting first keeps
      // the next element from adding a second slash, so the result is "/a".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += kept.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += element;
      first = false;
    }
  }
  // A final dot element names a directory, so the slash is kept: "/a/b/.." becomes "/a/".
  if (element == "." || element == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Both views point into the text given to splitHostPort and must not outlive it.
struct hostAndPort {
  std::string_view host;
  std::string_view port;
};

hostAndPort splitHostPort(std::string_view hostPort) {
  hostAndPort out{hostPort, {}};
  const size_t colon = hostPort.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so only the brackets go.
  // "[::1]:80" gives "::1" and "80".
  if (colon != std::string_view::npos && validOptionalPort(hostPort.substr(colon))) {
    out.host = hostPort.substr(0, colon);
    out.port = hostPort.substr(colon + 1);
  }
  if (out.host.starts_with('[') && out.host.ends_with(']') && out.host.size() >= 2) {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// U+0020 is the only space that counts; others, such as U+00A0, fall in none of these classes and
// are escaped by goQuote.
bool isPrintable(char32_t r) {
  if (r == U' ') return true;
  return isLetter(r) || isMark(r) || isNumber(r) || isPunct(r) || isSymbol(r);
}

// Writes the highest digit first and pads with zeros: 0x1F with four digits gives "001f".
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(lowerHex[(value >> shift) & 15]);
}

}  // namespace

std::string urlUserinfo::toString() const {
  std::string s = escape(username, encoding::userPassword);
  if (passwordSet) {
    s.push_back(':');
    s += escape(password, encoding::userPassword);
  }
  return s;
}

result<void> urlRecord::setPath(std::string_view p) {
  auto unescaped = unescape(p, encoding::path);
  if (!unescaped) return fail(unescaped.error());
  path = std::move(*unescaped);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so the raw text has to be kept or the
  // escaped slash would be lost. "/a%20b" is reproduced by the default escaping and leaves rawPath
  // empty.
  rawPath = escape(path, encoding::path) == p ? std::string() : std::string(p);
  return {};
}

std::string urlRecord::escapedPath() const {
  // rawPath counts only while it still decodes to path. When path is changed alone, as
  // resolveReference does by clearing it, the old raw text is ignored.
  if (!rawPath.empty() && validEncoded(rawPath, encoding::path)) {
    auto p = unescape(rawPath, encoding::path);
    if (p && *p == path) return rawPath;
  }
  // Default escaping would turn the lone asterisk into "%2A".
  if (path == "*") return "*";
  return escape(path, encoding::path);
}

std::string urlRecord::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, encoding::fragment)) {
    auto f = unescape(rawFragment, encoding::fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, encoding::fragment);
}

std::string urlRecord::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->toString();
          out.push_back('@');
        }
        if (!host.empty()) out += escape(host, encoding::host);
      }
    }
    const std::string p = escapedPath();
    // A path without a leading slash would otherwise run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with a colon would read as a scheme: "./" keeps it a path.
      const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += escapedFragment();
  }
  return out;
}

std::string urlRecord::hostname() const { return std::string(splitHostPort(host).host); }

std::string urlRecord::port() const { return std::string(splitHostPort(host).port); }

// Starts from a copy of the reference and fills in from this record, the base, what the reference
// leaves out. Each early return marks a point after which nothing more may be inherited.
urlRecord urlRecord::resolveReference(const urlRecord& ref) const {
  urlRecord url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute URL or a network-path reference: only its own dot elements are resolved.
    (void)url.setPath(resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  // A reference with only a fragment keeps the base's query: "#x" against "/a?b" gives "/a?b#x". A
  // bare "?" counts as a query of its own and drops the old one.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.rawFragment = rawFragment;
    }
  }
  // An opaque base has no path to merge with, so it is carried over whole: "mailto:x" with "#f"
  // gives "mailto:x#f".
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  // The merged path is built from validly escaped parts, so setting it cannot fail.
  (void)url.setPath(resolvePath(escapedPath(), ref.escapedPath()));
  return url;
}

urlRecord urlRecord::joinPath(const std::vector<std::string>& elements) const {
  const std::string escaped = escapedPath();
  const bool relative = !escaped.starts_with('/');
  // A relative path gets a leading slash for the cleaning, which is taken off again below.
  const std::string first = relative ? "/" + escaped : escaped;
  std::string joined = first;
  std::string_view last = first;
  for (const std::string& element : elements) {
    last = element;
    if (element.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += element;
  }
  std::string p = joined.empty() ? std::string() : cleanPath(joined);
  if (relative && !p.empty()) p.erase(0, 1);
  // If the last element, or the path itself when there are no elements, ends in a slash, so does
  // the result, whatever cleanPath returned.
  if (last.ends_with('/') && !p.ends_with('/')) p.push_back('/');
  urlRecord url = *this;
  (void)url.setPath(p);
  return url;
}

result<urlRecord> parseURL(std::string_view raw) {
  // The fragment is cut off before anything else, so a '?', ':' or '/' inside it cannot be read as
  // part of the structure.
  const size_t hash = raw.find('#');
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto url = parse(withoutFragment, false);
  if (!url) return fail(parseError(withoutFragment, url.error()));
  // A '#' with nothing after it counts as no fragment and is not written back.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (auto ok = setFragment(*url, raw.substr(hash + 1)); !ok) return fail(parseError(raw, ok.error()));
  return url;
}

result<urlRecord> parseRequestURI(std::string_view raw) {
  auto url = parse(raw, true);
  if (!url) return fail(parseError(raw, url.error()));
  return url;
}

std::string pathEscape(std::string_view s) { return escape(s, encoding::pathSegment); }

std::string queryEscape(std::string_view s) { return escape(s, encoding::queryComponent); }

result<std::string> pathUnescape(std::string_view s) { return unescape(s, encoding::pathSegment); }

// Here '+' becomes a space, while pathUnescape leaves it alone: "a+b" gives "a b" or "a+b".
result<std::string> queryUnescape(std::string_view s) { return unescape(s, encoding::queryComponent); }

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    // The size tells a broken byte from a genuine U+FFFD, which takes three bytes. The first is
    // written as \x and two digits, the second is printable and stays as it is.
    if (d.size == 1 && d.rune == replacementRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    s.remove_prefix(d.size);
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintable(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r < U' ' || r == 0x7f) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qiro
