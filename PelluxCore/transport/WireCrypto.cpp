/*
 * Implements the Wi-Fi sealing on OpenSSL. encryptionKey runs HKDF-SHA-256 over the pairing key
 * with the shared `info` string. seal and open run AES-256-GCM with the timestamp as additional
 * authenticated data, so a box opens only under the same key and the same timestamp. A box is the
 * 12-byte nonce, then ciphertext as long as the plaintext, then the 16-byte tag. The base64, hex,
 * digest and random helpers are thin wrappers over OpenSSL, and Vector builds the byte inputs of
 * the shared test vector.
 */
#include "transport/WireCrypto.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "transport/TransportError.hpp"

namespace pellux::WireCrypto {

namespace {

// Frees the cipher context on every exit, including the throws in seal and open.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Reinterprets the text's characters in place for OpenSSL's unsigned char parameters, without
// copying them.
const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Narrows a size to the int that OpenSSL's length parameters take.
int intSize(std::size_t n) { return static_cast<int>(n); }

} // namespace

Key encryptionKey(const Bytes& pairingKey) {
    Key key{};
    // A failed fetch leaves ctx null as well, so both failures reach the single throw below.
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                   EVP_KDF_CTX_free);
    if (!ctx) throw std::runtime_error("HKDF is unavailable");
    // Kept as a mutable array because the parameter constructor takes a non-const char pointer;
    // the length 0 passed with it lets OpenSSL measure the string up to its terminator.
    char digest[] = "SHA256";
    // No salt parameter: HKDF then uses a zero-filled salt, which is what an
    // empty salt means.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(pairingKey.data()),
                                          pairingKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // key.size() is 32, so exactly one AES-256 key is derived; a failure throws instead of
    // returning the zeroed array.
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) throw std::runtime_error("HKDF failed");
    return key;
}

Bytes seal(std::string_view plaintext, const Key& key, std::string_view timestamp, const Bytes& nonce) {
    // Built once so that every failing step below throws the same message.
    const TransportError failed("could not encrypt the update");
    // The box layout and the IV length set below both depend on a 12-byte nonce.
    if (nonce.size() != nonceSize) throw failed;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // For example a 16-byte plaintext gives 12 + 16 + 16 = 44 bytes, with the nonce copied into
    // the first 12.
    Bytes box(nonceSize + plaintext.size() + tagSize);
    std::copy(nonce.begin(), nonce.end(), box.begin());
    int length = 0;
    // The order matters: select the cipher, set the IV length before supplying key and nonce, feed
    // the timestamp with a null output as authenticated data, encrypt the plaintext into the bytes
    // after the nonce, finish, then copy the tag to just after the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intSize(nonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytesOf(timestamp), intSize(timestamp.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), box.data() + nonceSize, &length, bytesOf(plaintext), intSize(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), box.data() + nonceSize + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, intSize(tagSize), box.data() + nonceSize + plaintext.size()) != 1)
        throw failed;
    return box;
}

std::string open(const Bytes& box, const Key& key, std::string_view timestamp) {
    // Anything shorter than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes is an empty
    // plaintext.
    if (box.size() < nonceSize + tagSize) throw AuthenticationError();
    const std::size_t cipherSize = box.size() - nonceSize - tagSize;
    std::string plaintext(cipherSize, '\0');
    // The tag is taken from the last 16 bytes, and the nonce is read from the first 12 of the box
    // when the key is set.
    Bytes tag(box.end() - static_cast<long>(tagSize), box.end());
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The expected tag is set before the final step, which fails on any mismatch of key, timestamp
    // or bytes, so the plaintext is returned only when the box authenticates.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intSize(nonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), box.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytesOf(timestamp), intSize(timestamp.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length, box.data() + nonceSize,
                          intSize(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, intSize(tagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length, &length) != 1)
        throw AuthenticationError();
    return plaintext;
}

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    // A failure throws rather than handing back unfilled bytes.
    if (RAND_bytes(bytes.data(), intSize(count)) != 1) throw std::runtime_error("no secure random bytes");
    return bytes;
}

std::string base64(const Bytes& bytes) {
    // Four characters per three bytes, rounded up, plus one for the terminator EVP_EncodeBlock
    // writes: 5 bytes give 8 + 1, trimmed back to 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), intSize(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

Bytes fromBase64(std::string_view text) {
    // Only whole four-character groups are accepted.
    if (text.size() % 4 != 0) throw std::invalid_argument("not base64");
    // Padding is at most two "=" at the very end. EVP_DecodeBlock would take
    // an "=" anywhere as a zero digit, so that "====" would decode to -1 bytes.
    const std::size_t padStart = std::min(text.find('='), text.size());
    // For "QQ==", padStart is 2 and padding 2; EVP_DecodeBlock returns 3, and 3 - 2 leaves the
    // single byte.
    const std::size_t padding = text.size() - padStart;
    if (padding > 2 || text.find_first_not_of('=', padStart) != std::string_view::npos)
        throw std::invalid_argument("not base64");
    // Three bytes per group of four characters, plus one spare byte.
    Bytes bytes(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(bytes.data(), bytesOf(text), intSize(text.size()));
    if (n < 0) throw std::invalid_argument("not base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (const auto b : bytes) {
        // Each byte becomes two lower-case hex digits, so 0x0a gives "0a"; the third buffer byte
        // holds the terminator.
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

Bytes sha256(std::string_view data) {
    // Sized for the largest digest, then trimmed to the 32 bytes SHA-256 writes.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    digest.resize(length);
    return digest;
}

namespace Vector {

Bytes pairingKey() {
    Bytes key;
    // Twenty bytes, 0x01 through 0x14.
    for (std::uint8_t b = 0x01; b <= 0x14; ++b) key.push_back(b);
    return key;
}

Bytes nonce() {
    Bytes n;
    // Twelve bytes, 0x20 through 0x2B, matching nonceSize.
    for (std::uint8_t b = 0x20; b <= 0x2B; ++b) n.push_back(b);
    return n;
}

} // namespace Vector

} // namespace pellux::WireCrypto
