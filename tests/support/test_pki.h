#pragma once
// A client PKI made at test time: a root, an issuer under it and device certificates issued for
// device keys, each able to break one acceptance rule on request. Also server credentials for
// TLS peers such as `openssl s_server`, and PEM files of all of them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "identity/key.h"
#include "identity/trust.h"
#include "identity/wire.h"

namespace quorlane::testing {

// One way to make an otherwise good certificate unacceptable.
enum class Flaw {
  None,
  LeafExtraKeyUsage,       // keyEncipherment besides digitalSignature
  LeafServerAuth,          // serverAuth besides clientAuth
  LeafAnyUsage,            // anyExtendedKeyUsage besides clientAuth
  LeafNoExtendedKeyUsage,
  LeafNoKeyUsage,
  LeafNoBasicConstraints,
  LeafIsCa,
  LeafOtherKey,            // certifies a key other than the device key
  LeafForgedSignature,     // signed by a key that is not the issuer's, under the issuer's name
  SanWrongPrefix,          // "urn:halverine:router:identity:v2:"
  SanExtraDnsName,         // the identity URI and a DNS name
  SanPadded,               // the claims' base64url with "=" padding
  SanOtherClaims,          // the URI names another user than the record
  SanMissing,
  IssuerPathLengthOne,
  IssuerNoPathLength,
  IssuerExtraKeyUsage,     // digitalSignature besides keyCertSign and cRLSign
  IssuerServerAuth,
  IssuerEndsBeforeLeaf,
  ForeignRoot,             // issuer signed by another root that has this root's name
};

struct LeafSpec {
  identity::Identity claims;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::uint64_t serial = 0;  // 0: the next number of the PKI's own counter
  Flaw flaw = Flaw::None;
};

// Credentials of a TLS server for "localhost" and 127.0.0.1 under a root of their own.
struct ServerCredentials {
  std::string root_pem;
  std::string certificate_pem;
  std::string key_pem;
};

struct PemPaths {
  std::filesystem::path client_root;  // this PKI's root: the trust of client certificates
  std::filesystem::path server_root;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

class TestPki {
 public:
  // Root and issuer valid from a year before `now` to a year (the root ten) after it.
  explicit TestPki(std::int64_t now);
  // The same at the wall clock's instant.
  TestPki();
  ~TestPki();
  TestPki(TestPki&&) noexcept;
  TestPki& operator=(TestPki&&) noexcept;

  std::int64_t now() const { return now_; }
  const std::string& root_pem() const;
  const std::string& issuer_pem() const;
  // The issuer's private key, for stand-ins of the enrollment service that issue certificates.
  std::string issuer_key_pem() const;
  identity::IdentityTrust trust() const;

  // Claims that pass every rule, for the given device.
  static identity::Identity claims(std::string device_id = "0f8fad5b-d9cb-469f-a165-70867728950e");
  // A good leaf: those claims, valid from an hour before now to a day after it.
  LeafSpec leaf(std::string device_id = "0f8fad5b-d9cb-469f-a165-70867728950e") const;

  // A certificate for the device key as the enrollment service would issue it.
  identity::IssuedCertificate issue(const identity::DeviceKey& key, const LeafSpec& leaf_spec);
  identity::IssuedCertificate issue(const identity::DeviceKey& key) { return issue(key, leaf()); }

  const ServerCredentials& server() const;

  // Writes the client root and the server credentials as PEM files (mode 0600) into `dir`.
  PemPaths write_files(const std::filesystem::path& dir) const;

 private:
  struct Impl;
  std::int64_t now_;
  std::unique_ptr<Impl> impl_;
};

// A root of its own that issues a server certificate for any host, as a proxy that ends the TLS
// of the tunnels through it needs: the clients that trust `root_pem` accept it as that host.
class HostAuthority {
 public:
  HostAuthority();
  ~HostAuthority();
  HostAuthority(const HostAuthority&) = delete;
  HostAuthority& operator=(const HostAuthority&) = delete;

  const std::string& root_pem() const;
  // A certificate for `host` (a DNS name or an IP address), valid from an hour ago for a day,
  // with its key; `root_pem` is this authority's root.
  ServerCredentials issue(const std::string& host);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh device key; fails the test when none can be made.
identity::DeviceKey make_key();

}  // namespace quorlane::testing
