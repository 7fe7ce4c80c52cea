#include "tests/support/service_harness.h"

#include "helper/base/process.h"
#include "tests/support/tied_child.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace qiro::testing {

namespace fs = std::filesystem;

tempDirectory::tempDirectory(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so pattern holds the real name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

tempDirectory::~tempDirectory() {
  // With an error code, remove_all reports a failure instead of throwing it out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void writeTextFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeExecutable(const std::string& path, const std::string& text) {
  // A link left there (to a built program, say) is replaced, never written through.
  fs::remove(path);
  writeTextFile(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the limit, so a condition met during the final sleep still counts; a limit
  // of zero asks once.
  return done();
}

std::string pseudoRandomBytes(size_t size, uint32_t salt) {
  std::string out(size, '\0');
  // The multiplier spreads neighbouring salts apart. With salt 0 the state starts at 1, the three
  // shifts make it 0x42021, and the first byte is 0x21. The same salt gives the same sequence, so
  // a longer request begins with the bytes of a shorter one.
  uint32_t x = salt * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A missing or unreadable file gives an empty string, the same as an empty one.
std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> unreadableCopies(const std::string& path) {
  const fs::path file(path);
  const std::string prefix = file.filename().string() + ".unreadable-";
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string> copies;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // The fixed part is 16 characters, with T at index 8 and Z at index 15. Anything longer needs
    // a dash at 16 and at least one digit after it, so a bare trailing dash is rejected.
    const std::string_view stamp = std::string_view(name).substr(prefix.size());
    // YYYYMMDDTHHMMSSZ, then nothing or "-N".
    if (stamp.size() < 16 || !digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !digits(stamp.substr(9, 6)) ||
        stamp[15] != 'Z' || (stamp.size() > 16 && (stamp[16] != '-' || !digits(stamp.substr(17))))) {
      continue;
    }
    copies.push_back(entry.path().string());
  }
  // The fixed-width stamps sort by time as text; numbered copies of one stamp sort as text too, so
  // -10 comes before -2.
  std::sort(copies.begin(), copies.end());
  return copies;
}

serviceProcess::~serviceProcess() {
  // A stop signal rather than SIGKILL, so that shutdown runs too and a sanitizer report at exit
  // reaches the log; SIGKILL only when the service does not end.
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    // waitExit() sets reaped_ itself when it collects the child; after a timeout the blocking wait
    // below does the collecting, and the flag is set by hand.
    if (!waitExit(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  // The log is read only after the child has ended, so what it writes at exit is included.
  // ADD_FAILURE marks the test as failed without throwing from a destructor.
  const std::string text = log();
  for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    if (text.find(report) != std::string::npos) {
      ADD_FAILURE() << "the service's log holds a sanitizer report:\n" << text;
      break;
    }
  }
}

std::string serviceProcess::log() const { return readTextFile(logPath_); }

void serviceProcess::signal(int signo) const { ::kill(pid_, signo); }

// Returns the raw wait status, to be taken apart with WIFEXITED and the like. An empty result
// means either that the limit passed or that the child was already reaped, so the status is given
// out once. A limit of zero polls one time without sleeping.
std::optional<int> serviceProcess::waitExit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

serviceHarness::serviceHarness()
    : scratch_("qiro-service"),
      home_(scratch_.path() + "/home"),
      root_(scratch_.path() + "/root"),
      runtime_(scratch_.path() + "/runtime") {
  for (const auto& dir : {home_, home_ + "/.config", home_ + "/.cache", root_ + "/usr/libexec",
                          root_ + "/usr/bin", root_ + "/bin"}) {
    fs::create_directories(dir);
  }
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  // An empty content manifest where the packaged one lives, so the content manager starts.
  writeTextFile(root_ + "/usr/share/qiro-keyboard-sailfish/content/manifest.json",
                R"({"formatVersion":1,"contentVersion":"test","items":[]})");
  // bus_ is still null here, so baseEnvironment() has no bus address to offer yet. Services that
  // this bus activates get the same home and system root as the service under test.
  std::vector<std::string> busEnvironment;
  for (const auto& [key, value] : baseEnvironment()) {
    if (key != "DBUS_SESSION_BUS_ADDRESS") busEnvironment.push_back(key + "=" + value);
  }
  bus_ = std::make_unique<privateBus>(busEnvironment);
}

std::map<std::string, std::string> serviceHarness::baseEnvironment() const {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"HOME", home_},
      {"XDG_CONFIG_HOME", home_ + "/.config"},
      {"XDG_CACHE_HOME", home_ + "/.cache"},
      {"XDG_RUNTIME_DIR", runtime_},
      {"QIRO_SYSTEM_ROOT", root_},
      // The device-authentication stand-in refuses without it; tests that want another answer
      // write their own stand-in.
      {"QIRO_DEVICE_AUTH_STANDIN", "allow"},
  };
  if (bus_) env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  for (const auto& [name, value] : sanitizerOptions()) env[name] = value;
  return env;
}

// Variables that are unset here are left out; one set to nothing is passed on as an empty value.
std::vector<std::pair<std::string, std::string>> sanitizerOptions() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) out.emplace_back(passed, value);
  }
  return out;
}

