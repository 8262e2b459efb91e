#include "router/mtls_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/descriptors.h"
#include "common/never_destroyed.h"
#include "common/openssl.h"
#include "router/upstream_io.h"

namespace quorlane::router {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

struct TlsConfig {
  explicit TlsConfig(SSL_CTX* native) : context(native) {}
  ssl::context context;
};

namespace {

constexpr StartupError kTlsMaterialInvalid{StartupKind::TlsMaterialInvalid, std::nullopt};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The certificate of one DER text, which must hold nothing else.
ossl::Ptr<X509> certificate_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

struct ClientCertificate {
  std::string_view chain_pem;
  std::string_view key_pem;
};

// The OpenSSL client context for the relay: the given roots as the only trust anchors, the
// relay's certificate verified, TLS 1.2 or 1.3 as the minimum, no ALPN, and the client
// certificate when one is given.
std::shared_ptr<TlsConfig> build_tls_config(std::string_view roots_pem, TlsVersion min_version,
                                            const ClientCertificate* client) {
  auto roots = parse_pem_certificates(roots_pem);
  if (!roots) return nullptr;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  int min = min_version == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), min) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it from here
  for (const std::string& der : *roots) {
    ossl::Ptr<X509> cert = certificate_of(der);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (client != nullptr) {
    auto chain = parse_pem_certificates(client->chain_pem);
    auto key = parse_pem_private_key(client->key_pem);
    if (!chain || !key) return nullptr;
    for (std::size_t i = 0; i < chain->size(); ++i) {
      ossl::Ptr<X509> cert = certificate_of((*chain)[i]);
      if (!cert) return nullptr;
      int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                      : static_cast<int>(SSL_CTX_add1_chain_cert(ctx.get(), cert.get()));
      if (ok != 1) return nullptr;
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return nullptr;
    }
  }
  return std::make_shared<TlsConfig>(ctx.release());
}

std::shared_ptr<TlsConfig> build_checked(std::string_view roots_pem, TlsVersion min_version,
                                         const ClientCertificate* client) {
  ossl::ErrorQueueGuard guard;  // nothing of a refused material may linger in the error queue
  return build_tls_config(roots_pem, min_version, client);
}

// A DNS name as a TLS server name: dot-separated labels of letters, digits, hyphens and
// underscores, 1 to 63 bytes each, not starting or ending with a hyphen; an optional final
// dot; at most 253 bytes.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The identity store calls of every request go to the blocking pool through one lane per pool:
// the router thread queues a call and wakes the pool only when no drain is under way; the drain
// runs every call queued by then, in order, and hands their results back to the router thread
// in one go. The wake-up waits for the router thread to finish the handlers it has ready, so
// that the calls they make share it. Under load one wake-up of each thread serves many requests, where a hand-off of its
// own per call would wake both threads for each. A long call (a store waiting for its lock)
// does not hold back the results finished before it for long.
class BlockingLane final : public asio::execution_context::service {
 public:
  using key_type = BlockingLane;
  static inline asio::execution_context::id& id = never_destroyed<asio::execution_context::id>();

  // Only ever made for a thread pool (`lane_of`).
  explicit BlockingLane(asio::execution_context& context)
      : service(context), pool_(static_cast<asio::thread_pool&>(context)) {}

  struct Call {
    virtual ~Call() = default;
    virtual void run() = 0;       // on the pool
    virtual void complete() = 0;  // on `executor`
    asio::any_io_executor executor;  // the caller's, kept busy until `complete`
  };

