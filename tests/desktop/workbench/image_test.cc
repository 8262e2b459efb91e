/*
 * Builds small PNG, JPEG and WebP byte strings by hand, and reads real sample files, to pin down
 * which bytes validate_image accepts, which error the others get, and how jpeg_dimensions finds a
 * frame. The fixture tests then follow accepted images into a store: persist_asset writes a file
 * and a record, and read_asset checks both before handing the bytes back. They compare the
 * returned value, the snapshot and the assets directory, because the three must agree after a
 * success and after a refusal alike.
 */
#include "desktop/workbench/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "desktop/workbench/store.h"
#include "desktop/workbench/testing.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::workbench {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;

// Most significant byte first, as PNG stores lengths and sides: 2560 becomes 00 00 0A 00. The
// casts are needed, since a braced list of char refuses a narrowing conversion.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Least significant byte first; bits above the 24th are dropped, so larger values wrap.
std::string le24(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}

// A chunk with a zero checksum: nothing reads it.
std::string chunk(std::string_view type, std::string_view data) {
  return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
         std::string(4, '\0');
}

// With an empty rest the result has 33 bytes: 8 of signature, 4 of length, 4 of type, 13 of data
// and 4 of checksum. The IHDR tail holds zero bytes, so its string needs an explicit length.
std::string png(std::uint32_t width, std::uint32_t height, std::string_view rest = "") {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5)) +
         std::string(rest);
}

