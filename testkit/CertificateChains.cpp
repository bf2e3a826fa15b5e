/*
 * Makes X.509 test certificates by running the openssl command line through the shell. The
 * constructor writes a CA configuration, an empty index and a starting serial into the scratch
 * directory, and only then makes the root, because signing reads all three. issue() and
 * selfSigned() both end in make(), which writes an extension file and runs genpkey, req and ca in
 * that order, each step using files of the earlier ones. Every command goes through run(), which
 * throws on failure.
 */
#include "testkit/CertificateChains.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string CertificateChains::Issued::certificatePEM() const { return readFile(certificatePath); }
std::string CertificateChains::Issued::keyPEM() const { return readFile(keyPath); }

// The shell itself exits with a non-zero status when it cannot find the command, so a missing
// openssl also gives false.
bool CertificateChains::available() { return std::system("openssl version >/dev/null 2>&1") == 0; }

CertificateChains::CertificateChains() {
  // unique_subject = no lets one common name be issued repeatedly; by default openssl ca refuses a
  // second valid entry with the same subject.
  dir_.file("ca.cnf",
            "[ ca ]\n"
            "default_ca = test_ca\n"
            "[ test_ca ]\n"
            "database = " +
                dir_.path("index.txt") +
                "\n"
                "new_certs_dir = " +
                dir_.dir("issued") +
                "\n"
                "serial = " +
                dir_.path("serial") +
                "\n"
                "default_md = sha256\n"
                "policy = policy_any\n"
                "unique_subject = no\n"
                "default_days = 365\n"
                "[ policy_any ]\n"
                "commonName = supplied\n");
  dir_.file("index.txt", "");
  // openssl reads this as hexadecimal and raises it after each signing, so serials differ within
  // one object.
  dir_.file("serial", "1000\n");
  root_ = make("Test Root", nullptr, Options().authority());
}

CertificateChains::Issued CertificateChains::issue(const std::string& commonName, const Issued& issuer,
                                                   const Options& options) {
  return make(commonName, &issuer, options);
}

CertificateChains::Issued CertificateChains::selfSigned(const std::string& commonName, const Options& options) {
  return make(commonName, nullptr, options);
}

CertificateChains::Issued CertificateChains::make(const std::string& commonName, const Issued* issuer,
                                                  const Options& options) {
  // The root takes c1 (c1.ext, c1.key, c1.csr, c1.pem), the next certificate c2, so files never
  // overwrite each other.
  const std::string base = dir_.path("c" + std::to_string(++counter_));
  std::string ext;
  if (options.ca) {
    ext = "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign,digitalSignature\n";
  } else {
    ext = "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n";
    if (!options.extendedKeyUsage.empty()) ext += "extendedKeyUsage = " + options.extendedKeyUsage + "\n";
  }
  std::string names;
  for (const auto& name : options.dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : options.ipAddresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!names.empty()) ext += "subjectAltName = " + names + "\n";
  ext += "subjectKeyIdentifier = hash\n";
  std::ofstream(base + ".ext") << ext;

  Issued out{commonName, base + ".pem", base + ".key"};
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shellQuoted(out.keyPath));
  run("openssl req -new -key " + shellQuoted(out.keyPath) + " -subj " + shellQuoted("/CN=" + commonName) + " -out " +
      shellQuoted(base + ".csr"));
  std::string sign = "openssl ca -batch -notext -config " + shellQuoted(dir_.path("ca.cnf")) + " -in " +
                     shellQuoted(base + ".csr") + " -out " + shellQuoted(out.certificatePath) + " -extfile " +
                     shellQuoted(base + ".ext");
  // Without an issuer the request is signed with the same key that made it.
  if (issuer)
    sign += " -cert " + shellQuoted(issuer->certificatePath) + " -keyfile " + shellQuoted(issuer->keyPath);
  else
    sign += " -selfsign -keyfile " + shellQuoted(out.keyPath);
  // An empty date adds no option, so the configuration's default_days applies.
  if (!options.notBefore.empty()) sign += " -startdate " + options.notBefore;
  if (!options.notAfter.empty()) sign += " -enddate " + options.notAfter;
  run(sign);
  return out;
}

void CertificateChains::run(const std::string& command) {
  const std::string log = dir_.path("openssl.log");
  // Each command overwrites the log, so the exception carries the failing command's output alone.
  // Input from /dev/null keeps openssl from waiting at a prompt.
  if (std::system((command + " >" + shellQuoted(log) + " 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("certificate chains: `" + command + "` failed:\n" + readFile(log));
}

}  // namespace testkit