  // Queues the call. The pool is woken once the caller's thread has run the handlers ready now,
  // so the calls they make go in the same drain.
  void submit(std::unique_ptr<Call> call) {
    asio::any_io_executor executor = call->executor;
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(call));
      if (draining_ || wake_due_) return;
      wake_due_ = true;
    }
    asio::post(executor, [this] { wake_pool(); });
  }

 private:
  using Calls = std::vector<std::unique_ptr<Call>>;
  static constexpr auto kHoldResultsAtMost = std::chrono::microseconds(500);

  void shutdown() override {
    std::lock_guard lock(mutex_);
    queued_.clear();
  }

  void wake_pool() {
    {
      std::lock_guard lock(mutex_);
      wake_due_ = false;
      if (draining_ || queued_.empty()) return;
      draining_ = true;
    }
    asio::post(pool_, [this] { drain(); });
  }

  void drain() {
    Calls batch;
    Calls done;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) {
          draining_ = false;
          break;
        }
        batch.swap(queued_);
      }
      auto first_done = std::chrono::steady_clock::time_point::max();
      for (auto& call : batch) {
        call->run();
        done.push_back(std::move(call));
        auto now = std::chrono::steady_clock::now();
        first_done = std::min(first_done, now);
        if (now - first_done >= kHoldResultsAtMost) {
          deliver(std::move(done));
          done.clear();
          first_done = std::chrono::steady_clock::time_point::max();
        }
      }
      batch.clear();
      if (!done.empty()) {
        deliver(std::move(done));
        done.clear();
      }
    }
  }

  // Completes the calls on their callers' executors: one hand-off per executor.
  static void deliver(Calls calls) {
    while (!calls.empty()) {
      asio::any_io_executor executor = calls.front()->executor;
      auto same = std::stable_partition(calls.begin(), calls.end(),
                                        [&](const auto& c) { return c->executor == executor; });
      Calls mine(std::make_move_iterator(calls.begin()), std::make_move_iterator(same));
      calls.erase(calls.begin(), same);
      asio::post(executor, [mine = std::move(mine)]() mutable {
        for (auto& call : mine) call->complete();
      });
    }
  }

  asio::thread_pool& pool_;
  std::mutex mutex_;
  Calls queued_;          // under `mutex_`
  bool draining_ = false;  // under `mutex_`: a drain is posted or running
  bool wake_due_ = false;  // under `mutex_`: `wake_pool` is posted
};

// The identity could not be used: no connection is tried.
std::unexpected<ConnectError> identity_failure(ProxyErrorKind kind) {
  return std::unexpected(ConnectError{ConnectError::Kind::ClientIdentity, kind});
}

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. That executor is kept busy meanwhile, so its loop does not run dry.
template <class R, class F>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [&pool](auto handler, F work) {
        using Handler = decltype(handler);
        struct Call final : BlockingLane::Call {
          Call(Handler h, F w) : handler(std::move(h)), work(std::move(w)) {}
          void run() override { result.emplace(work()); }
          void complete() override { std::move(handler)(std::move(*result)); }
          Handler handler;
          F work;
          std::optional<R> result;
        };
        auto call = std::make_unique<Call>(std::move(handler), std::move(work));
        call->executor = asio::prefer(asio::get_associated_executor(call->handler),
                                      asio::execution::outstanding_work.tracked);
        asio::use_service<BlockingLane>(pool).submit(std::move(call));
      },
      asio::use_awaitable, std::move(work));
}

// Opens a socket and starts connecting it to the one address there is to try, without waiting
// for the connection: the TLS handshake's first write waits for it (a refused connection fails
// that write). On loopback the connection is usually made at once, and the wait for it, with
// the checks after, is saved.
boost::system::error_code start_connect(asio::ip::tcp::socket& socket,
                                        const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code error;
  socket.open(endpoint.protocol(), error);
  if (!error) socket.native_non_blocking(true, error);
  if (error) return error;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 &&
      errno != EINPROGRESS) {
    error.assign(errno, boost::system::system_category());
  }
  return error;
}

}  // namespace

struct DynamicIdentity {
  std::shared_ptr<IdentitySource> source;
  std::string roots_pem;
  TlsVersion min_version;
  WallClock clock;

  struct Entry {
    std::uint64_t generation;
    std::string serial;
    std::shared_ptr<TlsConfig> config;
  };
  std::mutex mutex;
  std::optional<Entry> cache;  // under `mutex`
};

struct MtlsTransport::State {
  std::shared_ptr<TlsConfig> base;
  std::shared_ptr<DynamicIdentity> identity;  // only for the store-backed form
};