// Height goes in before width, the order of a JPEG frame header and the reverse of the parameters:
// 640 by 480 is written 01 E0 02 80.
std::string jpeg_frame(std::uint8_t marker, std::uint16_t width, std::uint16_t height) {
  std::string s = "\xFF\xD8";
  s += "\xFF\xE0";
  s += std::string("\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 16);  // an APP0 segment first
  s += '\xFF';
  s += static_cast<char>(marker);
  s += std::string("\0\x11\x08", 3);
  s += {static_cast<char>(height >> 8), static_cast<char>(height)};
  s += {static_cast<char>(width >> 8), static_cast<char>(width)};
  s += std::string(12, '\x01');
  return s + "\xFF\xD9";
}

// Puts 16 bytes before the body, which has to start with the chunk's own 4-byte size. The RIFF
// size stays zero; accepted cases built here show that validation does not rely on it.
std::string webp(std::string_view chunk_type, std::string body) {
  return "RIFF" + std::string(4, '\0') + "WEBP" + std::string(chunk_type) + body;
}

// VP8X stores each side minus one, so 16384 goes in as 16383, FF 3F 00, and a side of 0 would
// wrap. The leading 0x0a is the payload size: 1 byte of flags, 3 reserved and 3 for each side.
// Flag value 2 marks an animation.
std::string vp8x(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
  return webp("VP8X", std::string("\x0a\0\0\0", 4) + static_cast<char>(flags) + std::string(3, '\0') +
                          le24(width - 1) + le24(height - 1));
}

TEST(WorkbenchImage, RealFilesPass) {
  struct Case {
    const char* name;
    ImageKind kind;
  };
  for (const Case& c : {Case{"small-3x2.png", ImageKind::Png}, Case{"small-3x2.jpg", ImageKind::Jpg},
                        Case{"progressive-3x2.jpg", ImageKind::Jpg},
                        Case{"lossy-3x2.webp", ImageKind::Webp},
                        Case{"lossless-3x2.webp", ImageKind::Webp},
                        Case{"extended-3x2.webp", ImageKind::Webp}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes = fixture(c.name);
    auto image = validate_image(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kind, c.kind);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->bytes, bytes);
  }
}

TEST(WorkbenchImage, HostileImagesGiveTheirErrorAndStoreNothing) {
  constexpr auto kInvalid = WorkbenchError::ImageInvalid;
  constexpr auto kTooLarge = WorkbenchError::ImageTooLarge;
  const std::string idat = chunk("IDAT", "x");
  const std::string good_png = png(3, 2, idat);
  // A lossy stream's size field, then a key frame's tag and start code.
  const std::string kKeyFrame = std::string(4, '\0') + std::string("\0\0\0\x9D\x01\x2A", 6);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<WorkbenchError> error;  // nothing: accepted
  };
  // Three limits meet in this table. A file may have kMaxImageBytes; one byte more is too large
  // even when the bytes are no image, so size is judged before content. 2048x2560 and 16384x320
  // are both 5,242,880 pixels and pass, while 2048x2561 has 2,048 more and is too large. A side
  // above 16384 is invalid instead, and this outranks the pixel count: 65535x65535 breaks both
  // limits and gives ImageInvalid.
  const Case cases[] = {
      {"20,971,520 bytes", good_png + std::string(kMaxImageBytes - good_png.size(), '\0'), {}},
      {"20,971,521 bytes", good_png + std::string(kMaxImageBytes + 1 - good_png.size(), '\0'),
       kTooLarge},
      {"too many bytes of nothing", std::string(kMaxImageBytes + 1, 'x'), kTooLarge},
      {"2048x2560", png(2048, 2560, idat), {}},
      {"2048x2561", png(2048, 2561, idat), kTooLarge},
      {"16384x320", png(16384, 320, idat), {}},
      {"16385x1", png(16385, 1, idat), kInvalid},
      {"0x10", png(0, 10, idat), kInvalid},
      {"IHDR 65535x65535", png(65535, 65535, idat), kInvalid},
      {"JPEG frame 65535x65535", jpeg_frame(0xC0, 65535, 65535), kInvalid},
      {"VP8X 16384x16385", vp8x(0, 16384, 16385), kInvalid},
      {"VP8X 16384x320", vp8x(0, 16384, 320), {}},
      {"32-byte PNG", png(3, 2).substr(0, 32), kInvalid},
      {"PNG with only its header", png(3, 2), {}},
      {"PNG without IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IDAT", std::string(13, 'x')),
       kInvalid},
      {"29-byte VP8", webp("VP8 ", std::string(13, '\0')), kInvalid},
      {"VP8 of 30 bytes", webp("VP8 ", kKeyFrame + std::string("\x03\x00\x02\x00", 4)), {}},
      // Headers a decoder refuses are not read for a size either.
      {"VP8 that is no key frame", webp("VP8 ", std::string(4, '\0') + std::string("\x01\0\0\x9D\x01\x2A\x03\0\x02\0", 10)),
       kInvalid},
      {"VP8 without its start code", webp("VP8 ", std::string(10, '\0') + std::string("\x03\x00\x02\x00", 4)),
       kInvalid},
      {"VP8L without its signature", webp("VP8L", std::string(4, '\0') + std::string(6, '\x01')), kInvalid},
      {"VP8L of another version", webp("VP8L", std::string(4, '\0') + "\x2F" + std::string("\x02\x40\0\x20", 4)),
       kInvalid},
      {"VP8L 3x2", webp("VP8L", std::string(4, '\0') + "\x2F" + std::string("\x02\x40\0\0", 4)), {}},
      {"VP8X shorter than its header", webp("VP8X", std::string("\x09\0\0\0", 4) + std::string(10, '\0')),
       kInvalid},
      {"IHDR of another length",
       std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(3) + be32(2) + std::string("\x08\x02\0\0", 4)) + idat,
       kInvalid},
      {"24-byte VP8L", webp("VP8L", std::string(8, '\0')), kInvalid},
      {"11-byte RIFF", std::string("RIFF\0\0\0\0WEB", 11), kInvalid},
      {"RIFF that is no WebP", std::string("RIFF\0\0\0\0WAVEfmt ", 16), kInvalid},
      {"unknown WebP chunk", webp("VP9 ", std::string(20, '\0')), kInvalid},
      {"6-byte JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10", 6), kInvalid},
      {"JPEG without frame", std::string("\xFF\xD8\xFF\xE0\0\x04\0\0\xFF\xD9\0\0", 12), kInvalid},
      {"JPEG with only an arithmetic frame", jpeg_frame(0xC9, 3, 2), kInvalid},
      {"JPEG segment past the end", std::string("\xFF\xD8\xFF\xE0\x7F\xFF\0\0", 8), kInvalid},
      {"JPEG segment length 1", std::string("\xFF\xD8\xFF\xE0\0\x01\0\0", 8), kInvalid},
      {"animated PNG", png(3, 2, chunk("acTL", std::string(8, '\0')) + idat), kInvalid},
      {"acTL after IDAT", png(3, 2, idat + chunk("acTL", std::string(8, '\0'))), {}},
      // A length near 2^32 moves past the end of the file rather than wrapping back into it.
      {"chunk length near 2^32",
       png(3, 2, be32(0xFFFFFFF0u) + "tEXt" + chunk("acTL", std::string(8, '\0'))), {}},
      {"animated WebP", vp8x(2, 3, 2), kInvalid},
      {"GIF", std::string("GIF89a\x03\0\x02\0\0\0\0;", 14), kInvalid},
      {"BMP", "BM" + std::string(60, '\0'), kInvalid},
      {"SVG with a script",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", kInvalid},
      {"HTML", "<!doctype html><html><body>hi</body></html>", kInvalid},
      {"empty", "", kInvalid},
      {"two bytes", "\xFF\xD8", kInvalid},
  };

  // No image is handed to this store. It is opened so that the last two checks can see an assets
  // directory that stays empty and an index that is not created.
  TempDir dir;
  auto store = WorkbenchStore::open(WorkbenchPaths::from_data_dir(dir.path()), quorlane::fs::Os::system());
  ASSERT_TRUE(store);
  const fsys::path assets = (*store)->paths().assets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = validate_image(c.bytes);
    if (c.error) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), *c.error);
    } else {
      EXPECT_TRUE(image) << code(image.error());
    }
  }
  EXPECT_TRUE(fsys::is_empty(assets));
  EXPECT_FALSE(fsys::exists((*store)->paths().index));
}

