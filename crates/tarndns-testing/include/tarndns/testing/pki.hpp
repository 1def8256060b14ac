#pragma once
// A throw-away PKI made with the openssl command: a test CA, a certificate
// for dns.test signed by it, and one signed by a CA nobody trusts. Making it
// points SSL_CERT_FILE at the test CA, so TLS clients in this process trust
// it.

#include <filesystem>

#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::testing {

// The name the test certificates are issued for.
inline constexpr char kTestHost[] = "dns.test";

struct Pki {
  TempDir dir{"enc"};
  std::filesystem::path ca, cert, key, rogue_cert, rogue_key;
  bool ok = true;  // every openssl step succeeded

  Pki();
};

}  // namespace tarndns::testing