// systemPath must begin with a slash because it is appended as it is: "/bin/rpm" lands at
// root_/bin/rpm. A link already installed at that path is replaced.
void serviceHarness::writeStandIn(const std::string& systemPath, const std::string& script) const {
  writeExecutable(root_ + systemPath, script);
}

// create_symlink throws when the name exists, so this can run once for each harness. The
// dictionary folder is a real directory with one link for each sample: a file added there stays in
// the scratch tree, while writing through a link would reach the sample.
void serviceHarness::installEngine() const {
  fs::create_symlink(QIRO_ENGINE_BINARY, root_ + "/usr/libexec/qiro-keyboard-engine");
  const std::string dictionaries = root_ + "/usr/share/qiro-keyboard-sailfish/dictionaries";
  fs::create_directories(dictionaries);
  for (const auto& entry : fs::directory_iterator(QIRO_SAMPLE_DICTIONARIES)) {
    fs::create_symlink(entry.path(), dictionaries + "/" + entry.path().filename().string());
  }
}

void serviceHarness::installPredictionAndSwipe() const {
  fs::create_symlink(QIRO_PREDICTION_BINARY, root_ + "/usr/libexec/qiro-keyboard-prediction");
  fs::create_symlink(QIRO_SWIPE_BINARY, root_ + "/usr/libexec/qiro-keyboard-swipe");
  const std::string share = root_ + "/usr/share/qiro-keyboard-sailfish";
  const std::string sample = QIRO_SAMPLE_DATA;
  for (const char* file : {"/prediction/ml4_q6_k.gguf", "/swipe/models/patient_heron/model_fp32.pte"}) {
    fs::create_directories(fs::path(share + file).parent_path());
    fs::create_symlink(sample + file, share + file);
  }
}

// Returns the directory that holds the copied dictionary. In a build without QIRO_RIME_BINARY a
// call throws.
std::string serviceHarness::installRime() const {
#ifdef QIRO_RIME_BINARY
  fs::create_symlink(QIRO_RIME_BINARY, root_ + "/usr/libexec/qiro-keyboard-rime");
  // A copy, not a link: the service examines the directory itself (its modification time keys
  // the compiled dictionaries).
  const std::string chinese = dataDirectory() + "/content/composition/chinese";
  fs::create_directories(chinese);
  fs::copy(QIRO_RIME_DICTIONARY, chinese, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return chinese;
#else
  throw std::runtime_error("this build has no qiro-keyboard-rime (librime-dev is missing)");
#endif
}

void serviceHarness::installMozc() const {
  fs::create_symlink(QIRO_MOZC_BINARY, root_ + "/usr/libexec/qiro-keyboard-mozc");
  writeTextFile(dataDirectory() + "/content/composition/japanese/mozc.data",
                "engine anthy\ndictionary /usr/share/anthy/anthy.dic\n");
}

// With ensureLearned the linked program runs to completion before this returns, so a failure shows
// up here and not in a service started later. It gets baseEnvironment() alone; entries a test puts
// into environment do not reach it.
void serviceHarness::installKeyring(bool ensureLearned) const {
  const std::string program = root_ + "/usr/libexec/qiro-keyboard-keyring";
  fs::create_symlink(QIRO_KEYRING_STANDIN, program);
  if (!ensureLearned) return;
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : baseEnvironment()) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program, op = "ensure", name = "learned";
  char* argv[] = {arg0.data(), op.data(), name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The checks run left to right, so pid is waited for only if the spawn worked. Exit status 127,
  // which a child may give when the program cannot be executed, fails here too.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the stand-in key store could not create the learned key");
  }
}

void serviceHarness::installPackageTools() const {
  const std::string tools = QIRO_SYSTEM_TOOLS;
  fs::create_symlink(tools + "/rpm", root_ + "/bin/rpm");
  fs::create_symlink(tools + "/pkcon", root_ + "/usr/bin/pkcon");
  fs::create_symlink(tools + "/pkill", root_ + "/usr/bin/pkill");
}

std::string serviceHarness::standInLog(const std::string& name) const {
  const std::string path = home_ + "/.cache/qiro-standins/" + name + ".log";
  return fs::exists(path) ? readTextFile(path) : std::string();
}

void serviceHarness::installSettings() const { fs::create_symlink("/usr/bin/dconf", root_ + "/usr/bin/dconf"); }

