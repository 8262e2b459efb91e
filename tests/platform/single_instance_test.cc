// One instance per data directory: the lock, the hand-off of a later launch, a stale socket,
// long paths, a holder that never answers, and the wire form.

#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::platform::single_instance {
namespace {

using namespace std::chrono_literals;
using quorlane::testing::scaled;
using testing::TempDir;

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Activation> activations;
  Primary::Handler handler() {
    return [this](Activation a) {
      std::lock_guard lock(mutex);
      activations.push_back(std::move(a));
      changed.notify_all();
    };
  }
};

void expect_hand_off(const std::filesystem::path& dir) {
  Received received;
  auto first = claim(dir, {{"first"}, "/"}, received.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Primary>>(*first));

  const Activation second{{"--open", "caf\xc3\xa9", "", std::string("\xff\xfe", 2)}, "/some where"};
  auto later = claim(dir, second, nullptr);
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*later));
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.activations.size(), 1u);
  EXPECT_EQ(received.activations[0], second);
}

TEST(SingleInstance, LaterLaunchIsHandedToTheFirst) {
  TempDir tmp;
  expect_hand_off(tmp / "data");  // created when missing
  struct stat meta {};
  ASSERT_EQ(::stat((tmp / "data" / kSocketName).c_str(), &meta), 0);
  EXPECT_TRUE(S_ISSOCK(meta.st_mode));
  EXPECT_EQ(meta.st_mode & 0777, 0600u);
}

TEST(SingleInstance, PathsLongerThanASocketAddressWork) {
  TempDir tmp;
  std::filesystem::path dir = tmp.path();
  while (dir.string().size() < 200) dir /= "a-rather-long-directory-name";
  expect_hand_off(dir);
}

TEST(SingleInstance, AStaleSocketOfADeadHolderIsReplaced) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "data";
  std::filesystem::create_directories(dir);
  // A socket file nobody listens on, as a killed instance leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / kSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  expect_hand_off(dir);
}

TEST(SingleInstance, AHolderThatNeverAnswersEndsTheLaunchWithAMessageInTime) {
  TempDir tmp;
  const std::filesystem::path dir = tmp / "data";
  std::filesystem::create_directories(dir);
  // The lock is held (by another open file description) but nobody serves the socket.
  const int lock = ::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto later = claim(dir, {{}, "/"}, nullptr, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(lock);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("cannot reach the running instance")) << later.error();
  EXPECT_LT(took, 300ms + scaled(1700ms));

  // A socket whose owner reads but never acknowledges.
  const int lock2 = ::open((dir / kLockName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(lock2, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / kSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto silent = claim(dir, {{}, "/"}, nullptr, 300ms);
  ::close(listener);
  ::close(lock2);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the running instance did not acknowledge the launch");
}

TEST(SingleInstance, WireFormRoundTripsAndRefusesOtherBytes) {
  const Activation activation{{"a", "", "b c"}, "/tmp"};
  EXPECT_EQ(decode(encode(activation)), activation);
  EXPECT_EQ(decode(encode({{}, ""})), (Activation{{}, ""}));
  for (std::string_view bad : {std::string_view(""), std::string_view("quorlane-activate-1\n"),
                               std::string_view("quorlane-activate-1\n/tmp"),
                               std::string_view("quorlane-activate-2\n/tmp\0", 25)}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorlane::platform::single_instance
