// What the TLS library frees while a client context reads a private key must not still hold the
// key. Its allocations are watched from the start of the process (a constructor that runs before
// the library's own), so this test has its own main.

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/openssl.h"
#include "common/tls_client.h"
#include "support/test_pki.h"

namespace {

// Each block carries its size in front, so that a freed block can be searched.
constexpr std::size_t kHeader = 16;
std::string needle;  // searched for in every block freed while set
bool found = false;

void look(void* block) {
  if (block == nullptr || needle.empty()) return;
  std::size_t size;
  std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
  const char* data = static_cast<const char*>(block);
  if (std::search(data, data + size, needle.begin(), needle.end()) != data + size) found = true;
}

void* watched_malloc(std::size_t size, const char*, int) {
  auto* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void watched_free(void* block, const char*, int) {
  if (block == nullptr) return;
  look(block);
  std::free(static_cast<char*>(block) - kHeader);
}

void* watched_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return watched_malloc(size, file, line);
  std::size_t old;
  std::memcpy(&old, static_cast<char*>(block) - kHeader, sizeof old);
  void* grown = watched_malloc(size, file, line);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(old, size));
  watched_free(block, file, line);
  return grown;
}

bool watching = false;

TEST(TlsClientWipe, ClientKeyIsNotLeftInFreedMemory) {
  ASSERT_TRUE(watching) << "the allocator was installed too late";
  quorlane::testing::TestPki pki;
  const auto& server = pki.server();
  // The key's DER, as the PEM text carries it.
  auto bio = quorlane::ossl::read_bio(server.key_pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &der, &length), 1);
  const std::string key_der(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));

  const std::string client = server.certificate_pem + server.key_pem + server.certificate_pem;
  needle = key_der;
  {
    auto ctx = quorlane::tls::client_context(
        {.roots_pem = server.root_pem, .client_pem = client, .alpn = "http/1.1"});
    ASSERT_TRUE(ctx.has_value());
  }
  needle.clear();
  EXPECT_FALSE(found);
}

// Before the library's first allocation, which it makes as the program is loaded.
__attribute__((constructor(101))) void watch_from_the_start() {
  watching = CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
