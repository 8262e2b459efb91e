#pragma once
// Image checks of the workbench: what a stored image must be (a static PNG, JPEG or WebP within
// the size and pixel limits), found from its header alone, and the content hash that names it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

inline constexpr std::uint64_t kMaxImageBytes = 20'971'520;
inline constexpr std::uint64_t kMaxImagePixels = 5'242'880;
inline constexpr std::uint32_t kMaxImageSide = 16'384;

enum class ImageKind : std::uint8_t { Png, Jpg, Webp };

// "png", "jpg" or "webp": the asset's format and its file's extension.
std::string_view kind_name(ImageKind kind);

struct ValidatedImage {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ImageKind kind = ImageKind::Png;
};

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The image with its kind and size, or ImageTooLarge (bytes or pixels over the limit) or
// ImageInvalid (anything else). Reads the header and chunk headers only.
std::expected<ValidatedImage, WorkbenchError> validate_image(std::string_view bytes);

// Width and height from a JPEG's baseline, extended, progressive or lossless frame header, with
// the markers read as a decoder reads them; a second frame header before the scan, or one of
// another kind, is invalid.
std::expected<Dimensions, WorkbenchError> jpeg_dimensions(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view bytes);

}  // namespace quorlane::desktop::workbench
