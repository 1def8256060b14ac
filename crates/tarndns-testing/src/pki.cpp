/*
 * Builds a throwaway PKI with openssl: a test CA and a rogue CA, each with one server certificate
 * for kTestHost, all under the Pki's own directory. Each step runs only if `ok` still holds, so it
 * stays false from the first failure on. SSL_CERT_FILE then names the test CA for this process and
 * every child started after it, so rogue-signed servers are not trusted by them.
 */
#include "tarndns/testing/pki.hpp"

#include <stdlib.h>

#include <fstream>
#include <string>

#include "tarndns/testing/process.hpp"

namespace tarndns::testing {

namespace fs = std::filesystem;

namespace {

bool make_ca(const fs::path& base, const std::string& cn) {
  const std::string b = base.string();
  // Writes base.key and base.pem: a P-256 key and a self-signed certificate valid two days that
  // may sign certificates.
  return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + cn +
            "' -keyout " + b + ".key -out " + b +
            ".pem -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
}

bool make_leaf(const fs::path& ca_base, const fs::path& base) {
  const std::string c = ca_base.string(), b = base.string();
  if (!sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" +
          std::string(kTestHost) + "' -keyout " + b + ".key -out " + b + ".csr"))
    return false;
  {
    std::ofstream ext(b + ".ext");
    // The leaf carries the host name as subjectAltName and is marked a non-CA server certificate;
    // -CAcreateserial leaves a serial file beside the CA's files.
    ext << "subjectAltName=DNS:" << kTestHost << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  return sh("openssl x509 -req -in " + b + ".csr -CA " + c + ".pem -CAkey " + c +
            ".key -CAcreateserial -days 2 "
            "-extfile " +
            b + ".ext -out " + b + ".pem");
}

}  // namespace

Pki::Pki() {
  const fs::path& d = dir.path();
  ca = d / "ca.pem";
  cert = d / "server.pem";
  key = d / "server.key";
  rogue_cert = d / "rogue-server.pem";
  rogue_key = d / "rogue-server.key";
  ok = ok && make_ca(d / "ca", "TarnDNS Test CA");
  ok = ok && make_ca(d / "rogue", "Rogue CA");
  ok = ok && make_leaf(d / "ca", d / "server");
  ok = ok && make_leaf(d / "rogue", d / "rogue-server");
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
}

}  // namespace tarndns::testing
