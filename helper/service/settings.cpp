/*
 * Reads and writes dconf settings by running an external program, with helpers that trim its
 * output and quote strings for it. Values travel as dconf's own text form, so a plain string must
 * pass through quoteDconfString before dconfWrite.
 */
#include "helper/service/settings.h"

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro {

std::string_view trimDconfOutput(std::string_view output) {
  constexpr std::string_view blanks = " \t\r\n";
  const size_t first = output.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = output.find_last_not_of(blanks);
  // The result is a view into the caller's buffer; dconfRead copies it into a string before that
  // buffer goes.
  return output.substr(first, last - first + 1);
}

dconfReading dconfRead(std::string_view key, const std::string& program) {
  processSpec command;
  command.path = program;
  command.args = {"read", std::string(key)};
  command.stdoutMode = outputMode::capture;
  command.stderrMode = outputMode::discard;
  auto run = runProcess(context::background(), command);
  if (!run) return {"", run.error()};
  dconfReading reading{std::string(trimDconfOutput(run->stdoutData)), std::nullopt};
  // A failed exit sets err but keeps the text already read, so check err before using the value.
  if (auto ok = checkRun(*run); !ok) reading.err = ok.error();
  return reading;
}

result<void> dconfWrite(std::string_view key, std::string_view value, const std::string& program) {
  processSpec command;
  command.path = program;
  if (value.size() <= maxDconfArgument) {
    command.args = {"write", std::string(key), std::string(value)};
  } else {
    // Too long for one program argument: the same value goes through `dconf load` on standard
    // input, as a key file of one key below the key's directory, which stores it the same way.
    const size_t slash = key.rfind('/');
    // A line break would end the entry in the key file and start another.
    if (slash == std::string_view::npos || slash + 1 == key.size() ||
        value.find_first_of("\r\n") != std::string_view::npos) {
      return fail("dconf value too long for " + std::string(key));
    }
    command.args = {"load", std::string(key.substr(0, slash + 1))};
    // For key "/a/b/c" the program loads directory "/a/b/" and reads "c=value" under the "[/]"
    // group.
    command.input = "[/]\n" + std::string(key.substr(slash + 1)) + "=" + std::string(value) + "\n";
  }
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  auto run = runProcess(context::background(), command);
  if (!run) return fail(run.error());
  return checkRun(*run);
}

std::string quoteDconfString(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  for (char c : text) {
    // Both characters get a backslash, so it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace qiro