TlsMaterials TlsMaterials::from_pem(std::string chain_pem, std::string_view key_pem,
                                    std::string_view roots_pem) {
  TlsMaterials m;
  m.chain_pem = std::move(chain_pem);
  m.key_pem = secret::Bytes(key_pem);
  m.roots_pem = std::string(roots_pem);
  return m;
}

TlsMaterials TlsMaterials::from_identity(std::shared_ptr<IdentitySource> identity,
                                         std::string_view roots_pem, WallClock clock) {
  TlsMaterials m;
  m.roots_pem = std::string(roots_pem);
  m.identity = std::move(identity);
  m.clock = std::move(clock);
  return m;
}

std::expected<MtlsTransport, StartupError> MtlsTransport::create(const TlsMaterials& materials,
                                                                 TlsVersion min_version) {
  if (materials.roots_pem.empty()) return std::unexpected(kTlsMaterialInvalid);
  if (!materials.identity && (materials.chain_pem.empty() || materials.key_pem.empty())) {
    return std::unexpected(kTlsMaterialInvalid);
  }
  auto state = std::make_shared<State>();
  if (materials.identity) {
    state->base = build_checked(materials.roots_pem, min_version, nullptr);
    auto dynamic = std::make_shared<DynamicIdentity>();
    dynamic->source = materials.identity;
    dynamic->roots_pem = materials.roots_pem;
    dynamic->min_version = min_version;
    dynamic->clock = materials.clock;
    state->identity = std::move(dynamic);
  } else {
    ClientCertificate client{materials.chain_pem, materials.key_pem.view()};
    state->base = build_checked(materials.roots_pem, min_version, &client);
  }
  if (!state->base) return std::unexpected(kTlsMaterialInvalid);
  return MtlsTransport(std::move(state));
}

bool MtlsTransport::store_backed() const { return state_->identity != nullptr; }

ProxyErrorKind identity_failure_kind(identity::IdentityError error) {
  switch (error.value()) {
    case identity::IdentityError::ClientCertRejected:
      return ProxyErrorKind::ClientCertRejected;
    case identity::IdentityError::CertReauthRequired:  // the certificate has expired
      return ProxyErrorKind::ClientCertExpired;
    default:
      return ProxyErrorKind::CertServiceUnavailable;
  }
}

bool is_certificate_rejection_alert(int alert) {
  static constexpr std::array<int, 9> kAlerts{42, 43, 44, 45, 46, 48, 49, 51, 116};
  return std::find(kAlerts.begin(), kAlerts.end(), alert) != kAlerts.end();
}

std::optional<std::vector<std::string>> parse_pem_certificates(std::string_view text) {
  ossl::ErrorQueueGuard guard;
  auto bio = ossl::read_bio(text);
  if (!bio) return std::nullopt;
  std::vector<std::string> certificates;
  ossl::PemBlock block;
  while (true) {
    ossl::PemRead r = ossl::next_pem_block(bio.get(), text.size(), block);
    if (r == ossl::PemRead::Malformed) return std::nullopt;
    if (r == ossl::PemRead::End) break;
    if (block.label == "CERTIFICATE") certificates.push_back(std::move(block.der));
  }
  if (certificates.empty()) return std::nullopt;
  return certificates;
}

std::optional<PrivateKey> parse_pem_private_key(std::string_view text) {
  ossl::ErrorQueueGuard guard;
  auto bio = ossl::read_bio(text);
  if (!bio) return std::nullopt;
  ossl::PemBlock block;
  while (ossl::next_pem_block(bio.get(), text.size(), block) == ossl::PemRead::Block) {
    int type = 0;
    if (block.label == "PRIVATE KEY") {
      type = EVP_PKEY_NONE;  // PKCS#8: the key says what it is
    } else if (block.label == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else if (block.label == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
    } else {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    long length = static_cast<long>(block.der.size());
    EVP_PKEY* key = type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, length)
                                          : d2i_PrivateKey(type, nullptr, &p, length);
    secret::wipe(block.der);
    if (key == nullptr) return std::nullopt;
    return PrivateKey(key, EVP_PKEY_free);
  }
  return std::nullopt;
}

namespace upstream {

BIO_METHOD* TlsStream::bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_ctrl(m, bio_ctrl);
    }
    return m;
  }();
  return method;
}

