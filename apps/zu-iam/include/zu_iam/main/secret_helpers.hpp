#pragma once
// Helpers of the vault-using commands: one secret value from standard input,
// generated secret values, the variable name that hands a secret to a child
// program, and this device's vault key file iam/secrets-device.json.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu_secrets/device.hpp"
#include "zu_secrets/secret_bytes.hpp"

namespace zu_iam::main {

inline constexpr const char* kDeviceKeyFileName = "secrets-device.json";
// Generated values are refused beyond this many bytes (or characters).
inline constexpr std::size_t kMaxGeneratedLength = 1 << 20;

// One line of standard input without its trailing CR/LF characters; on a
// terminal the prompt "paste value (hidden): " goes to standard error
// first, and the value is read with echo off (a newline follows it). "reading value" (terminal) / "reading value from stdin" over the
// read error, invalid UTF-8 and a line over 64 MiB included. May be empty.
zu::Expected<zu_secrets::SecretBytes, zu::Error> read_secret_input();

// A fresh value of the type (matched after Unicode lower-casing): token and
// hex (hex of `length` random bytes, 32 by default), base64 (base64url of
// that many bytes), password and pass (`length` characters of the password
// alphabet, 24 by default, drawn without bias), uuid (random version 4), aes-256 and aes256 (hex
// of 32 bytes whatever the length).
zu::Expected<zu_secrets::SecretBytes, zu::Error> generate_secret_value(std::string_view type,
                                                                      std::optional<std::size_t> length);

// Password characters for random bytes: each byte below 207 (3 * 69) gives
// the alphabet's character at byte % 69, larger ones are passed over so that
// every character is equally likely. Returns the characters written.
std::size_t password_chars_from(zu::ByteView random, std::span<std::uint8_t> out);

// Unicode upper case, then every character other than A-Z, a-z, 0-9 -> "_".
std::string secret_env_name(std::string_view name);

// A child that could not be started: "spawning {program}" over the cause.
zu::Expected<int, zu::Error> spawn_context(zu::Expected<int, zu::Error> started, std::string_view program);

// This device's vault key: read from the iam directory's key file, or
// generated and written there (0600) on first use with a notice on standard
// error, only when the file does not exist: any other failure, and a blank or
// corrupt file, is reported and the file never replaced. The iam folder is
// made (or restricted to) 0700.
zu::Expected<zu_secrets::DeviceKey, zu::Error> device_key(const std::optional<std::filesystem::path>& data_dir);

}  // namespace zu_iam::main
