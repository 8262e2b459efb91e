/*
 * Fetches the update manifest and the package over HTTPS, verifies the package and replaces the
 * executable with it. build checks the configuration and prepares the key and TLS context kept in
 * State; check returns a release the comparator accepts; download returns its bytes unverified;
 * verify ties them to the signature, file name and version. Callers must keep this order and call
 * install_executable only after verify succeeds. Both requests go through run_get, which blocks
 * the calling thread until the coroutine get ends or the timeout passes.
 */
#include "desktop/shell/updater_plugin.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <vector>

#include "common/base64.h"
#include "common/http.h"
#include "common/https_origin.h"
#include "common/json.h"
#include "common/time.h"
#include "common/tls_client.h"
#include "common/utf8.h"

namespace quorlane::desktop::updater {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "quorlane-updater/1";
// Size of one body read, and so the largest length a single on_chunk call reports.
constexpr std::size_t kReadPiece = 64 * 1024;

struct Url {
  std::string host;  // brackets removed from an IPv6 literal
  std::string port;
  std::string authority;
  std::string target;  // path and query
  bool ip_literal = false;
};

// "https://", an origin, then a path beginning with "/" and an optional query.
std::optional<Url> parse_url(std::string_view text) {
  if (text.find_first_of(" \t\r\n#") != std::string_view::npos) return std::nullopt;
  constexpr std::size_t kScheme = std::string_view("https://").size();
  const std::size_t slash = text.find('/', std::min(text.size(), kScheme));
  if (slash == std::string_view::npos) return std::nullopt;
  auto origin = https::parse_origin(text.substr(0, slash));
  if (!origin) return std::nullopt;
  Url url{.host = std::move(origin->host),
          .port = std::move(origin->port),
          .authority = std::move(origin->authority),
          .target = std::string(text.substr(slash))};
  boost::system::error_code ec;
  asio::ip::make_address(url.host, ec);
  url.ip_literal = !ec;
  return url;
}

// One GET: the body, at most `limit` bytes, handed piece by piece to `on_chunk` as well.
asio::awaitable<void> get(ssl::context& context, const Url& url, std::string_view accept,
                          std::uint64_t limit, const ChunkCallback& on_chunk,
                          std::expected<std::string, PluginFault>& out) {
  auto executor = co_await asio::this_coro::executor;
  // The result for the early returns up to and including the response header; later failures put
  // their own fault in its place.
  out = std::unexpected(PluginFault::Network);
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url.host, url.port, nothrow);
  if (resolve_error) co_return;
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  auto [connect_error, endpoint] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, nothrow);
  if (connect_error) co_return;
  SSL* ssl = stream.native_handle();
  // Sets what the certificate must name, so it has to come before the handshake. A host name is
  // also sent as the server name (SNI), which the TLS standard does not permit for an IP address.
  const bool named = url.ip_literal
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                               SSL_set1_host(ssl, url.host.c_str()) == 1;
  if (!named) co_return;
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
  if (handshake_error) co_return;

  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, url.target, 11);
  request.set(bhttp::field::host, url.authority);
  request.set(bhttp::field::user_agent, kUserAgent);
  request.set(bhttp::field::accept, accept);
  auto [write_error, written] = co_await bhttp::async_write(stream, request, nothrow);
  if (write_error) co_return;

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  do {
    // A parser handles one message, so each interim response needs a new one. `buffer` stays
    // outside the loop because it may already hold bytes of the next response.
    parser.emplace();
    parser->body_limit(boost::none);  // the limit below counts what is kept
    auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, *parser,
                                                                      nothrow);
    if (head_error) co_return;
  } while (quorlane::http::interim_status(parser->get().result_int()));
  const unsigned status = parser->get().result_int();
  // Redirects are not followed: a 302 ends as PluginFault::Status.
  if (status < 200 || status > 299) {
    out = std::unexpected(PluginFault::Status);
    co_return;
  }
  std::optional<std::uint64_t> total;
  if (parser->content_length()) total = *parser->content_length();
  // A declared length over the limit is refused before memory is reserved for it. Without a
  // declared length, the test in the loop applies.
  if (total && *total > limit) {
    out = std::unexpected(PluginFault::TooLarge);
    co_return;
  }
  std::string body;
  if (total) body.reserve(static_cast<std::size_t>(*total));
  std::vector<char> piece(kReadPiece);
  while (!parser->is_done()) {
    parser->get().body().data = piece.data();
    parser->get().body().size = piece.size();
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, *parser, nothrow);
    // need_buffer only says that the piece is full, and reading goes on. Any other error, such as
    // a connection that ends before the body is complete, fails the request.
    if (read_error && read_error != bhttp::error::need_buffer) {
      out = std::unexpected(PluginFault::Body);
      co_return;
    }
    // Beast leaves the free room in `size`: with 65536 offered and 60000 left, 5536 bytes have
    // arrived.
    const std::size_t got = piece.size() - parser->get().body().size;
    if (got == 0) continue;
    // Tested before the append and the callback, so neither gets bytes past the limit.
    if (body.size() + got > limit) {
      out = std::unexpected(PluginFault::TooLarge);
      co_return;
    }
    body.append(piece.data(), got);
    if (on_chunk) on_chunk(got, total);
  }
  out = std::move(body);
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