int TlsStream::socket_result(BIO* bio, ssize_t n, int direction) {
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);  // OpenSSL waits for the socket
  } else {
    last_errno_ = errno;
  }
  return -1;
}

int TlsStream::bio_read(BIO* bio, char* out, int size) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(self->socket_.native_handle(), out, static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  return self->socket_result(bio, n, BIO_FLAGS_READ);  // 0: the peer closed its end
}

int TlsStream::bio_write(BIO* bio, const char* in, int size) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    // A peer gone raises no SIGPIPE: the write fails with EPIPE.
    n = ::send(self->socket_.native_handle(), in, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return self->socket_result(bio, n, BIO_FLAGS_WRITE);
}

long TlsStream::bio_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // writes go straight to the socket
}

TlsStream::TlsStream(const executor_type& executor, SSL_CTX* context) : socket_(executor) {
  BIO_METHOD* method = bio_method();
  ssl_ = method != nullptr ? SSL_new(context) : nullptr;
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);  // as much as has arrived per read, not a record header at a time
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsStream::shutdown_now() {
  std::size_t done = 0;
  boost::system::error_code ignored;
  Step step = attempt(Call::Shutdown, nullptr, 0, done, ignored);
  return step == Step::Done || step == Step::Failed;
}

TlsStream::Step TlsStream::attempt(Call call, void* data, std::size_t size, std::size_t& done,
                                   boost::system::error_code& error) {
  if (ssl_ == nullptr || !socket_.is_open()) {
    error = asio::error::bad_descriptor;
    return Step::Failed;
  }
  ERR_clear_error();
  last_errno_ = 0;
  int result = 0;
  switch (call) {
    case Call::Handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Call::Read:
      result = size == 0 ? 1 : SSL_read_ex(ssl_, data, size, &done);
      break;
    case Call::Write:
      result = size == 0 ? 1 : SSL_write_ex(ssl_, data, size, &done);
      break;
    case Call::Shutdown:
      result = SSL_shutdown(ssl_);
      if (result == 0) result = SSL_shutdown(ssl_);  // ours went out; now the peer's
      break;
  }
  if (result > 0) return Step::Done;
  int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_WANT_READ) return Step::WantRead;
  if (reason == SSL_ERROR_WANT_WRITE) return Step::WantWrite;
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (reason == SSL_ERROR_ZERO_RETURN) {
    error = asio::error::eof;  // the peer's close_notify
  } else if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
             ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    error = ssl::error::stream_truncated;
  } else if (code != 0) {
    error.assign(static_cast<int>(code), asio::error::get_ssl_category());
  } else if (last_errno_ != 0) {
    error.assign(last_errno_, boost::system::system_category());
    // A relay on TLS 1.3 refuses the client certificate after this side's handshake has ended,
    // and may reset the connection before the first write, its alert still unread: the alert
    // the connection holds, not the reset, is why the write failed.
    if (call == Call::Write) {
      if (auto alert = held_alert()) error = *alert;
    }
  } else {
    error = ssl::error::stream_truncated;
  }
  return Step::Failed;
}

std::optional<boost::system::error_code> TlsStream::held_alert() {
  ERR_clear_error();
  unsigned char byte = 0;
  std::size_t peeked = 0;
  // A peek leaves any data received before the alert to the reads that follow.
  int result = SSL_peek_ex(ssl_, &byte, 1, &peeked);
  unsigned long code = result == 1 ? 0 : ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::nullopt;
  boost::system::error_code alert(static_cast<int>(code), asio::error::get_ssl_category());
  if (!received_alert(alert)) return std::nullopt;
  return alert;
}

