// The certificate failure texts of the encrypted transports name a
// certificate problem and its short word, in the library's own words (the
// cause they travel with, not their words, makes them TLS failures).

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "quic_connection.hpp"
#include "tls_client.hpp"

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void expect_certificate_text(const std::string& text) {
  const std::string l = lower(text);
  EXPECT_EQ(l.rfind("certificate verify failed: ", 0), 0u) << text;
  EXPECT_EQ(l.back(), ')') << text;  // the short word closes it
}

TEST(EncryptedFailureText, EveryOpenSslVerifyFailureReadsAsACertificateProblem) {
  for (long code = 1; code < 200; ++code)
    expect_certificate_text(tarndns::resolver::tls::verify_failure_text(code));
  EXPECT_EQ(tarndns::resolver::tls::verify_failure_text(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
            "certificate verify failed: unable to get local issuer certificate (unknownissuer)");
}

TEST(EncryptedFailureText, EveryGnuTlsVerifyStatusReadsAsACertificateProblem) {
  for (unsigned bit = 0; bit < 32; ++bit)
    expect_certificate_text(tarndns::resolver::quic::verify_status_text(GNUTLS_CERT_INVALID | (1u << bit)));
  // GnuTLS says "insecure algorithm" (which holds "nsec"): passed on as written.
  const auto text =
      tarndns::resolver::quic::verify_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_INSECURE_ALGORITHM);
  EXPECT_NE(lower(text).find("insecure algorithm"), std::string::npos) << text;
}

}  // namespace
