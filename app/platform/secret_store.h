// Data protection bound to the current user: protect() seals bytes so that only unprotect()
// for the same user (the same login keyring) can open them again.
//
// A random 256-bit key per user is kept in the desktop's Secret Service; the sealed bytes are
// a format marker, a random nonce and the AES-256-GCM ciphertext with its tag. They never hold
// a readable trace of the plain bytes. Callable from any thread; each call may talk to the
// Secret Service over D-Bus and blocks until it answers. Nothing here logs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qw::platform {

// Seals the bytes; creates the user's key in the keyring on first use. Fails with a readable
// text when no keyring is reachable.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> protect(std::span<const std::uint8_t> plain);

// Opens bytes sealed by protect(). Fails for empty or damaged input, input sealed with another
// user's key, a keyring without the key (it is never created here) and an unreachable keyring.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> unprotect(std::span<const std::uint8_t> sealed);

}  // namespace qw::platform
