#pragma once
// Certificates made with the openssl command for tests that talk mutual TLS: the relay's root
// and its server certificate for 127.0.0.1, a client root with an issuing authority and a
// device leaf below it ("device-chain.pem" holds the leaf and the issuer), and a foreign root
// with a leaf of its own. Each NAME has NAME.pem and NAME.key in the directory.

#include <filesystem>
#include <string>

namespace quorlane::testing {

class Pki {
 public:
  explicit Pki(std::filesystem::path dir);

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::string file(const std::string& name) const { return path(name).string(); }
  // The content of a file in the directory.
  std::string read(const std::string& name) const;

  // The serial of a certificate as `openssl x509 -serial` prints it.
  std::string serial(const std::string& name) const;

 private:
  void root(const std::string& name, const std::string& subject);
  void leaf(const std::string& name, const std::string& subject, const std::string& ca,
            const std::string& extensions);

  std::filesystem::path dir_;
};

}  // namespace quorlane::testing
