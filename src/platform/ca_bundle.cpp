#include "platform/ca_bundle.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvane::ca_bundle {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// How many PEM certificates `fd` holds from where it stands, or nothing when
// one of them cannot be read. One at a time, so that a large bundle (the
// system's own, say) costs no more memory than a small one.
std::optional<int> count_certificates(int fd) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) return std::nullopt;
  ERR_clear_error();
  int count = 0;
  while (std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))) {
    ++count;
  }
  // The loop ends at the end of the text ("no start line": no further
  // certificate), or at a certificate that is not one.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  const bool at_end =
      ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  return at_end ? std::optional(count) : std::nullopt;
}

} // namespace

std::optional<std::string> why_unusable(int fd) {
  const auto count = count_certificates(fd);
  if (!count) return "holds a PEM certificate that cannot be read";
  // Empty, text of another kind, or a DER certificate: libcurl would trust nothing.
  if (*count == 0) return "holds no PEM certificate (a DER file must be converted to PEM)";
  return std::nullopt;
}

} // namespace quorvane::ca_bundle
