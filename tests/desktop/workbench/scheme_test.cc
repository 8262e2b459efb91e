// The "image-asset" scheme over a real store: exact responses, and every failure the same 404.
#include "desktop/workbench/scheme.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "desktop/workbench/store.h"
#include "desktop/workbench/testing.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::workbench {
namespace {

namespace fsys = std::filesystem;
using quorlane::testing::file_text;
using quorlane::testing::put_file;
using quorlane::testing::TempDir;

// The expected answer for a stored picture. Tests compare it with the whole response, so status,
// headers and bytes are all checked together.
http::Response image(std::string type, std::string bytes) {
  return http::Response{200,
                        {{"Content-Type", std::move(type)},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Cache-Control", "no-store, private"}},
                        std::move(bytes)};
}

// A single constant stands for every refusal. It has an empty body and no Content-Type, so an
// answer doesn't tell a missing id from a malformed one or a damaged store.
const http::Response kNotFound{404, {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, ""};

class AssetScheme : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so tests can use store_ without
  // checking it for null.
  void SetUp() override {
    auto opened = WorkbenchStore::open(WorkbenchPaths::from_data_dir(dir_.path()), quorlane::fs::Os::system());
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  AssetMeta add(std::string_view name) {
    auto asset = store_->persist_asset(*validate_image(fixture(name)), "import");
    EXPECT_TRUE(asset);
    return *asset;
  }
  // Assets lie on disk as the id, a dot and the format. Tests use this path to change a file
  // behind the store's back.
  fsys::path file_of(const AssetMeta& a) const { return store_->paths().assets / (a.id + "." + a.format); }

  // Declared before store_, so it is destroyed after it and the directory outlives the store.
  TempDir dir_;
  std::unique_ptr<WorkbenchStore> store_;
};

TEST_F(AssetScheme, ServesEachFormatUnderEveryPrefix) {
  const struct {
    std::string_view file;
    std::string type;
  } kinds[] = {{"small-3x2.png", "image/png"}, {"small-3x2.jpg", "image/jpeg"}, {"lossy-3x2.webp", "image/webp"}};
  for (const auto& k : kinds) {
    const AssetMeta a = add(k.file);
    const http::Response expected = image(k.type, fixture(k.file));
    for (std::string prefix : {"image-asset://localhost/", "http://image-asset.localhost/", "https://image-asset.localhost/"}) {
      EXPECT_EQ(serve_asset(store_.get(), prefix + a.id), expected) << prefix << k.file;
    }
    // The id ends at the first "?" or "/", and what follows is ignored. The next test shows the
    // exception: "/.." after a good id is refused.
    EXPECT_EQ(serve_asset(store_.get(), "image-asset://localhost/" + a.id + "?v=1"), expected);
    EXPECT_EQ(serve_asset(store_.get(), "image-asset://localhost/" + a.id + "/more/path"), expected);
  }
}

TEST_F(AssetScheme, EveryOtherRequestIsTheSame404) {
  const AssetMeta a = add("small-3x2.png");
  std::string upper = a.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string base = "image-asset://localhost/";
  // The wrong ids are upper case, 63 and 65 characters long, or 64 long but ending in "g", which
  // is no hex digit. The 64 b's are well formed but name nothing stored.
  for (const std::string& uri :
       {base + upper, base + a.id.substr(1), base + a.id + "0", base + "../" + a.id, base + a.id + "/..",
        base + a.id + "\\", "image-asset://LOCALHOST/" + a.id, "image-asset://other/" + a.id, std::string(a.id),
        std::string(), base + std::string(64, 'b'), base + std::string(63, 'a') + "g"}) {
    EXPECT_EQ(serve_asset(store_.get(), uri), kNotFound) << uri;
  }
  EXPECT_EQ(serve_asset(nullptr, base + a.id), kNotFound);
  EXPECT_EQ(asset_id_from_uri(base + upper), upper);  // the store, not the URI, refuses it
  EXPECT_EQ(failure(asset_id_from_uri(base + a.id + "x")), WorkbenchError::ImageInvalid);
}

TEST_F(AssetScheme, ACorruptStoreServesNothing) {
  const AssetMeta a = add("small-3x2.png");
  // Only the index is broken and the picture file stays in place, so the 404 below comes from the
  // store's state, not from a missing file.
  put_file(store_->paths().index, "not json");
  auto reopened = WorkbenchStore::open(store_->paths(), quorlane::fs::Os::system());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->is_corrupt());
  EXPECT_EQ(serve_asset(reopened->get(), "image-asset://localhost/" + a.id), kNotFound);
}

// A file replaced by other bytes, or by a link to a file outside the store, is never served,
// and the link's target is never opened.
TEST_F(AssetScheme, ReplacedFilesAndLinksAnswer404) {
  const AssetMeta png = add("small-3x2.png");
  const AssetMeta jpg = add("small-3x2.jpg");
  // The new content is itself a valid picture, so being decodable is not enough to be served under
  // this id.
  put_file(file_of(png), fixture("small-3x2.jpg"));

  // The target holds the very bytes that were stored for jpg. A check of the content alone would
  // pass, so the 404 has to come from refusing the link.
  const fsys::path outside = dir_ / "outside.jpg";
  put_file(outside, fixture("small-3x2.jpg"));
  fsys::remove(file_of(jpg));
  fsys::create_symlink(outside, file_of(jpg));
  // Without IN_NONBLOCK the read at the end would wait forever on an empty queue. The watch is
  // added after outside.jpg is written, so the test's own writes leave no event.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS), 0);

  EXPECT_EQ(serve_asset(store_.get(), "image-asset://localhost/" + png.id), kNotFound);
  EXPECT_EQ(serve_asset(store_.get(), "image-asset://localhost/" + jpg.id), kNotFound);
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0);  // no event: the target was not opened
  ::close(watch);
}

}  // namespace
}  // namespace quorlane::desktop::workbench
