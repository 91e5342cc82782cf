// The store's cryptography, on OpenSSL's libcrypto: SHA-256 and HMAC-SHA256 for chunk names,
// HKDF-SHA256 to derive the repository's keys from the master key, AES-256-GCM to seal objects,
// and the key file.
//
// Key material lives only in key and keys below; nothing here logs or prints it, and error texts
// never quote it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backup/result.h"

namespace backup {

using digest = std::array<uint8_t, 32>;

// The master key a key file holds.
struct key {
	std::array<uint8_t, 32> bytes{};
};

// The keys of one repository, derived from the master key and the repository's id (its salt):
// separate keys for naming chunks, sealing objects and the key check, so that no one key serves
// two purposes.
struct repo_keys {
	std::array<uint8_t, 32> naming{}, sealing{}, check{};
};

digest sha256(std::span<const uint8_t> data);
digest hmac_sha256(std::span<const uint8_t> k, std::span<const uint8_t> data);
// Fills out with random bytes from the system's generator; false when it failed.
bool random_bytes(std::span<uint8_t> out);
std::string hex(std::span<const uint8_t> b);
// Parses exactly 2 * out.size() lowercase hex digits.
bool parse_hex(std::string_view s, std::span<uint8_t> out);

repo_keys derive_keys(const key &master, std::span<const uint8_t> repo_id);
// The value a repository records to tell a wrong key from the right one.
digest key_check_value(const repo_keys &k, std::span<const uint8_t> repo_id);

// AES-256-GCM with a fresh random 12-byte nonce: nonce | ciphertext | 16-byte tag.
inline constexpr size_t seal_overhead = 12 + 16;
result<std::vector<uint8_t>> seal(const repo_keys &k, std::span<const uint8_t> aad, std::span<const uint8_t> plain);
// The plaintext, or a data error when the tag does not match (damage, or another key).
result<std::vector<uint8_t>> unseal(const repo_keys &k, std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// The key file: the text "tav-key 1 " then 64 lowercase hex digits of the 32 key bytes and "\n",
// exactly 75 bytes.
inline constexpr size_t key_file_bytes = 75;
std::string encode_key_file(const key &k);
result<key> parse_key_file(std::span<const uint8_t> bytes);
// Makes a new random key file at path with mode 0600; refuses an existing path.
status create_key_file(const std::string &path);
// Reads a key file (a regular file, at most a little larger than a key file).
result<key> read_key_file(const std::string &path);

} // namespace backup
