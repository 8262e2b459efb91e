// The workbench channel's reply framing: a header block and a chunked body read from the input
// as the channel reads them from a socket. A head that reads is consistent; a body that reads
// stays within its limit and never consumes more than the input holds; every refusal is one of
// the channel's errors for bad framing.
#include <algorithm>

#include "desktop/workbench/channel.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void workbench_channel(std::string_view input) {
  constexpr std::string_view kName = "workbench_channel";
  namespace wb = desktop::workbench;
  const std::size_t end = input.find("\r\n\r\n");
  const std::string_view block = end == std::string_view::npos ? input : input.substr(0, end + 4);
  auto head = wb::parse_headers(block);
  if (head) {
    for (char c : head->content_type) require(c < 'A' || c > 'Z', kName, "content type not lower case", input);
  } else {
    require(head.error() == wb::WorkbenchError::NotReady || head.error() == wb::WorkbenchError::Identity,
            kName, "an unexpected head refusal", input);
  }

  std::string_view rest = input.substr(block.size());
  const std::size_t total = rest.size();
  constexpr std::uint64_t kLimit = 4096;
  wb::ChunkSource source;
  source.line = [&] {
    return wb::read_crlf_line([&]() -> wb::Result<int> {
      if (rest.empty()) return -1;
      const auto c = static_cast<unsigned char>(rest.front());
      rest.remove_prefix(1);
      return c;
    });
  };
  source.exact = [&](char* into, std::size_t size) -> wb::Result<void> {
    if (size > rest.size()) return std::unexpected(wb::WorkbenchError::NotReady);
    std::copy_n(rest.data(), size, into);
    rest.remove_prefix(size);
    return {};
  };
  auto body = wb::read_chunked_body(source, kLimit);
  if (body) {
    require(body->size() <= kLimit, kName, "a body over the limit", input);
    require(body->size() <= total - rest.size(), kName, "more body than bytes consumed", input);
  } else {
    require(body.error() == wb::WorkbenchError::NotReady || body.error() == wb::WorkbenchError::ImageTooLarge,
            kName, "an unexpected body refusal", input);
  }
}

}  // namespace quorlane::fuzz
