// No memory released while the API key travels may still hold it: from `call_with_key` through
// the request line to the transport, and through a credential save, read and use. Every
// operator new and delete of the process is ours, so this test has its own main.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "desktop/client/credential.h"
#include "desktop/client/manager.h"
#include "desktop/client/manager_fake.h"
#include "support/temp_dir.h"

namespace {

// Each block carries its size and the start of its allocation in the 16 bytes before it.
constexpr std::size_t kHeader = 16;
// Blocks may be freed on runtime threads while the test's thread switches the watch, hence the
// atomics. Within a test found only turns true; SetUp puts it back.
std::atomic<bool> watching{false};
std::atomic<bool> found{false};
// A plain pointer and length into the fixture's key, so the search inside operator delete
// allocates nothing itself.
const char* needle = nullptr;
std::size_t needle_size = 0;

void* allocate(std::size_t size, std::size_t align) {
  align = std::max(align, kHeader);
  // Rounds up to a multiple of align, as std::aligned_alloc asks. With size 20 and align 64, (20 +
  // 64 + 63) / 64 * 64 is 128: data starts at raw + 64 and its header at raw + 48.
  const std::size_t total = (size + align + align - 1) / align * align;
  char* raw = static_cast<char*>(align == kHeader ? std::malloc(total) : std::aligned_alloc(align, total));
  if (raw == nullptr) return nullptr;
  char* data = raw + align;
  std::memcpy(data - kHeader, &size, sizeof size);
  std::memcpy(data - kHeader + 8, &raw, sizeof raw);
  return data;
}

// Searches the block before freeing it, since its bytes may not be read afterwards. The whole
// requested size is searched, so key bytes left in a container's unused capacity count too.
void release(void* block) noexcept {
  if (block == nullptr) return;
  char* data = static_cast<char*>(block);
  std::size_t size;
  char* raw;
  std::memcpy(&size, data - kHeader, sizeof size);
  std::memcpy(&raw, data - kHeader + 8, sizeof raw);
  if (watching.load(std::memory_order_acquire) && size >= needle_size &&
      std::search(data, data + size, needle, needle + needle_size) != data + size) {
    found = true;
  }
  // The data lies align bytes past the start of the allocation, so free must get the saved raw
  // pointer.
  std::free(raw);
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
  if (void* p = allocate(size, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These forms are replaced together because release expects a header before the block it gets; one
// from another allocator would yield a false size and start.
void* operator new(std::size_t n) { return allocate_or_throw(n, kHeader); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, kHeader); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kHeader); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, kHeader); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorlane::desktop {
namespace {

// A distinctive key of the largest size a credential may have.
std::string distinctive_key() {
  std::string key(credential::kMaxKeyBytes, 'x');
  std::uint32_t state = 20;
  for (char& c : key) {
    // Unsigned arithmetic wraps, and the fixed seed gives the same key on each run. The first step
    // makes state 1047194723, whose top byte is 62; 62 % 26 is 10, so the key starts with 'k'.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (state >> 24) % 26);
  }
  return key;
}

class KeyWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = distinctive_key();
    // A 64-byte window from inside the key stands for the whole, so kMaxKeyBytes must be at least
    // 5064. key_ must not change or move while needle points into it.
    needle = key_.data() + 5000;
    needle_size = 64;
    found = false;
  }
  void watch() { watching.store(true, std::memory_order_release); }
  void stop() { watching.store(false, std::memory_order_release); }
  // A copy of the key made outside the watch.
  secret::SecretString key() const { return secret::SecretString(std::string(key_)); }

  std::string key_;
};

TEST_F(KeyWipe, CallWithKeyLeavesNoCopyBehind) {
  testing::TestRuntime runtime;
  auto factory = std::make_shared<testing::FakeFactory>();
  factory->wipe_lines = true;
  ClientOptions options;
  options.ring = ManagerDiagnosticRing([](std::string_view) {});
  auto client = ManagerClient::start(factory, runtime.io(), std::move(options));
  // Runs before the watch, so the handshake is over when the key first travels.
  ASSERT_TRUE(client.call<json::Value>("router.status", json::Value(json::Object{})));
  for (int i = 0; i < 3; ++i) {
    auto k = key();
    json::Object params;
    params.push_back({"owner", json::Value("desktop")});
    params.push_back({"period", json::Value("7d")});
    // The second round passes params that already hold an api_key, so replacing a value is watched
    // as well as adding one.
    if (i == 1) params.push_back({"api_key", json::Value("a replaced key of some length")});
    watch();
    auto r = client.call_with_key<json::Value>("apikey.usage", std::move(k), json::Value(std::move(params)));
    stop();
    ASSERT_TRUE(r) << r.error().text();
  }
  EXPECT_FALSE(found) << "a released block held the key";
}

TEST_F(KeyWipe, CredentialSaveReadAndUseLeaveNoCopyBehind) {
  testing::TempDir dir;
  auto store = std::make_shared<CredentialStore>(dir / "credentials.json");
  auto k = key();
  watch();
  auto saved = store->write(std::move(k));
  auto summary = store->read_summary();
  auto used = store->use();
  // Assigning an error destroys the credential that use() returned while releases are still
  // searched. Left to the end of the test, its block would be freed after stop() and go unseen.
  used = std::unexpected(CredentialError::not_found());  // the key released in the watch
  stop();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(found) << "a released block held the key";
}

// The watcher works: an unwiped copy is seen.
TEST_F(KeyWipe, TheWatcherSeesAnUnwipedCopy) {
  // Without this test, a search that never matched would let the two tests above pass.
  watch();
  { std::string copy = key_; }
  stop();
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorlane::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
