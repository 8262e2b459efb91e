// The JPEG marker walk against libjpeg: on every crafted file whose header libjpeg reads, the
// walk either refuses the file or finds the very frame libjpeg found, so the pixel limit holds
// for what a decoder would allocate.

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "desktop/workbench/image.h"
#include "desktop/workbench/testing.h"

namespace quorlane::desktop::workbench {
namespace {

struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void fail_jump(j_common_ptr info) {
  std::longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1);
}
void stay_quiet(j_common_ptr, int) {}

// The frame size that jpeg_read_header reports, or nothing when libjpeg refuses the header.
std::optional<Dimensions> libjpeg_frame(const std::string& bytes) {
  jpeg_decompress_struct info{};
  Failure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = fail_jump;
  failure.manager.emit_message = stay_quiet;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  std::optional<Dimensions> frame;
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) frame = Dimensions{info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return frame;
}

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A segment: marker, length (counting itself) and body.
std::string segment(unsigned char marker, const std::string& body) {
  return std::string("\xFF") + static_cast<char>(marker) + be16(static_cast<unsigned>(body.size() + 2)) + body;
}

// One 8-bit component, sampled 1x1, quantisation table 0.
std::string frame(unsigned char marker, unsigned width, unsigned height) {
  return segment(marker, std::string("\x08", 1) + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
}

const std::string kStart = "\xFF\xD8" + segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string kScan = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + std::string(16, '\x55');
const std::string kEnd = "\xFF\xD9";

// One fill byte before a 16,000 x 16,000 frame, read by a walk that takes "FF FF C0 00" for a
// segment of length 0xC000, lands on a 1 x 1 frame hidden in a segment that libjpeg skips.
std::string fill_before_frame() {
  std::string s = kStart + "\xFF";
  const std::size_t fill = s.size() - 1;
  s += frame(0xC0, 16'000, 16'000);
  const std::string hidden = frame(0xC0, 1, 1);
  const std::size_t landing = fill + 2 + 0xC000;
  const std::size_t body_at = s.size() + 4;
  std::string body(landing - body_at, 'a');
  body += hidden + std::string(64, 'a');
  return s + segment(0xE1, body) + kScan + kEnd;
}

TEST(WorkbenchJpegWalk, FindsTheFrameLibjpegReadsOrRefuses) {
  constexpr std::uint32_t kBig = 16'000;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Dimensions> walk;  // nothing: refused
  };
  const Case cases[] = {
      {"baseline", kStart + frame(0xC0, 3, 2) + kScan + kEnd, Dimensions{3, 2}},
      {"progressive", kStart + frame(0xC2, 640, 480) + kScan + kEnd, Dimensions{640, 480}},
      {"one fill byte before a frame, a 1x1 frame hidden after it", fill_before_frame(), Dimensions{kBig, kBig}},
      {"many fill bytes before every marker",
       "\xFF\xD8\xFF\xFF\xFF" + kStart.substr(2) + "\xFF\xFF" + frame(0xC1, 5, 7) + "\xFF\xFF\xFF" + kScan + kEnd,
       Dimensions{5, 7}},
      {"stray bytes and stuffed FF 00 before the frame",
       kStart + "junk\xFF" + std::string(1, '\0') + "\xFF\xD3" + frame(0xC0, 9, 4) + kScan + kEnd, Dimensions{9, 4}},
      {"arithmetic frame first, a baseline 1x1 in the scan data",
       kStart + frame(0xC9, kBig, kBig) + kScan + frame(0xC0, 1, 1) + kEnd, std::nullopt},
      {"a frame of an unread kind before a baseline frame",
       kStart + frame(0xC5, kBig, kBig) + frame(0xC0, 1, 1) + kScan + kEnd, std::nullopt},
      {"two frames", kStart + frame(0xC0, 1, 1) + frame(0xC0, kBig, kBig) + kScan + kEnd, std::nullopt},
      {"a frame too short to read, then a 1x1 frame",
       kStart + segment(0xC0, std::string("\x08\x3E\x80", 3)) + frame(0xC0, 1, 1) + kScan + kEnd, std::nullopt},
      {"scan before the frame", kStart + kScan + frame(0xC0, 1, 1) + kEnd, std::nullopt},
      {"a second image start", kStart + "\xFF\xD8" + frame(0xC0, 1, 1) + kScan + kEnd, std::nullopt},
      {"frame after the scan's start, big frame first",
       kStart + frame(0xC0, kBig, kBig) + kScan + frame(0xC0, 1, 1) + kEnd, Dimensions{kBig, kBig}},
      {"real baseline file", fixture("small-3x2.jpg"), Dimensions{3, 2}},
      {"real progressive file", fixture("progressive-3x2.jpg"), Dimensions{3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto walked = jpeg_dimensions(c.bytes);
    const std::optional<Dimensions> walk = walked ? std::optional(*walked) : std::nullopt;
    EXPECT_EQ(walk, c.walk);
    if (const auto decoded = libjpeg_frame(c.bytes); decoded && walk) {
      EXPECT_EQ(*walk, *decoded);
    }
  }
  // The crafted file that first showed the fault: libjpeg reads the big frame, and the image is
  // refused for its pixels.
  EXPECT_EQ(libjpeg_frame(fill_before_frame()), (Dimensions{kBig, kBig}));
  EXPECT_EQ(failure(validate_image(fill_before_frame())), WorkbenchError::ImageTooLarge);
}

}  // namespace
}  // namespace quorlane::desktop::workbench
