#pragma once
// The canned command replies of the web interface's end-to-end tests (web/test/e2e), each made
// by the back end's own record writer.

#include <string>
#include <vector>

namespace quorlane::testing {

struct CannedReply {
  std::string name;  // the name the tests ask for it by: canned("<name>")
  std::string text;  // the reply value as JSON text
};

std::vector<CannedReply> canned_replies();
// The shell's Content-Security-Policy, which the tests serve the page with.
std::string canned_csp();

}  // namespace quorlane::testing
