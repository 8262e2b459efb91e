#include "desktop/workbench/image.h"

#include <optional>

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
  // A header chunk of another length is one no decoder reads, and the walk would step from it
  // to where no decoder looks.
  if (n < 33 || !tag_at(b, 12, "IHDR") || be32(b, 8) != 13) return std::unexpected(kInvalid);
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
  // Each header is read only where a decoder finds it valid: an extended header of at least its
  // own size (a still image's frame must then be the canvas), a lossy key frame with its start
  // code, a lossless stream with its signature byte and version 0.
  if (chunk == "VP8X") {
    if (n < 30 || le32(b, 16) < 10 || (byte_at(b, 20) & 2) != 0) return std::unexpected(kInvalid);
    return Dimensions{1 + le24(b, 24), 1 + le24(b, 27)};
  }
  if (chunk == "VP8 ") {
    if (n < 30 || (byte_at(b, 20) & 1) != 0 || !tag_at(b, 23, "\x9D\x01\x2A")) return std::unexpected(kInvalid);
    return Dimensions{byte_at(b, 26) + 256 * (byte_at(b, 27) & 63),
                      byte_at(b, 28) + 256 * (byte_at(b, 29) & 63)};
  }
  if (chunk == "VP8L") {
    if (n < 25 || byte_at(b, 20) != 0x2F) return std::unexpected(kInvalid);
    const std::uint32_t v = le32(b, 21);
    if ((v >> 29) != 0) return std::unexpected(kInvalid);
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
  // Markers are read as a decoder reads them: bytes up to the next FF are stray data, every FF
  // that follows is fill, and the first other byte is the marker (00 after FF is stuffed data).
  // The frame is the first start-of-frame segment; the walk goes on to the start of the scan so
  // that a second frame header, or one of a kind not read here, refuses the file rather than
  // leaving a decoder and this walk with different frames.
  const std::uint64_t n = b.size();
  if (n < 7) return std::unexpected(kInvalid);
  std::optional<Dimensions> frame;
  for (std::uint64_t i = 2;;) {
    while (i < n && byte_at(b, i) != 0xFF) ++i;
    while (i < n && byte_at(b, i) == 0xFF) ++i;
    if (i >= n) break;
    const std::uint32_t m = byte_at(b, i++);
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD8) return std::unexpected(kInvalid);                   // a second image start
    if (m == 0xD9) break;                                               // image end
    if (i + 2 > n) return std::unexpected(kInvalid);
    const std::uint64_t length = be16(b, i);
    if (length < 2 || i + length > n) return std::unexpected(kInvalid);
    if (m == 0xDA) break;  // start of scan: the header is over
    const bool is_frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (is_frame) {
      if (frame || m > 0xC3 || length <= 6) return std::unexpected(kInvalid);
      frame = Dimensions{be16(b, i + 5), be16(b, i + 3)};
    }
    i += length;
  }
  if (!frame) return std::unexpected(kInvalid);
  return *frame;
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
