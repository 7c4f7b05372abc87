#include "platform/ca_bundle.h"

#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace quorvane {
namespace {

using testing::TempDir;
using testing::test_ca_pem;
using testing::write_text;

TEST(CaBundle, UsableOnlyWhenEveryCertificateInItCanBeRead) {
  const std::string pem = test_ca_pem;
  const std::string none = "holds no PEM certificate (a DER file must be converted to PEM)";
  const std::string broken = "holds a PEM certificate that cannot be read";
  struct Case {
    std::string what;
    std::string text;
    std::string problem; // "" when usable
  };
  const Case cases[] = {
      {"one certificate", pem, ""},
      // Bundles as distributions make them: comments between the certificates.
      {"two, with comments", "# CA one\n" + pem + "\n# CA two\n" + pem, ""},
      {"empty", "", none},
      {"text of another kind", "metadata_base = \"https://m.example\"\n", none},
      // What DER starts with: an ASN.1 sequence, binary.
      {"DER", std::string("\x30\x82\x01\x8d\x30\x82\x01\x33\xa0\x03\x02\x01\x02", 13), none},
      {"a key only", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", none},
      {"cut off", pem.substr(0, pem.size() / 2), broken},
      {"a good one, then one that is not",
       pem + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
       broken},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_text(dir / "ca.pem", c.text);
    UniqueFd fd(::open((dir / "ca.pem").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(ca_bundle::why_unusable(fd.get()).value_or(""), c.problem) << c.what;
  }
}

} // namespace
} // namespace quorvane
