#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include <rime_api.h>

namespace qiro::rime {

// What the program was asked to do, from its command line.
struct workerArguments {
  std::string dictionaryDir;  // shared data: schemas, dictionaries, default.yaml
  std::string userDir;        // cache directory (prepare) or private directory (session)
  std::string schema;
  std::string mode;           // "prepare", "learn" or "private"
  std::string buildDir;       // compiled data: <userDir>/build when preparing
};

// Parses argv; false when the arguments do not fit either form.
bool parseArguments(int argc, char** argv, workerArguments& out);

// Compiles the schema (its dictionaries and dependencies) with librime's deployer into
// <userDir>/build, reading the profile patches in userDir. True when build/<schema>.schema.yaml
// exists afterwards.
bool prepareSchema(const workerArguments& arguments);

// One conversion session on compiled data: answers the line protocol, one JSON state per line.
class rimeSession {
 public:
  explicit rimeSession(const workerArguments& arguments);
  ~rimeSession();
  rimeSession(const rimeSession&) = delete;
  rimeSession& operator=(const rimeSession&) = delete;

  // Whether the engine started and the schema is selected.
  bool ready() const { return session_ != 0; }

  // The state line after start.
  std::string initialState();
  // Runs one command line (without its newline) and returns the state line (without newline).
  std::string handle(const std::string& line);

  // Ends the session; librime then writes the user dictionary of a learning session.
  void finish();

 private:
  std::string state(bool consumed, const std::string& commit, size_t firstCandidate, bool append);
  bool feedText(const std::string& hex, std::string& commit);
  std::string takeCommit();

  RimeApi* api_ = nullptr;
  RimeSessionId session_ = 0;
  bool learn_ = false;
  bool initialized_ = false;
  std::string userDir_;
};

}  // namespace qiro::rime
