#pragma once
// Fakes and helpers shared by the router's tests.

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "router/identity_source.h"
#include "support/test_pki.h"

namespace quorlane::testing {

// An identity source held in memory. Records every call and the threads it ran on; like the
// store, it holds the last verdict on its identity and reports a rejection in its snapshots.
class FakeIdentitySource : public router::IdentitySource {
 public:
  struct Identity {
    std::uint64_t generation = 0;
    std::string serial;
    std::string certificate_pem;
    std::string chain_pem;
    std::string private_key_pem;
  };
  struct Feedback {
    std::uint64_t generation;
    std::string serial;
    bool rejected;
    friend bool operator==(const Feedback&, const Feedback&) = default;
  };

  void set_identity(Identity identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
    rejection_on_record_ = false;
    error_.reset();
  }
  void clear_identity() {
    std::lock_guard lock(mutex_);
    identity_.reset();
    error_.reset();
  }
  void set_error(identity::IdentityError error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  void throw_on_snapshot(bool on) {
    std::lock_guard lock(mutex_);
    throw_ = on;
  }

  std::expected<std::optional<router::IdentitySnapshot>, identity::IdentityError> snapshot(
      std::int64_t now) override {
    std::lock_guard lock(mutex_);
    ++snapshots_;
    last_now_ = now;
    threads_.insert(std::this_thread::get_id());
    if (throw_) throw std::runtime_error("snapshot failed");
    if (error_) return std::unexpected(*error_);
    if (!identity_) return std::optional<router::IdentitySnapshot>{};
    router::IdentitySnapshot s;
    s.generation = identity_->generation;
    s.serial = identity_->serial;
    s.certificate_pem = identity_->certificate_pem;
    s.chain_pem = identity_->chain_pem;
    s.private_key_pem = secret::Bytes(identity_->private_key_pem);
    s.rejection_on_record = rejection_on_record_;
    return std::optional<router::IdentitySnapshot>(std::move(s));
  }

  std::expected<void, identity::IdentityError> certificate_feedback(std::uint64_t generation,
                                                                    const std::string& serial,
                                                                    bool rejected) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    feedback_.push_back({generation, serial, rejected});
    if (!identity_ || identity_->generation != generation || identity_->serial != serial) {
      return std::unexpected(identity::IdentityError::CertOperationConflict);
    }
    rejection_on_record_ = rejected;
    return {};
  }

  int snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  std::int64_t last_now() const {
    std::lock_guard lock(mutex_);
    return last_now_;
  }
  std::vector<Feedback> feedback() const {
    std::lock_guard lock(mutex_);
    return feedback_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Identity> identity_;
  std::optional<identity::IdentityError> error_;
  bool throw_ = false;
  bool rejection_on_record_ = false;
  int snapshots_ = 0;
  std::int64_t last_now_ = 0;
  std::vector<Feedback> feedback_;
  std::set<std::thread::id> threads_;
};

// A device identity freshly issued by the test PKI, as the identity source hands it out.
inline FakeIdentitySource::Identity issued_identity(TestPki& pki, std::uint64_t generation) {
  identity::DeviceKey key = make_key();
  identity::IssuedCertificate cert = pki.issue(key);
  return {generation, cert.serial, cert.certificate_pem, cert.chain_pem,
          std::string(key.private_key_pem.view())};
}

// Runs one coroutine to completion on `io` and returns its value.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace quorlane::testing
