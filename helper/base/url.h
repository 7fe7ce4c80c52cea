#pragma once

// URL parsing and printing with the rules of Go's net/url: Parse, ParseRequestURI, String,
// Hostname, Port, PathEscape, QueryEscape, PathUnescape, QueryUnescape, ResolveReference and
// JoinPath. Error texts are Go's, for example
//   parse "1:x": first path segment in URL cannot contain colon
//   parse "x": invalid URI for request
//   parse ":x": missing protocol scheme
//   parse "http://h:x": invalid port ":x" after host
//   parse "http://a b": invalid character " " in host name
//   invalid URL escape "%zz"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// The user name and optional password of a URL's authority, unescaped.
struct urlUserinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // The escaped "name" or "name:password" form.
  std::string toString() const;

  bool operator==(const urlUserinfo&) const = default;
};

// A parsed URL. Path and Fragment hold the unescaped text; RawPath and RawFragment keep the
// original encoding only when it differs from the default one.
struct urlRecord {
  std::string scheme;  // lower case
  std::string opaque;  // encoded opaque data ("mailto:x" gives opaque "x")
  std::optional<urlUserinfo> user;
  std::string host;  // host or host:port, unescaped
  std::string path;
  std::string rawPath;
  bool omitHost = false;  // "scheme:/path" had no authority
  bool forceQuery = false;  // a '?' with nothing after it
  std::string rawQuery;  // without the '?'
  std::string fragment;  // without the '#'
  std::string rawFragment;

  // Reassembles the URL (Go's URL.String).
  std::string toString() const;
  // The host without its port and without IPv6 brackets.
  std::string hostname() const;
  // The port without its colon, or empty.
  std::string port() const;
  // The path in its encoded form: rawPath when it is a valid encoding of path, else the path
  // escaped with the path rules.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  bool isAbsolute() const { return !scheme.empty(); }

  // Sets path from its encoded form p, keeping p as rawPath when it differs from the default
  // encoding.
  result<void> setPath(std::string_view p);

  // ref resolved against this URL as a base, as RFC 3986 section 5.2 describes.
  urlRecord resolveReference(const urlRecord& ref) const;
  // This URL with the elements appended to its path and the result cleaned of "." and ".."
  // elements; a trailing slash of the last element is kept.
  urlRecord joinPath(const std::vector<std::string>& elements) const;

  bool operator==(const urlRecord&) const = default;
};

// Go's url.Parse: a URL or a relative reference, with an optional "#fragment".
result<urlRecord> parseURL(std::string_view raw);
// Go's url.ParseRequestURI: an absolute URL or an absolute path, no fragment.
result<urlRecord> parseRequestURI(std::string_view raw);

// Escapes s for use as one path segment ('/' is escaped, a space becomes %20).
std::string pathEscape(std::string_view s);
// Escapes s for use in a query ('/' and every reserved character escaped, a space becomes '+').
std::string queryEscape(std::string_view s);
// The inverses; "invalid URL escape \"%zz\"" for a bad escape.
result<std::string> pathUnescape(std::string_view s);
result<std::string> queryUnescape(std::string_view s);

// Go's strconv.Quote (the "%q" verb): s in double quotes, with '"' and '\\' backslashed,
// unprintable runes escaped as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and every
// invalid UTF-8 byte as \xNN.
std::string goQuote(std::string_view s);

}  // namespace qiro
