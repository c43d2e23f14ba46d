// The throwaway certificates of the TLS tests (testing/certificates.h).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/certificates.h"

namespace velquarn {
namespace {

using testing::TestCertificates;

/// The widths in bytes of r and s of the ECDSA signature of `pem`, or
/// {-1, -1} when it has none.
std::pair<int, int> signatureWidths(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (certificate == nullptr) return {-1, -1};
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, certificate);
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* values =
      d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  X509_free(certificate);
  if (values == nullptr) return {-1, -1};
  std::pair<int, int> widths = {BN_num_bytes(ECDSA_SIG_get0_r(values)),
                                BN_num_bytes(ECDSA_SIG_get0_s(values))};
  ECDSA_SIG_free(values);
  return widths;
}

// Wine's chain engine refuses an ECDSA signature whose r or s takes fewer
// bytes than the curve's order, as about one in 128 does; Windows and
// OpenSSL take it. The certificates signed by P-256 keys must all have r
// and s of 32 bytes, or a test under Wine fails for Wine's reason alone.
TEST(TestCertificates, EcdsaSignaturesHaveRAndSAtTheFullWidthOfTheCurve) {
  const TestCertificates made = testing::makeTestCertificates();
  std::vector<std::string> signed_by_p256 = {
      made.authority.certificate_pem, made.untrusted_authority.certificate_pem,
      made.server.certificate_pem,    made.wrong_name.certificate_pem,
      made.untrusted.certificate_pem, made.intermediate.certificate_pem,
      made.chained.certificate_pem,   made.expired.certificate_pem,
  };
  // Left to chance, one signature of these 1,500 or more would be short
  // in all but about one run in 100,000.
  for (int i = 0; i < 1500; ++i) {
    signed_by_p256.push_back(
        testing::issueServerIdentity(made.authority, "DNS:localhost")
            .certificate_pem);
  }
  int short_signatures = 0;
  for (const std::string& pem : signed_by_p256) {
    const auto [r, s] = signatureWidths(pem);
    ASSERT_GT(r, 0) << "no ECDSA signature in\n" << pem;
    if (r != 32 || s != 32) ++short_signatures;
  }
  EXPECT_EQ(short_signatures, 0) << "of " << signed_by_p256.size();
}

}  // namespace
}  // namespace velquarn
