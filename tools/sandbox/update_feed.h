#pragma once
// The update feed stand-in. Routes (GET; the package addresses are made from the request's Host):
//
//   /latest.json[?QUERY]       the manifest: {"version", "notes", "pub_date", "platforms":
//                              {"linux-x86_64": {"url", "signature"}}}, the signature being the
//                              Base64 of the package's minisign signature file, whose trusted
//                              comment is "timestamp:T\tfile:F\tversion:V"
//   /download/FILE[?QUERY]     a package
//
// The manifest passes its query on to the package address, so one feed address picks one case:
//   fault=bad-signature   the signature is the feed key's, but over other bytes
//   fault=older           the manifest offers the older release, its package and signature
//   fault=old-as-newer    the manifest names the current version and file, but serves the older
//                         package with its own genuine signature
//   fault=cut             the package announces its length, sends half, and the connection ends
//   fault=oversized       with size=N: N bytes (the package, padded), announced when framed by
//                         length
//   length=0              the package comes chunked, without Content-Length
//   chunk=N               the package comes in pieces of N bytes (default 64 KiB)
// A bad query gives 400, an unknown path 404.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/minisign.h"
#include "sandbox/https_server.h"

namespace quorlane::sandbox {

struct UpdateRelease {
  std::string version;
  std::string package;
  std::string notes;
  std::string pub_date;  // RFC 3339
};

struct UpdateFeedConfig {
  UpdateRelease current;
  UpdateRelease older;
  minisign::KeyPair key;
};

class UpdateFeed {
 public:
  static std::expected<std::shared_ptr<UpdateFeed>, Error> create(UpdateFeedConfig config);

  // The release's file name: "quorlane-desktop-" and the version.
  static std::string file_name(std::string_view version);
  // The Base64 of the feed key's public key file, the form the updater is configured with.
  std::string public_key() const;
  // How many requests reached a path (the query left out).
  unsigned requests(std::string_view path) const;

  std::unique_ptr<Exchange> open(const Request& request);

  struct Signed;

 private:
  explicit UpdateFeed(std::unique_ptr<Signed> state);
  std::unique_ptr<Signed> state_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

std::shared_ptr<Handler> update_feed_handler(std::shared_ptr<UpdateFeed> feed);

// The Base64 of the public key file of `key`, the form the updater is configured with (what
// `UpdateFeed::public_key` gives once the feed is made).
std::string feed_public_key(const minisign::KeyPair& key);

// A feed whose releases are still being prepared (a large package takes a while to read and
// sign) while its server already listens. A request waits until `ready` or `failed` is called;
// after `failed`, or once `close` is called, it is answered 503 with the reason. Its server runs
// only this handler, so a waiting request holds up nothing else.
class PendingUpdateFeed {
 public:
  void ready(std::shared_ptr<UpdateFeed> feed);
  void failed(std::string reason);
  // Waiting requests are answered at once: the server is about to stop.
  void close();
  std::unique_ptr<Exchange> open(const Request& request);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<UpdateFeed> feed_;
  std::optional<std::string> failure_;
};

std::shared_ptr<Handler> update_feed_handler(std::shared_ptr<PendingUpdateFeed> feed);

}  // namespace quorlane::sandbox
