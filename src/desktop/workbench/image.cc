#include "desktop/workbench/image.h"

#include "common/crypto.h"

namespace quorlane::desktop::workbench {

namespace {

constexpr auto kInvalid = WorkbenchError::ImageInvalid;

std::uint32_t byte_at(std::string_view b, std::uint64_t i) { return static_cast<unsigned char>(b[i]); }

std::uint32_t be16(std::string_view b, std::uint64_t i) { return byte_at(b, i) << 8 | byte_at(b, i + 1); }

std::uint32_t be32(std::string_view b, std::uint64_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

std::uint32_t le24(std::string_view b, std::uint64_t i) {
  return byte_at(b, i) | byte_at(b, i + 1) << 8 | byte_at(b, i + 2) << 16;
}

std::uint32_t le32(std::string_view b, std::uint64_t i) { return le24(b, i) | byte_at(b, i + 3) << 24; }

bool tag_at(std::string_view b, std::uint64_t i, std::string_view tag) {
  return b.size() >= i + tag.size() && b.substr(i, tag.size()) == tag;
}

std::expected<Dimensions, WorkbenchError> png_dimensions(std::string_view b) {
  const std::uint64_t n = b.size();
  if (n < 33 || !tag_at(b, 12, "IHDR")) return std::unexpected(kInvalid);
  // Offsets in 64 bits: a chunk length near 2^32 moves past the end instead of wrapping.
  for (std::uint64_t at = 8;;) {
    std::string_view type = b.substr(at + 4, 4);
    if (type == "IEND" || type == "IDAT") break;
    if (type == "acTL") return std::unexpected(kInvalid);
    at += 12 + std::uint64_t{be32(b, at)};
    if (at + 12 > n) break;
  }
  return Dimensions{be32(b, 16), be32(b, 20)};
}

std::expected<Dimensions, WorkbenchError> webp_dimensions(std::string_view b) {
  const std::uint64_t n = b.size();
  if (n < 12 || !tag_at(b, 0, "RIFF")) return std::unexpected(kInvalid);
  if (n < 16 || !tag_at(b, 8, "WEBP")) return std::unexpected(kInvalid);
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8X") {
    if (n < 30 || (byte_at(b, 20) & 2) != 0) return std::unexpected(kInvalid);
    return Dimensions{1 + le24(b, 24), 1 + le24(b, 27)};
  }
  if (chunk == "VP8 ") {
    if (n < 30) return std::unexpected(kInvalid);
    return Dimensions{byte_at(b, 26) + 256 * (byte_at(b, 27) & 63),
                      byte_at(b, 28) + 256 * (byte_at(b, 29) & 63)};
  }
  if (chunk == "VP8L") {
    if (n < 25) return std::unexpected(kInvalid);
    std::uint32_t v = le32(b, 21);
    return Dimensions{(v & 16383) + 1, ((v >> 14) & 16383) + 1};
  }
  return std::unexpected(kInvalid);
}

}  // namespace

std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "png";
}

std::expected<Dimensions, WorkbenchError> jpeg_dimensions(std::string_view b) {
  const std::uint64_t n = b.size();
  if (n < 7) return std::unexpected(kInvalid);
  for (std::uint64_t i = 2; i + 4 < n;) {
    if (byte_at(b, i) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint32_t m = byte_at(b, i + 1);
    if (m == 0xD8 || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::uint64_t length = be16(b, i + 2);
    if (length < 2 || i + 2 + length > n) return std::unexpected(kInvalid);
    if (m >= 0xC0 && m <= 0xC3 && length > 6) return Dimensions{be16(b, i + 7), be16(b, i + 5)};
    i += 2 + length;
  }
  return std::unexpected(kInvalid);
}

std::expected<ValidatedImage, WorkbenchError> validate_image(std::string_view b) {
  if (b.size() > kMaxImageBytes) return std::unexpected(WorkbenchError::ImageTooLarge);
  std::expected<Dimensions, WorkbenchError> size;
  ImageKind kind;
  if (tag_at(b, 0, "\x89PNG\r\n\x1a\n")) {
    kind = ImageKind::Png;
    size = png_dimensions(b);
  } else if (b.size() < 3) {
    return std::unexpected(kInvalid);
  } else if (tag_at(b, 0, "\xFF\xD8\xFF")) {
    kind = ImageKind::Jpg;
    size = jpeg_dimensions(b);
  } else {
    kind = ImageKind::Webp;
    size = webp_dimensions(b);
  }
  if (!size) return std::unexpected(size.error());
  if (size->width == 0 || size->height == 0 || size->width > kMaxImageSide ||
      size->height > kMaxImageSide) {
    return std::unexpected(kInvalid);
  }
  if (std::uint64_t{size->width} * size->height > kMaxImagePixels) {
    return std::unexpected(WorkbenchError::ImageTooLarge);
  }
  return ValidatedImage{std::string(b), size->width, size->height, kind};
}

std::string hex_sha256(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace quorlane::desktop::workbench
