// The failure texts of the encrypted transports must be classified as TLS
// failures by the forwarder, which looks for "dnssec", "nsec" and "rrsig"
// before "certificate", "tls" and "handshake".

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
  EXPECT_NE(l.find("certificate"), std::string::npos) << text;
  for (const char* word : {"dnssec", "nsec", "rrsig"}) EXPECT_EQ(l.find(word), std::string::npos) << text;
}

TEST(EncryptedFailureText, EveryOpenSslVerifyFailureReadsAsACertificateProblem) {
  for (long code = 1; code < 200; ++code) expect_certificate_text(tarndns::resolver::tls::verify_failure_text(code));
  EXPECT_EQ(tarndns::resolver::tls::verify_failure_text(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
            "certificate verify failed: unable to get local issuer certificate (unknownissuer)");
}

TEST(EncryptedFailureText, EveryGnuTlsVerifyStatusReadsAsACertificateProblem) {
  for (unsigned bit = 0; bit < 32; ++bit)
    expect_certificate_text(tarndns::resolver::quic::verify_status_text(GNUTLS_CERT_INVALID | (1u << bit)));
  // GnuTLS says "insecure algorithm", which holds "nsec".
  const auto text = tarndns::resolver::quic::verify_status_text(GNUTLS_CERT_INVALID | GNUTLS_CERT_INSECURE_ALGORITHM);
  EXPECT_NE(text.find("weak algorithm"), std::string::npos) << text;
}

TEST(EncryptedFailureText, DnssecWordsAreRewrittenWhateverTheirCase) {
  using tarndns::resolver::tls::without_dnssec_words;
  EXPECT_EQ(without_dnssec_words("uses an INSECURE or Insecure insecure cipher"),
            "uses an weak or weak weak cipher");
  EXPECT_EQ(without_dnssec_words("tls handshake failed"), "tls handshake failed");
}

}  // namespace