TEST(WorkbenchImage, JpegDimensionsWalkMarkers) {
  EXPECT_EQ(jpeg_dimensions(jpeg_frame(0xC2, 640, 480)), (Dimensions{640, 480}));
  EXPECT_EQ(jpeg_dimensions(jpeg_frame(0xC3, 1, 65535)), (Dimensions{1, 65535}));
  // Fill bytes and a restart marker before the frame are stepped over.
  std::string padded = jpeg_frame(0xC1, 7, 9);
  // Index 2 is just after the image start. FF D0 has no length field; taking the next two bytes,
  // FF E0, for one would give 65,504 and run past the end. The explicit count keeps the leading
  // zeros, which would otherwise end the string at once.
  padded.insert(2, "\x00\x00\xFF\xD0", 4);
  EXPECT_EQ(jpeg_dimensions(padded), (Dimensions{7, 9}));
  EXPECT_EQ(jpeg_dimensions(fixture("progressive-3x2.jpg")), (Dimensions{3, 2}));
}

class WorkbenchAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = WorkbenchStore::open(WorkbenchPaths::from_data_dir(dir_.path()), quorlane::fs::Os::system());
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  fsys::path file_of(const AssetMeta& meta) const {
    return store_->paths().assets / (meta.id + "." + meta.format);
  }

  // Declared before store_, so it is destroyed after it and the directory outlives the store.
  TempDir dir_;
  std::unique_ptr<WorkbenchStore> store_;
};

// The id is the SHA-256 of the bytes, so the second call meets the first record instead of adding
// one. Its return value names the source of that call, upload, while the recorded entry keeps
// import.
TEST_F(WorkbenchAssets, SameBytesAreStoredOnceAndKeepTheirFirstSource) {
  const std::string bytes = fixture("small-3x2.png");
  auto first = store_->persist_asset(*validate_image(bytes), "import");
  ASSERT_TRUE(first);
  auto second = store_->persist_asset(*validate_image(bytes), "upload");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source, "upload");
  EXPECT_EQ(first->id, hex_sha256(bytes));
  EXPECT_EQ((AssetMeta{first->id, "png", bytes.size(), 3, 2, "import", {}}), *first);
  auto snapshot = store_->snapshot();
  ASSERT_EQ(snapshot->assets.size(), 1u);
  EXPECT_EQ(snapshot->assets[0].source, "import");
  EXPECT_EQ(quorlane::testing::names_in(store_->paths().assets),
            std::vector<std::string>{first->id + ".png"});
  EXPECT_EQ(quorlane::testing::file_mode(file_of(*first)), 0600u);
}

// The third argument runs with the new record and may change the snapshot in the same step. An
// error from it becomes the result of persist_asset and keeps a new image from being stored.
TEST_F(WorkbenchAssets, AnImageWithARecordIsStoredOnlyTogetherWithIt) {
  const std::string png = fixture("small-3x2.png");
  const std::string other = fixture("lossy-3x2.webp");
  auto refuse = [](Snapshot&, const AssetMeta&) -> Result<void> { return std::unexpected(WorkbenchError::Cancelled); };

  // Refused: no entry and no file.
  EXPECT_EQ(failure(store_->persist_asset(*validate_image(png), "generate", refuse)), WorkbenchError::Cancelled);
  EXPECT_TRUE(store_->snapshot()->assets.empty());
  EXPECT_TRUE(fsys::is_empty(store_->paths().assets));

  // Accepted: the entry and the change in one write.
  auto stored = store_->persist_asset(*validate_image(png), "generate", [](Snapshot& s, const AssetMeta& meta) -> Result<void> {
    s.selected_conversation_id = meta.id;
    return {};
  });
  ASSERT_TRUE(stored);
  Snapshot after = *store_->snapshot();
  EXPECT_EQ(after.selected_conversation_id, stored->id);
  ASSERT_EQ(after.assets.size(), 1u);
  EXPECT_TRUE(fsys::exists(file_of(*stored)));

  // Refused for an image already recorded: its entry and file stay; a new one leaves nothing.
  EXPECT_FALSE(store_->persist_asset(*validate_image(png), "generate", refuse));
  EXPECT_FALSE(store_->persist_asset(*validate_image(other), "generate", refuse));
  // Two different refusals are checked together: the known image must not lose its file to a
  // clean-up, and the new one must not leave a file behind.
  EXPECT_EQ(store_->snapshot()->assets, after.assets);
  EXPECT_EQ(quorlane::testing::names_in(store_->paths().assets), (std::vector<std::string>{stored->id + ".png"}));
}