asio::awaitable<std::expected<RequestConnector, ConnectError>> connector_for_request(
    const MtlsTransport& transport, asio::thread_pool& blocking) {
  using Kind = ConnectError::Kind;
  const auto& state = *transport.state();
  if (!state.identity) co_return RequestConnector{state.base, 0, std::nullopt, false};
  std::shared_ptr<DynamicIdentity> identity = state.identity;

  auto now = identity->clock ? identity->clock() : std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) {
    co_return identity_failure(ProxyErrorKind::CertServiceUnavailable);
  }
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();

  using Lookup = std::expected<std::optional<IdentitySnapshot>, ConnectError>;
  // g++ 12 may destroy a temporary argument of a co_await expression twice: every awaited
  // operation in this file is made in a statement of its own first.
  auto take_snapshot = run_blocking<Lookup>(blocking, [identity, seconds]() -> Lookup {
    try {
      auto r = identity->source->snapshot(seconds);
      if (r) return std::move(*r);
      // Storage that could not be opened for want of a descriptor says nothing of the identity.
      if (r.error() == identity::IdentityError::IdentityStorageUnavailable &&
          descriptors::exhausted()) {
        return std::unexpected(ConnectError{Kind::NoDescriptor});
      }
      return identity_failure(identity_failure_kind(r.error()));
    } catch (...) {
      return identity_failure(ProxyErrorKind::CertServiceUnavailable);
    }
  });
  Lookup lookup = co_await std::move(take_snapshot);
  if (!lookup) co_return std::unexpected(lookup.error());
  if (!*lookup) co_return identity_failure(ProxyErrorKind::ClientCertRequired);
  const IdentitySnapshot& snapshot = **lookup;

  std::lock_guard lock(identity->mutex);
  auto& cache = identity->cache;
  if (!cache || cache->generation != snapshot.generation || cache->serial != snapshot.serial) {
    std::string chain = snapshot.certificate_pem + snapshot.chain_pem;
    ClientCertificate client{chain, snapshot.private_key_pem.view()};
    auto config = build_checked(identity->roots_pem, identity->min_version, &client);
    if (!config) co_return identity_failure(ProxyErrorKind::ClientCertRejected);
    cache = DynamicIdentity::Entry{snapshot.generation, snapshot.serial, std::move(config)};
  }
  co_return RequestConnector{cache->config, snapshot.generation, snapshot.serial,
                             snapshot.rejection_on_record};
}

asio::awaitable<void> feedback(const MtlsTransport& transport, asio::thread_pool& blocking,
                               std::uint64_t generation, const std::optional<std::string>& serial,
                               bool rejected) {
  std::shared_ptr<DynamicIdentity> identity = transport.state()->identity;
  if (!identity || !serial) co_return;
  auto report = run_blocking<bool>(blocking, [identity, generation, serial = *serial, rejected]() {
    try {
      // A verdict on a certificate that is no longer active is refused; nothing to do.
      return identity->source->certificate_feedback(generation, serial, rejected).has_value();
    } catch (...) {
      return false;
    }
  });
  co_await std::move(report);
}

