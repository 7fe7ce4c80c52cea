#pragma once

// What /proc tells about a process: whether it is an Android application running in AppSupport,
// and its application id. Nothing else is consulted, so the answers are only as good as what a
// process shows about itself there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace qiro {

// The most of /proc/<pid>/comm and /proc/<pid>/status that is read (both are short).
inline constexpr size_t maxProcFileRead = 64 * 1024;
// The most of /proc/<pid>/cmdline that is read. The kernel keeps a command line within its own
// argument limit (at most 6 MiB since Linux 4.13, 1/4 of the stack limit before), so the whole
// of it is read, whatever long options come before the argument that names the application;
// this is only a bound against a kernel that shows more. An argument cut off at it is dropped
// rather than judged by its first bytes.
inline constexpr size_t maxCommandLineRead = 8 * 1024 * 1024;
// Application ids longer than this are never candidates.
inline constexpr size_t maxApplicationIDLength = 240;

// "^[a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+$": an Android package name (also what the autofill bridge
// accepts as a companion's package).
const RE2& androidPackageNamePattern();
// "^[a-z0-9][a-z0-9._-]+$": the application id of a native process.
const RE2& nativeApplicationIDPattern();
// Compiles both patterns now, so that start-up rather than the first request pays for it (and a
// broken pattern stops the program at once).
void compileProcessPatterns();

// Whether a path or process name belongs to the Android runtime: after trimming and lower-casing
// it begins with "/system/" or contains "/appsupport/", "apkd-bridge", "aliendalvik" or
// "surfaceflinger".
bool androidProcessMarker(std::string_view text);

// Whether the process looks like an Android application: its executable, its name or its command
// line is an Android marker, or its real user id lies in AppSupport's range 500000..599999.
// Ids below 1 are never looked up; unreadable files are skipped.
bool processLooksAndroid(int32_t pid, const std::string& procRoot = "/proc");

// The application id a piece of process information names, or "" when it names none. The text
// is trimmed and reduced to its last path element, lower-cased, and loses a ".desktop" suffix.
// Android: the part before the first ':' (a process name such as "pkg:service") when it is a
// package name. Native: anything but an option ("-...") or a launcher wrapper (invoker, firejail,
// sailjail, the boosters) that is a native application id.
std::string normalizedProcessApplicationCandidate(std::string_view text, bool android);

// The application id of a process: the first candidate among its command-line arguments, then
// its name (comm), then its executable's path; Android processes are judged by the package-name
// rules and others by the native ones. "" when there is none or the id is below 1.
std::string processApplicationID(int32_t pid, const std::string& procRoot = "/proc");

// Whether a package (trimmed and lower-cased first) is one of the Firefox-family Android
// browsers whose page origin the browser-origin probe can tell.
bool androidFirefoxPackage(std::string_view package);

}  // namespace qiro