// The errors tell the stages apart: ImageInvalid for a malformed id or wrong content, Failed when
// no record or no usable file is found.
TEST_F(WorkbenchAssets, ReadAssetChecksIdRecordAndContent) {
  std::vector<AssetMeta> stored;
  for (const char* name : {"small-3x2.png", "small-3x2.jpg", "lossy-3x2.webp"}) {
    auto meta = store_->persist_asset(*validate_image(fixture(name)), "import");
    ASSERT_TRUE(meta);
    auto read = store_->read_asset(meta->id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, *meta);
    EXPECT_EQ(read->second, fixture(name));
    stored.push_back(*meta);
  }
  std::string upper = stored[0].id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex gets past the shape check, or this would be ImageInvalid, but the lookup is
  // case-sensitive and finds no record.
  EXPECT_EQ(store_->read_asset(upper).error(), WorkbenchError::Failed);
  // Lengths 63 and 65 fail on shape, while 64 times the letter a is well formed and merely
  // unknown.
  EXPECT_EQ(store_->read_asset(stored[0].id.substr(1)).error(), WorkbenchError::ImageInvalid);
  EXPECT_EQ(store_->read_asset(stored[0].id + "0").error(), WorkbenchError::ImageInvalid);
  EXPECT_EQ(store_->read_asset(std::string(64, 'a')).error(), WorkbenchError::Failed);

  // Other bytes under the name: refused.
  fsys::remove(file_of(stored[0]));
  quorlane::testing::put_file(file_of(stored[0]), fixture("small-3x2.jpg"));
  EXPECT_EQ(store_->read_asset(stored[0].id).error(), WorkbenchError::ImageInvalid);
  // A link to a file outside holding the very bytes: never followed.
  const fsys::path outside = dir_ / "outside.jpg";
  quorlane::testing::put_file(outside, fixture("small-3x2.jpg"));
  fsys::remove(file_of(stored[1]));
  fsys::create_symlink(outside, file_of(stored[1]));
  // The content behind the link would match the record, so the error can only come from refusing
  // the link.
  EXPECT_EQ(store_->read_asset(stored[1].id).error(), WorkbenchError::Failed);
  // More than an image's worth: refused without reading it all.
  fsys::remove(file_of(stored[2]));
  quorlane::testing::put_file(file_of(stored[2]), std::string(kMaxImageBytes + 1, 'x'));
  EXPECT_EQ(store_->read_asset(stored[2].id).error(), WorkbenchError::ImageInvalid);
  fsys::remove(file_of(stored[2]));
  EXPECT_EQ(store_->read_asset(stored[2].id).error(), WorkbenchError::Failed);
}

TEST_F(WorkbenchAssets, UnknownFormatOfARecordIsInvalid) {
  const std::string id(64, 'b');
  // The record goes in through apply because validate_image refuses a GIF, which leaves
  // persist_asset nothing to store. No file is written, and a missing file would give Failed, so
  // ImageInvalid shows that the format is judged before the file is looked for.
  ASSERT_TRUE(store_->apply([&](Snapshot& s) -> Result<void> {
    s.assets.push_back(AssetMeta{id, "gif", 1, 1, 1, "import", {}});
    return {};
  }));
  EXPECT_EQ(store_->read_asset(id).error(), WorkbenchError::ImageInvalid);
}

TEST_F(WorkbenchAssets, AnUnwritableAssetsDirectoryRecordsNothing) {
  // A regular file in place of the directory makes the write fail for root as well, which changed
  // permissions would not. The plain remove works because the directory is still empty.
  fsys::remove(store_->paths().assets);
  quorlane::testing::put_file(store_->paths().assets, "not a directory");
  auto meta = store_->persist_asset(*validate_image(fixture("small-3x2.png")), "import");
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), WorkbenchError::StoreCorrupt);
  // A failed file write must leave the snapshot and the index untouched, or a record would name an
  // image that was not stored.
  EXPECT_TRUE(store_->snapshot()->assets.empty());
  EXPECT_FALSE(fsys::exists(store_->paths().index));
}

}  // namespace
}  // namespace quorlane::desktop::workbench