asio::awaitable<std::expected<Connection, ConnectError>> open_mtls_http1(
    const MtlsTransport& transport, asio::thread_pool& blocking, const Url& upstream,
    std::function<bool()> make_room) {
  using Kind = ConnectError::Kind;
  if (!upstream.host || upstream.host->empty()) {
    co_return std::unexpected(ConnectError{Kind::InvalidUpstream});
  }
  const std::string& host = *upstream.host;
  // An IPv6 literal is written in brackets; the address inside them is what is connected to.
  std::string address = host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  boost::system::error_code not_ip;
  asio::ip::address ip = asio::ip::make_address(address, not_ip);
  bool is_ip = !not_ip;
  if (!is_ip && !is_dns_name(host)) co_return std::unexpected(ConnectError{Kind::InvalidUpstream});

  auto connector = co_await connector_for_request(transport, blocking);
  if (!connector) co_return std::unexpected(connector.error());

  auto executor = co_await asio::this_coro::executor;
  std::uint16_t port = upstream.port.value_or(443);
  auto stream =
      std::make_unique<TlsStream>(executor, connector->tls_config->context.native_handle());
  if (stream->native_handle() == nullptr) co_return std::unexpected(ConnectError{Kind::Unreachable});
  boost::system::error_code connect_error;
  auto& socket = stream->socket();
  // The room made is taken at once: nothing else on this thread runs in between, so a client
  // accepted meanwhile cannot have it.
  auto connect_now = [&](const asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code error = start_connect(socket, endpoint);
    if (out_of_descriptors(error) && make_room && make_room()) error = start_connect(socket, endpoint);
    return error;
  };
  if (is_ip) {
    // An address needs no lookup (nor the lookup's thread, nor its descriptors).
    connect_error = connect_now(asio::ip::tcp::endpoint(ip, port));
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        address, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (resolve_error) {
      // Resolving opens files and sockets of its own, and without a descriptor the name is "not
      // found": that says nothing of the relay while the process has no descriptor left.
      co_return std::unexpected(
          ConnectError{descriptors::exhausted() ? Kind::NoDescriptor : Kind::Unreachable});
    }
    if (endpoints.size() == 1) {
      connect_error = connect_now(endpoints.begin()->endpoint());
    } else {
      // Several addresses are tried in turn, each until it connects or fails.
      auto [error, endpoint] =
          co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
      connect_error = error;
      if (!error) socket.native_non_blocking(true, connect_error);  // OpenSSL reads it directly
    }
  }
  if (connect_error) {
    // A socket that could not even be opened says nothing about the relay.
    co_return std::unexpected(
        ConnectError{out_of_descriptors(connect_error) ? Kind::NoDescriptor : Kind::Unreachable});
  }
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  SSL* ssl = stream->native_handle();
  if (is_ip) {
    // No server name indication for addresses; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) != 1) {
      co_return std::unexpected(ConnectError{Kind::InvalidUpstream});
    }
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
             SSL_set1_host(ssl, host.c_str()) != 1) {
    co_return std::unexpected(ConnectError{Kind::InvalidUpstream});
  }

  auto [handshake_error, unused] = co_await stream->async_handshake(asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    if (transport.store_backed() && peer_certificate_rejected(handshake_error)) {
      co_await feedback(transport, blocking, connector->generation, connector->serial, true);
      co_return std::unexpected(
          ConnectError{Kind::ClientIdentity, ProxyErrorKind::ClientCertRejected});
    }
    co_return std::unexpected(ConnectError{Kind::Unreachable});
  }
  co_return Connection{connector->tls_config, std::move(stream), connector->generation,
                       std::move(connector->serial), connector->rejection_on_record};
}

void close_gracefully(Connection connection) {
  static constexpr auto kCloseNotifyBound = std::chrono::seconds(1);
  SSL* ssl = connection.stream->native_handle();
  // Marked as received, the relay's close_notify is not waited for: the shutdown sends ours and
  // ends. Nearly always the socket takes it at once, and the connection closes here.
  if (ssl != nullptr) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  if (connection.stream->shutdown_now()) return;
  auto owned = std::make_shared<Connection>(std::move(connection));
  TlsStream& stream = *owned->stream;
  auto close = [owned] {
    boost::system::error_code ignored;
    owned->stream->socket().close(ignored);
  };
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), kCloseNotifyBound);
  timer->async_wait([close](const boost::system::error_code& error) {
    if (!error) close();
  });
  stream.async_shutdown([close, timer](const boost::system::error_code&, std::size_t) {
    timer->cancel();
    close();
  });
}

std::optional<int> received_alert(const boost::system::error_code& error) {
  if (error.category() != asio::error::get_ssl_category()) return std::nullopt;
  auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
  if (ERR_SYSTEM_ERROR(code) || ERR_GET_LIB(code) != ERR_LIB_SSL) return std::nullopt;
  int reason = ERR_GET_REASON(code);
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return std::nullopt;
  return reason - SSL_AD_REASON_OFFSET;
}

bool peer_certificate_rejected(const boost::system::error_code& error) {
  auto alert = received_alert(error);
  return alert && is_certificate_rejection_alert(*alert);
}

bool certificate_rejected(const boost::beast::http::fields& head) {
  auto mark = head.find(kCertificateStatus);
  return mark != head.end() && mark->value() == "rejected";
}

}  // namespace upstream
}  // namespace quorlane::router
