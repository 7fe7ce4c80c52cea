// qiro-keyboard-device-auth [--use-login]: development stand-in for the device-authentication
// program. It asks nobody: QIRO_DEVICE_AUTH_STANDIN decides the answer.
//   allow            exit 0, the user authenticated
//   deny             exit 1, the user refused; also when the variable is unset or empty, so that
//                    a stand-in that reached a device by mistake never lets anyone in
//   wait             wait until killed, as a user who never answers
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  bool useLogin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--use-login") {
      useLogin = true;
    } else {
      std::fprintf(stderr, "usage: qiro-keyboard-device-auth [--use-login]\n");
      return 2;
    }
  }
  const char* env = std::getenv("QIRO_DEVICE_AUTH_STANDIN");
  const std::string_view mode = env && *env ? env : "deny";
  std::fprintf(stderr,
               "qiro-keyboard-device-auth: development stand-in, no real authentication (%s, %.*s)\n",
               useLogin ? "use saved login" : "save login", static_cast<int>(mode.size()),
               mode.data());
  if (mode == "allow") return 0;
  if (mode == "deny") return 1;
  if (mode == "wait") {
    for (;;) pause();
  }
  std::fprintf(stderr, "qiro-keyboard-device-auth: unknown QIRO_DEVICE_AUTH_STANDIN value\n");
  return 2;
}
