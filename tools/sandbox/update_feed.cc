/*
 * Answers requests for a signed software update: a JSON manifest, then the package it points to,
 * with faults picked by the query. Both releases are signed once, up front, into state that later
 * calls only read, so just the list of requested paths needs the mutex. The manifest copies its
 * own query onto the download address, which puts the second request into the same case as the
 * first. A second feed type holds requests back until a finished feed or a failure arrives; one
 * handler template serves either type.
 */
#include "sandbox/update_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "sandbox/query.h"

namespace quorlane::sandbox {

namespace {

constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::string_view kDownload = "/download/";
constexpr std::uint64_t kDefaultPiece = 64 * 1024;
constexpr std::uint64_t kMaxPiece = 16 * 1024 * 1024;
// The braces make the shift 64 bits wide; 4 << 30 would overflow a 32-bit int.
constexpr std::uint64_t kMaxSize = std::uint64_t{4} << 30;

Reply error_reply(unsigned status, std::string message) {
  return text_reply(status, "application/json",
                    json::write(json::Object{{"error", json::Value(std::move(message))}}));
}

// `total` bytes: the package, then zeros, in pieces of `piece` bytes.
class PackageBody final : public BodySource {
 public:
  // `piece` must not be 0, or `next` would return empty strings without end; `UpdateFeed::open`
  // refuses that value.
  PackageBody(std::shared_ptr<const std::string> package, std::uint64_t total, std::uint64_t piece)
      : package_(std::move(package)), total_(total), piece_(piece) {}

  // With a package of 100 bytes, a total of 150 and pieces of 64, this gives 64 package bytes,
  // then 36 with 28 zeros, then 22 zeros, then nullopt. A total below the package size just stops
  // early.
  std::optional<std::string> next() override {
    if (sent_ == total_) return std::nullopt;
    const std::uint64_t size = std::min(piece_, total_ - sent_);
    std::string out;
    out.reserve(size);
    if (sent_ < package_->size()) {
      out.append(*package_, sent_, std::min<std::uint64_t>(size, package_->size() - sent_));
    }
    out.resize(size, '\0');
    sent_ += size;
    return out;
  }

 private:
  std::shared_ptr<const std::string> package_;
  std::uint64_t total_;
  std::uint64_t piece_;
  std::uint64_t sent_ = 0;
};

// The time is that of signing, not the release's `pub_date`.
std::string trusted_comment(std::string_view version) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "timestamp:" + std::to_string(now.count()) + "\tfile:" +
         UpdateFeed::file_name(version) + "\tversion:" + std::string(version);
}

}  // namespace

struct UpdateFeed::Signed {
  struct Release {
    UpdateRelease release;
    // The bytes live here: `create` moves them out of `release.package`, which must not be read
    // afterwards. Sharing them lets a download in progress hold the package without copying it.
    std::shared_ptr<const std::string> package;
    std::string signature;  // Base64 of the signature file
  };
  Release current;
  Release older;
  std::string forged;  // Base64 of a signature by the feed key over other bytes
  std::string public_key;
};

std::expected<std::shared_ptr<UpdateFeed>, Error> UpdateFeed::create(UpdateFeedConfig config) {
  auto state = std::make_unique<Signed>();
  const auto release = [&](UpdateRelease&& r) -> std::expected<Signed::Release, Error> {
    // Signing has to come before the move below, which takes the bytes out of `r.package`.
    auto text = minisign::sign(config.key, r.package, trusted_comment(r.version));
    if (!text) return std::unexpected(Error{std::string(minisign::error_text(text.error()))});
    auto package = std::make_shared<const std::string>(std::move(r.package));
    return Signed::Release{std::move(r), std::move(package), base64::encode(*text)};
  };
  auto current = release(std::move(config.current));
  auto older = release(std::move(config.older));
  if (!current) return std::unexpected(current.error());
  if (!older) return std::unexpected(older.error());
  // Any other bytes serve; a short text spares signing a large package twice.
  auto forged = minisign::sign(config.key, "tampered", trusted_comment(current->release.version));
  if (!forged) return std::unexpected(Error{std::string(minisign::error_text(forged.error()))});
  state->current = std::move(*current);
  state->older = std::move(*older);
  state->forged = base64::encode(*forged);
  state->public_key = feed_public_key(config.key);
  // The constructor is private, so make_shared cannot reach it. The deleter is also fixed here,
  // where `Signed` is complete, so users of the header can drop the feed without its definition.
  return std::shared_ptr<UpdateFeed>(new UpdateFeed(std::move(state)));
}

UpdateFeed::UpdateFeed(std::unique_ptr<Signed> state) : state_(std::move(state)) {}

std::string UpdateFeed::file_name(std::string_view version) {
  return "quorlane-desktop-" + std::string(version);
}

std::string UpdateFeed::public_key() const { return state_->public_key; }

unsigned UpdateFeed::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(std::count(paths_.begin(), paths_.end(), path));
}

