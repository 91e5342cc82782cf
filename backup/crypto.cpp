// The store's cryptography on libcrypto's EVP interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "backup/crypto.h"

namespace backup {

namespace {

// The prefix is ten characters without its terminator, hence the sizeof minus one in
// parse_key_file. With 64 hex digits and the newline it makes the 75 bytes of key_file_bytes.
const char key_prefix[] = "tav-key 1 ";

// Clears a key's copy on the stack when it goes out of scope.
struct wipe {
	// Borrowed memory that must not move or be freed before the wipe runs: declared after its
	// buffer, a wipe is destroyed ahead of it.
	void *p;
	size_t n;
	// OPENSSL_cleanse is not optimised away, as a memset of memory about to die can be.
	~wipe() { OPENSSL_cleanse(p, n); }
};

} // namespace

digest sha256(std::span<const uint8_t> data)
{
	digest d{};
	unsigned int n = 0;
	EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
	return d;
}

digest hmac_sha256(std::span<const uint8_t> k, std::span<const uint8_t> data)
{
	digest d{};
	unsigned int n = 0;
	HMAC(EVP_sha256(), k.data(), (int)k.size(), data.data(), data.size(), d.data(), &n);
	return d;
}

bool random_bytes(std::span<uint8_t> out) { return RAND_bytes(out.data(), (int)out.size()) == 1; }

std::string hex(std::span<const uint8_t> b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(2 * b.size(), '0');
	for (size_t i = 0; i < b.size(); i++) {
		// High nibble first: the byte 0xa7 becomes "a7".
		s[2 * i] = digits[b[i] >> 4];
		s[2 * i + 1] = digits[b[i] & 15];
	}
	return s;
}

// Uppercase digits are refused, so each value has one spelling. On false, out may already hold the
// bytes decoded before the bad digit.
bool parse_hex(std::string_view s, std::span<uint8_t> out)
{
	if (s.size() != 2 * out.size())
		return false;
	auto nib = [](char c) -> int {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		return -1;
	};
	for (size_t i = 0; i < out.size(); i++) {
		int h = nib(s[2 * i]), l = nib(s[2 * i + 1]);
		if (h < 0 || l < 0)
			return false;
		out[i] = (uint8_t)(h << 4 | l);
	}
	return true;
}

namespace {

// Runs HKDF-SHA256 with the repository id as salt and info as the label of the purpose, so one
// master key gives separate keys for each repository and use. The && chain stops at the first
// failure, a null ctx included.
void hkdf(const key &master, std::span<const uint8_t> salt, const char *info, std::array<uint8_t, 32> *out)
{
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
	size_t len = out->size();
	bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
		  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), (int)salt.size()) > 0 &&
		  EVP_PKEY_CTX_set1_hkdf_key(ctx, master.bytes.data(), (int)master.bytes.size()) > 0 &&
		  EVP_PKEY_CTX_add1_hkdf_info(ctx, (const unsigned char *)info, (int)strlen(info)) > 0 &&
		  EVP_PKEY_derive(ctx, out->data(), &len) > 0 && len == out->size();
	EVP_PKEY_CTX_free(ctx);
	if (!ok) {
		// A derivation that fails leaves no usable key; aborting beats sealing with zeros.
		fprintf(stderr, "backup: key derivation failed\n");
		abort();
	}
}

} // namespace

// The same master key and id give the same keys each time. The labels are part of the stored
// format: with a changed one, chunk names would differ, sealed objects would not open or the key
// check would not match.
repo_keys derive_keys(const key &master, std::span<const uint8_t> repo_id)
{
	repo_keys k;
	hkdf(master, repo_id, "tav-store chunk names", &k.naming);
	hkdf(master, repo_id, "tav-store sealing", &k.sealing);
	hkdf(master, repo_id, "tav-store key check", &k.check);
	return k;
}

// HMAC under the check key of the text "tav-key-check" followed by the repository id; the naming
// and sealing keys take no part in it.
digest key_check_value(const repo_keys &k, std::span<const uint8_t> repo_id)
{
	std::vector<uint8_t> msg = {'t', 'a', 'v', '-', 'k', 'e', 'y', '-', 'c', 'h', 'e', 'c', 'k'};
	msg.insert(msg.end(), repo_id.begin(), repo_id.end());
	return hmac_sha256(k.check, msg);
}

