#pragma once

// The client of the device key store program, which hands out the 32-byte keys "learned" and
// "vault".

#include <chrono>
#include <string>
#include <string_view>

#include "helper/base/crypto.h"
#include "helper/base/error.h"

namespace qiro {

inline constexpr std::chrono::milliseconds keyStoreTimeLimit{10000};

// The key store program: QIRO_SECRETS_HELPER when set and non-empty (as it is, untrimmed),
// else the libexec sibling qiro-keyboard-keyring.
std::string keyStoreProgram();

// Runs `PROGRAM OPERATION NAME` and takes its standard output, which must be exactly 32 raw
// bytes, as the key ("device key store returned an invalid key" otherwise). A run that cannot
// start, fails or outlives limit (it is then killed) gives "device key store OPERATION NAME:
// RUN ERROR", followed by ": STDERR" (trimmed) when the program wrote to standard error; the
// run error's kind stays. The captured output is wiped.
result<secretBytes> secretToolKey(std::string_view operation, std::string_view name,
                                  std::chrono::milliseconds limit = keyStoreTimeLimit);

}  // namespace qiro