std::unique_ptr<Exchange> UpdateFeed::open(const Request& request) {
  const auto [path, query] = split_target(request.target);
  {
    std::lock_guard lock(mutex_);
    // Recorded ahead of the checks, so `requests` also counts those answered 400, 404 or 405.
    paths_.emplace_back(path);
  }
  if (request.method != "GET") return fixed_exchange(error_reply(405, "GET only"));
  const std::string fault(query.text("fault").value_or(""));
  if (!fault.empty() && fault != "bad-signature" && fault != "older" && fault != "old-as-newer" &&
      fault != "cut" && fault != "oversized") {
    return fixed_exchange(error_reply(400, "unknown fault " + fault));
  }
  // "old-as-newer" stays with the current release here, so version and file name are the current
  // ones; only signature and package are swapped further down.
  const Signed::Release& offered = fault == "older" ? state_->older : state_->current;

  if (path == "/latest.json") {
    std::string host;
    for (const auto& [name, value] : request.headers) {
      if (name == "host") host = value;
    }
    const auto question = request.target.find('?');
    // Keeps the '?' itself, so it can be appended to the address as it is; empty when there was no
    // query.
    const std::string suffix =
        question == std::string::npos ? std::string() : request.target.substr(question);
    std::string signature = offered.signature;
    if (fault == "bad-signature") signature = state_->forged;
    if (fault == "old-as-newer") signature = state_->older.signature;
    json::Object manifest{
        {"version", json::Value(offered.release.version)},
        {"notes", json::Value(offered.release.notes)},
        {"pub_date", json::Value(offered.release.pub_date)},
        {"platforms",
         json::Object{{std::string(kPlatform),
                       json::Object{{"url", json::Value("https://" + host + std::string(kDownload) +
                                                        file_name(offered.release.version) +
                                                        suffix)},
                                    {"signature", json::Value(std::move(signature))}}}}},
    };
    return fixed_exchange(text_reply(200, "application/json", json::write(manifest)));
  }

  if (!path.starts_with(kDownload) ||
      path.substr(kDownload.size()) != file_name(offered.release.version)) {
    return fixed_exchange(error_reply(404, "no such endpoint"));
  }
  auto piece = query.number("chunk", kMaxPiece, kDefaultPiece);
  if (!piece) return fixed_exchange(error_reply(400, piece.error()));
  if (*piece == 0) return fixed_exchange(error_reply(400, "chunk must be at least 1"));
  const auto& package = fault == "old-as-newer" ? state_->older.package : offered.package;
  std::uint64_t total = package->size();
  if (fault == "oversized") {
    auto size = query.number("size", kMaxSize);
    if (!size) return fixed_exchange(error_reply(400, size.error()));
    // A size below the package's does not shorten it: size=40 with a package of 100 bytes still
    // sends 100.
    total = std::max<std::uint64_t>(*size, total);
  }
  Reply reply;
  reply.headers.emplace_back("content-type", "application/octet-stream");
  // Only the exact value "0" selects chunked; another value, or none, announces the length.
  reply.framing = query.text("length") == "0" ? Framing::Chunked : Framing::Length;
  reply.content_length = total;
  // The announced length stays `total`, so a cut package of 101 bytes announces 101 and sends 50,
  // and `complete` is then false.
  const std::uint64_t sent = fault == "cut" ? total / 2 : total;
  reply.body = std::make_unique<PackageBody>(package, sent, *piece);
  reply.complete = fault != "cut";
  return fixed_exchange(std::move(reply));
}

std::string feed_public_key(const minisign::KeyPair& key) {
  return base64::encode(minisign::public_key_file(key.public_key));
}

void PendingUpdateFeed::ready(std::shared_ptr<UpdateFeed> feed) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(feed);
  changed_.notify_all();
}

void PendingUpdateFeed::failed(std::string reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
  changed_.notify_all();
}

void PendingUpdateFeed::close() { failed("the update feed is stopping"); }

std::unique_ptr<Exchange> PendingUpdateFeed::open(const Request& request) {
  std::shared_ptr<UpdateFeed> feed;
  {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a request that comes after `ready` or `failed`
    // does not wait.
    changed_.wait(lock, [&] { return feed_ || failure_; });
    // The feed is looked at first: once `ready` has supplied one, a later `failed` or `close` does
    // not turn requests away.
    if (!feed_) return fixed_exchange(error_reply(503, *failure_));
    // The copy keeps the feed alive after the lock is released, so requests are answered without
    // holding up one another on this mutex.
    feed = feed_;
  }
  return feed->open(request);
}

namespace {

// A template because the two feed types share no base class, only an `open` of the same form. The
// handler shares ownership, so the feed lives at least as long as it does.
template <class Feed>
class FeedHandler final : public Handler {
 public:
  explicit FeedHandler(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  std::unique_ptr<Exchange> open(const Request& request) override { return feed_->open(request); }

 private:
  std::shared_ptr<Feed> feed_;
};

}  // namespace

std::shared_ptr<Handler> update_feed_handler(std::shared_ptr<UpdateFeed> feed) {
  return std::make_shared<FeedHandler<UpdateFeed>>(std::move(feed));
}

std::shared_ptr<Handler> update_feed_handler(std::shared_ptr<PendingUpdateFeed> feed) {
  return std::make_shared<FeedHandler<PendingUpdateFeed>>(std::move(feed));
}

}  // namespace quorlane::sandbox