// gdbus opens a connection of its own, so the service sees a sender other than the test. Standard
// output and standard error are returned together, which lets a test read the text of a refused
// call; the expectation fails only when there is no run result at all.
std::string serviceHarness::callFromOtherProcess(const std::string& method,
                                                 const std::vector<std::string>& args) const {
  processSpec gdbus;
  gdbus.path = "/usr/bin/gdbus";
  gdbus.args = {"call", "--address", busAddress(), "--dest", "org.zell.QiroKeyboard1", "--object-path",
                "/org/zell/QiroKeyboard1", "--method", "org.zell.QiroKeyboard1." + method};
  gdbus.args.insert(gdbus.args.end(), args.begin(), args.end());
  auto ran = runProcess(context::background().withTimeout(std::chrono::seconds(20)), gdbus);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
  return ran ? ran->stdoutData + ran->stderrData : std::string();
}

// The bus address in baseEnvironment() sends writes to the dconf-service of the private bus. A
// failed command throws, and trailing newlines and spaces are cut from the output, so callers can
// compare values directly.
std::string serviceHarness::dconf(const std::vector<std::string>& args) const {
  processSpec command{.path = "/usr/bin/dconf", .args = args};
  command.env.emplace();
  for (const auto& [key, value] : baseEnvironment()) command.env->push_back(key + "=" + value);
  auto run = runProcess(context::background(), command);
  if (!run || !run->status.success()) throw std::runtime_error("dconf failed: " + (args.empty() ? "" : args[0]));
  std::string out = run->stdoutData;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void serviceHarness::installVoice(bool phrases) const {
  fs::create_symlink(QIRO_VOICE_BINARY, root_ + "/usr/libexec/qiro-keyboard-voice");
  const std::string voice = root_ + "/usr/share/qiro-keyboard-sailfish/voice";
  fs::create_directories(voice);
  const std::string models = QIRO_VOICE_MODELS;
  // The descriptor names its grammar relative to its own folder.
  fs::copy_file(models + (phrases ? "/phrases.voice" : "/english.voice"), voice + "/tiny_acft_q8_0.bin");
  if (phrases) fs::copy_file(models + "/phrases.gram", voice + "/phrases.gram");
}

void serviceHarness::installKeySounds() const {
  const std::string share = root_ + "/usr/share/qiro-keyboard-sailfish";
  fs::create_directories(share);
  // The whole folder is one link, so anything written into it would land in the source folder.
  fs::create_directory_symlink(QIRO_KEY_SOUNDS_DIR, share + "/sounds");
}

void serviceHarness::installEmojiIndex() const {
  const std::string share = root_ + "/usr/share/qiro-keyboard-sailfish";
  fs::create_directories(share);
  fs::create_symlink(QIRO_EMOJI_SEARCH_INDEX, share + "/emoji-search-index.json.gz");
}

// Call this before start(): the client settings reach the service through environment, which
// start() reads when it spawns. The caller owns the returned server and must keep it for as long
// as the service needs sound, since destroying it stops the daemon.
result<std::unique_ptr<pulseServer>> serviceHarness::startPulseAudio() {
  const std::string directory = scratch_.path() + "/pulse";
  fs::create_directories(directory);
  auto server = pulseServer::start(directory);
  if (!server) return fail(server.error());
  for (const char* program : {"/usr/bin/pactl", "/usr/bin/parec", "/usr/bin/paplay"}) {
    if (!fs::exists(root_ + program)) fs::create_symlink(program, root_ + program);
  }
  for (const auto& [name, value] : (*server)->clientEnvironment()) environment[name] = value;
  return server;
}

// Opens a fresh connection for each question and asks the bus daemon itself, which does not
// activate the named service. A failed connection or call counts as not owned, so start() asks
// again.
bool serviceHarness::nameHasOwner(const std::string& name) const {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      busAddress().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

std::unique_ptr<serviceProcess> serviceHarness::start(bool waitForName) {
  std::map<std::string, std::string> env = baseEnvironment();
  // The test's entries come second and win: LANG=C in environment replaces the base value C.UTF-8.
  for (const auto& [key, value] : environment) env[key] = value;

  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because growing it could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string logPath = scratch_.path() + "/service-" + std::to_string(++starts_) + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> command = tiedToTestProgram({QIRO_HELPER_BINARY});
  std::vector<char*> argv = argvOf(command);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the service binary");
  // Owning the child from here on means that the throws below also stop it, through the
  // destructor.
  auto process = std::make_unique<serviceProcess>(pid, logPath);

  if (waitForName) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!nameHasOwner("org.zell.QiroKeyboard1")) {
      // waitExit() gives a value even for exit status 0, so a service that ends without an error
      // before claiming its name is reported too.
      if (process->waitExit(std::chrono::milliseconds(0))) {
        throw std::runtime_error("the service exited during start-up:\n" + process->log());
      }
      if (std::chrono::steady_clock::now() >= until) {
        throw std::runtime_error("the service did not claim its name:\n" + process->log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return process;
}

}  // namespace qiro::testing