std::expected<std::string, PluginFault> run_get(ssl::context& context, std::string_view address,
                                                std::string_view accept, std::uint64_t limit,
                                                std::chrono::milliseconds timeout,
                                                const ChunkCallback& on_chunk) {
  auto url = parse_url(address);
  if (!url) return std::unexpected(PluginFault::Network);
  std::expected<std::string, PluginFault> out = std::unexpected(PluginFault::Timeout);
  // `out` cannot show a timeout by itself, because get sets it to Network as it starts; this flag
  // can.
  bool finished = false;
  // Declared after the values the coroutine refers to, so that the loop, and a coroutine still
  // pending in it, is destroyed before them.
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await get(context, *url, accept, limit, on_chunk, out);
        finished = true;
      },
      asio::detached);
  // One deadline covers the whole request, from name lookup to the last byte of the body.
  loop.run_for(timeout);
  if (!finished) return std::unexpected(PluginFault::Timeout);
  return out;
}

// A missing key and a null both count as absent. `ok` is only ever cleared here, so one flag can
// collect the outcome of several calls.
std::optional<std::string> optional_text(const json::Value& manifest, std::string_view key,
                                         bool& ok) {
  const json::Value* value = manifest.find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value->as_string();
}

}  // namespace

std::string_view fault_text(PluginFault fault) {
  switch (fault) {
    case PluginFault::Network: return "network failure";
    case PluginFault::Timeout: return "timed out";
    case PluginFault::Status: return "unexpected response status";
    case PluginFault::Body: return "response body broke off";
    case PluginFault::TooLarge: return "response body too large";
    case PluginFault::Manifest: return "invalid update manifest";
    case PluginFault::SignatureBase64: return "signature is not Base64";
    case PluginFault::SignatureText: return "signature is not text";
    case PluginFault::Signature: return "signature verification failed";
    case PluginFault::Install: return "install failed";
  }
  return "update failure";
}

// ssl::context has no default constructor, so it is held as an optional that build fills. check
// and download dereference it without a test.
struct UpdaterPlugin::State {
  PluginConfig config;
  Comparator comparator;
  minisign::PublicKey key;
  std::optional<ssl::context> context;
};

