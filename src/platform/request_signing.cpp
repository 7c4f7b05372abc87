/*
 * Builds the Authorization header value of a signed request. cs_sha1_authorization() joins the
 * secret, address, time stamp and token, hashes them through sha1_hex() and lists the public parts
 * beside the digest; make_token() supplies a token for it. The functions share no state, and a
 * failing OpenSSL call surfaces as std::runtime_error.
 */
#include "platform/request_signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace quorvane::request_signing {

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("cannot compute the SHA-1 digest of the request signature");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: a byte 0x3f gives "3f".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

std::string make_token() {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes of 248 and above are dropped: 248 = 4 * 62, so the rest map evenly.
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string token;
  // Draws again only when more than six of the 16 bytes were dropped.
  while (token.size() < 10) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      throw std::runtime_error("cannot draw random bytes for the request token");
    }
    for (unsigned char b : bytes) {
      // Each character has four byte values: 0, 62, 124 and 186 all give 'a'.
      if (b < limit && token.size() < 10) token += alphabet[b % alphabet.size()];
    }
  }
  return token;
}

std::string cs_sha1_authorization(const std::string& client_id, const std::string& client_secret,
                                  const std::string& url, std::int64_t timestamp,
                                  const std::string& token) {
  // Formatted once, so that the digest covers exactly the text the header shows.
  const std::string stamp = std::to_string(timestamp);
  // Named so on purpose (the header's "hmac" field) though it is a plain SHA-1 digest: keep it.
  const std::string hmac_val = sha1_hex(client_secret + url + stamp + token);
  return "cs_sha1 userapiid:" + client_id + ";timestamp:" + stamp + ";token:" + token +
         ";hmac:" + hmac_val;
}

} // namespace quorvane::request_signing
