#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::request_signing {

// 40 lower-case hexadecimal digits of the SHA-1 digest of `text`.
std::string sha1_hex(std::string_view text);

// The value of a signature's "token" field (not the access token): 10
// characters drawn uniformly from a-z, A-Z, 0-9 with a cryptographic source;
// fresh for every request.
std::string make_token();

// The value of the Authorization header of the "cs_sha1" scheme for a GET of
// `url` (exactly as requested). The digest covers the secret, the address,
// the time stamp and the token; the secret itself never leaves the machine.
std::string cs_sha1_authorization(const std::string& client_id, const std::string& client_secret,
                                  const std::string& url, std::int64_t timestamp,
                                  const std::string& token);

} // namespace quorvane::request_signing