// For 100 bytes of plain the result has 128: the nonce at 0..11, the ciphertext at 12..111 and the
// tag at 112..127. The aad is authenticated but not stored, so unseal must be given the same bytes
// again.
result<std::vector<uint8_t>> seal(const repo_keys &k, std::span<const uint8_t> aad, std::span<const uint8_t> plain)
{
	std::vector<uint8_t> out(seal_overhead + plain.size());
	if (!random_bytes(std::span<uint8_t>(out.data(), 12)))
		return system_error("seal", EIO, "no random nonce");
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0, m = 0;
	// The update with a null output only feeds the aad; its count in n is overwritten by the next
	// update, whose count places the final call's output. The tag exists only after that final
	// call.
	bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.sealing.data(), out.data()) == 1 &&
		  EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()) == 1 &&
		  EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), (int)plain.size()) == 1 &&
		  EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &m) == 1 && (size_t)(n + m) == plain.size() &&
		  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) == 1;
	EVP_CIPHER_CTX_free(ctx);
	if (!ok)
		return system_error("seal", EIO, "AES-256-GCM failed");
	return out;
}

result<std::vector<uint8_t>> unseal(const repo_keys &k, std::span<const uint8_t> aad, std::span<const uint8_t> sealed)
{
	if (sealed.size() < seal_overhead)
		return data_error("unseal", "sealed object shorter than its nonce and tag");
	const size_t len = sealed.size() - seal_overhead;
	std::vector<uint8_t> out(len);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0, m = 0;
	std::array<uint8_t, 16> tag;
	memcpy(tag.data(), sealed.data() + 12 + len, 16);
	// The plaintext is written to out before the tag has been checked. Only the final call
	// compares the tag, so out must not leave this function unless the whole chain succeeded.
	bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.sealing.data(), sealed.data()) == 1 &&
		  EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()) == 1 &&
		  EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data() + 12, (int)len) == 1 &&
		  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
		  EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
	EVP_CIPHER_CTX_free(ctx);
	if (!ok)
		return data_error("unseal", "the seal does not match (damaged, or sealed with another key)");
	return out;
}

std::string encode_key_file(const key &k) { return std::string(key_prefix) + hex(k.bytes) + "\n"; }

result<key> parse_key_file(std::span<const uint8_t> bytes)
{
	const size_t plen = sizeof(key_prefix) - 1;
	// The exact length is checked first: the substr and back calls below rely on the text not
	// being empty or short.
	if (bytes.size() != key_file_bytes)
		return data_error("key file", "not a key file (" + std::to_string(bytes.size()) + " bytes, a key file has " +
						      std::to_string(key_file_bytes) + ")");
	std::string_view s((const char *)bytes.data(), bytes.size());
	if (s.substr(0, plen) != key_prefix || s.back() != '\n')
		return data_error("key file", "not a key file (its first line is not \"tav-key 1 ...\")");
	key k;
	if (!parse_hex(s.substr(plen, 64), k.bytes))
		return data_error("key file", "the key is not 64 lowercase hex digits");
	return k;
}

status create_key_file(const std::string &path)
{
	key k;
	wipe w{k.bytes.data(), k.bytes.size()};
	if (!random_bytes(k.bytes))
		return system_error("key create " + path, EIO, "the random generator failed");
	// O_EXCL makes open fail when the path exists, so the unlink below can only remove a file this
	// call made.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return system_error("key create " + path, errno);
	std::string text = encode_key_file(k);
	wipe wt{text.data(), text.size()};
	// The mode of open is masked by the umask; 0600 is what a key file must have whatever it is.
	bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
	int e = errno;
	// close comes first in the expression so that the descriptor is closed even when an earlier
	// step failed.
	ok = close(fd) == 0 && ok;
	if (!ok) {
		unlink(path.c_str());
		return system_error("key create " + path, e ? e : EIO);
	}
	return {};
}

result<key> read_key_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return system_error("key file " + path, errno);
	// One byte more than a key file has: a longer file then reads as 76 bytes and fails the length
	// check instead of passing as its first 75.
	std::vector<uint8_t> b(key_file_bytes + 1);
	wipe w{b.data(), b.size()};
	ssize_t n = read(fd, b.data(), b.size());
	int e = errno;
	close(fd);
	if (n < 0)
		return system_error("key file " + path, e);
	// Shrinking a vector does not reallocate, so the wipe above still points at the whole buffer.
	b.resize((size_t)n);
	auto k = parse_key_file(b);
	if (!k.ok())
		return data_error("key file " + path, k.err().detail);
	return k;
}

} // namespace backup
