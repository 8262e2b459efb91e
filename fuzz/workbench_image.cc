// Image validation: an accepted image is within every limit and carries the input unchanged;
// a refusal is one of the two image errors.
#include "desktop/workbench/image.h"
#include "fuzz.h"

namespace quorlane::fuzz {

// Gives the whole input to validate_image and checks either outcome, then gives the same bytes to
// jpeg_dimensions, whether or not they were accepted as an image.
void workbench_image(std::string_view input) {
  constexpr std::string_view kName = "workbench_image";
  namespace wb = desktop::workbench;
  auto image = wb::validate_image(input);
  if (!image) {
    require(image.error() == wb::WorkbenchError::ImageInvalid ||
                image.error() == wb::WorkbenchError::ImageTooLarge,
            kName, "an unexpected refusal", input);
  } else {
    require(image->bytes == input && input.size() <= wb::kMaxImageBytes, kName,
            "the bytes are not the input's", input);
    // One side is widened to 64 bits before multiplying, so a large product cannot wrap round and
    // pass under the pixel limit.
    require(image->width >= 1 && image->height >= 1 && image->width <= wb::kMaxImageSide &&
                image->height <= wb::kMaxImageSide &&
                std::uint64_t{image->width} * image->height <= wb::kMaxImagePixels,
            kName, "an image beyond the limits was accepted", input);
    // The first byte alone sets the expected kind: 0x89 means Png, 0xFF means Jpg, and anything
    // else, such as the "R" of "RIFF", must have been accepted as Webp.
    const char first = input.empty() ? '\0' : input[0];
    const wb::ImageKind expected = first == '\x89'   ? wb::ImageKind::Png
                                   : first == '\xFF' ? wb::ImageKind::Jpg
                                                     : wb::ImageKind::Webp;
    require(image->kind == expected, kName, "the kind does not match the signature", input);
  }
  auto jpeg = wb::jpeg_dimensions(input);
  require(jpeg.has_value() || jpeg.error() == wb::WorkbenchError::ImageInvalid, kName,
          "an unexpected JPEG refusal", input);
}

}  // namespace quorlane::fuzz
