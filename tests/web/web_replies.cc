// Writes the canned command replies that the web interface's end-to-end tests answer with
// (tests/web/canned_replies.h), and the shell's Content-Security-Policy, which the tests serve
// the page with.
//
//   quorlane-web-replies DIR
//
// One file per reply: DIR/<name>.json holding the reply value; DIR/csp.txt.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/canned_replies.h"

namespace {

bool put(const std::filesystem::path& dir, const std::string& name, std::string_view text) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << text << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "quorlane-web-replies: cannot write %s\n", (dir / name).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorlane-web-replies DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "quorlane-web-replies: cannot create %s\n", dir.c_str());
    return 1;
  }
  bool ok = put(dir, "csp.txt", quorlane::testing::canned_csp());
  for (const auto& reply : quorlane::testing::canned_replies()) ok = put(dir, reply.name + ".json", reply.text) && ok;
  return ok ? 0 : 1;
}