// The special members are defined here, where State is complete, because unique_ptr needs that to
// delete it. A moved-from plugin has no state left and can only be assigned to or destroyed.
UpdaterPlugin::UpdaterPlugin(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdaterPlugin::UpdaterPlugin(UpdaterPlugin&&) noexcept = default;
UpdaterPlugin& UpdaterPlugin::operator=(UpdaterPlugin&&) noexcept = default;
UpdaterPlugin::~UpdaterPlugin() = default;

std::optional<UpdaterPlugin> UpdaterPlugin::build(const PluginConfig& config,
                                                  Comparator comparator) {
  if (config.feed.empty() || config.public_key.empty() || !parse_url(config.feed)) {
    return std::nullopt;
  }
  auto key_file = base64::decode(config.public_key);
  if (!key_file) return std::nullopt;
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return std::nullopt;
  OPENSSL_init_ssl(0, nullptr);
  auto ctx = tls::client_context(
      {.roots_pem = std::nullopt, .client_pem = {}, .alpn = "http/1.1", .tls13_only = false});
  if (!ctx) return std::nullopt;
  auto state = std::make_unique<State>();
  state->config = config;
  state->comparator = std::move(comparator);
  state->key = std::move(*key);
  // ssl::context takes ownership of the handle and frees it, hence the release.
  state->context.emplace(ctx->release());
  return UpdaterPlugin(std::move(state));
}

std::expected<std::optional<Release>, PluginFault> UpdaterPlugin::check(
    std::string_view current_version) {
  auto body = run_get(*state_->context, state_->config.feed, "application/json",
                      kMaxManifestBytes, state_->config.timeout, {});
  if (!body) return std::unexpected(body.error());
  return read_manifest(*body, current_version, state_->comparator);
}

std::expected<std::optional<Release>, PluginFault> read_manifest(std::string_view body,
                                                                 std::string_view current_version,
                                                                 const Comparator& comparator) {
  auto manifest = json::parse(body, {.max_bytes = kMaxManifestBytes});
  if (!manifest || !manifest->is_object()) return std::unexpected(PluginFault::Manifest);
  const json::Value* version = manifest->find("version");
  if (!version || !version->is_string()) return std::unexpected(PluginFault::Manifest);
  bool ok = true;
  Release release{.version = version->as_string(),
                  .notes = optional_text(*manifest, "notes", ok),
                  .pub_date = optional_text(*manifest, "pub_date", ok)};
  // A date that does not parse refuses the whole manifest, even if the release is not newer. A
  // release that gets through therefore has a date published_at can format, or none.
  if (!ok || (release.pub_date && !time::parse_rfc3339(*release.pub_date))) {
    return std::unexpected(PluginFault::Manifest);
  }
  // Decided before the platform entry is examined, so a release that is not wanted needs no
  // package for this platform. The empty result means nothing to install, not a fault.
  if (!comparator(current_version, release.version)) return std::nullopt;
  const json::Value* platforms = manifest->find("platforms");
  const json::Value* platform = platforms ? platforms->find(kPlatform) : nullptr;
  const json::Value* url = platform ? platform->find("url") : nullptr;
  const json::Value* signature = platform ? platform->find("signature") : nullptr;
  if (!url || !url->is_string() || !parse_url(url->as_string()) || !signature ||
      !signature->is_string()) {
    return std::unexpected(PluginFault::Manifest);
  }
  release.url = url->as_string();
  release.signature = signature->as_string();
  return release;
}

std::expected<std::string, PluginFault> UpdaterPlugin::download(const Release& release,
                                                                const ChunkCallback& on_chunk) {
  return run_get(*state_->context, release.url, "application/octet-stream",
                 state_->config.max_package_bytes, state_->config.timeout, on_chunk);
}

std::expected<void, PluginFault> UpdaterPlugin::verify(const Release& release,
                                                       std::string_view bytes) const {
  auto text = base64::decode(release.signature);
  if (!text) return std::unexpected(PluginFault::SignatureBase64);
  if (!utf8::valid(*text)) return std::unexpected(PluginFault::SignatureText);
  auto signature = minisign::parse_signature(*text);
  if (!signature) return std::unexpected(PluginFault::Signature);
  auto comment = minisign::verify(state_->key, *signature, bytes);
  // The signed comment must name this very file and version, so a valid signature made with the
  // same key for another release does not pass.
  if (!comment ||
      !trusted_comment_names(*comment, file_name_of(release.url), release.version)) {
    return std::unexpected(PluginFault::Signature);
  }
  return {};
}

std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Walks the tab-separated fields and wants exactly one file and one version field, each equal to
// the given text; other fields are ignored. "file:app.bin" and "version:1.4.0" match app.bin and
// 1.4.0, but a repeated "version:1.4.0" makes the count 2 and fails.
bool trusted_comment_names(std::string_view comment, std::string_view file,
                           std::string_view version) {
  int files = 0, versions = 0;
  bool match = true;
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("file:")) {
      ++files;
      match = match && field.substr(5) == file;
    } else if (field.starts_with("version:")) {
      ++versions;
      match = match && field.substr(8) == version;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return match && files == 1 && versions == 1;
}

fs::Result<void> install_executable(const fs::Path& executable, std::string_view bytes,
                                    fs::Os& os) {
  // For an executable named "app" the temporary name begins with ".app.update-".
  const std::string prefix = "." + executable.filename().string() + ".update-";
  // Mode 0755 is set because the new file must be executable once it takes the old one's place.
  return fs::atomic_replace(
      executable, bytes,
      {.temp_prefix = prefix, .temp_suffix = ".tmp", .mode = 0755, .sync_directory = true}, os);
}

}  // namespace quorlane::desktop::updater
