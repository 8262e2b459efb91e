/*
 * Builds a small set of certificate chains by running the openssl command once or twice for each
 * certificate. The constructor does all of it, and a later step reads the key and certificate
 * files an earlier one wrote, so an authority has to be made before anything it signs. A command
 * that fails is recorded as a test failure and the construction carries on.
 */
#include "support/pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace quorlane::testing {

namespace {

namespace fs = std::filesystem;
using quorlane::test::ProcessResult;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

ProcessResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  ProcessResult r = quorlane::test::run_process(args);
  // After the insertion above, index 1 is the subcommand, such as "x509"; callers therefore pass
  // at least one argument.
  if (r.exit_code != 0) ADD_FAILURE() << "openssl " << args.at(1) << " failed: " << r.err;
  return r;
}

}  // namespace

Pki::Pki(fs::path dir) : dir_(std::move(dir)) {
  root("relay-root", "/CN=Sandbox Relay Root");
  leaf("server", "/CN=localhost", "relay-root",
       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  root("client-root", "/CN=Sandbox Client Root");
  leaf("issuer", "/O=Quorlane Test/CN=Sandbox Device Issuer", "client-root",
       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  leaf("device", "/O=Quorlane Test/CN=device-1", "issuer", "extendedKeyUsage=clientAuth\n");
  // The leaf comes first and its issuer after it, the order in which TLS sends a chain.
  write_file(path("device-chain.pem"), read("device.pem") + read("issuer.pem"));
  root("foreign-root", "/CN=Foreign Root");
  // The same common name as the device leaf but another root, so the two differ by who signed them
  // and not by name.
  leaf("foreign", "/CN=device-1", "foreign-root", "extendedKeyUsage=clientAuth\n");
}

std::string Pki::read(const std::string& name) const { return read_file(path(name)); }

std::string Pki::serial(const std::string& name) const {
  auto r = openssl({"x509", "-in", file(name + ".pem"), "-noout", "-serial"});
  // "serial=1A2B" becomes "1A2B". Without an equals sign, npos + 1 wraps to 0 and the whole output
  // is kept.
  std::string out = r.out.substr(r.out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Pki::root(const std::string& name, const std::string& subject) {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-subj", subject, "-days",
           "2"});
}

void Pki::leaf(const std::string& name, const std::string& subject, const std::string& ca,
               const std::string& extensions) {
  // The x509 command takes extensions from a file, so they are written out before the signing
  // step.
  write_file(path(name + ".ext"), extensions);
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", subject});
  openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey",
           file(ca + ".key"), "-CAcreateserial", "-days", "2", "-extfile", file(name + ".ext"),
           "-out", file(name + ".pem")});
}

}  // namespace quorlane::testing
