#include "router/store_identity_source.h"

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace quorlane::router {

namespace {

// Runs `work` on `thread` and hands back its result, or rethrows what it threw.
template <class F>
std::invoke_result_t<F&> on(descriptors::TableThread& thread, F work) {
  std::optional<std::invoke_result_t<F&>> result;
  std::exception_ptr failure;
  thread.call([&] {
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace

StoreIdentitySource::StoreIdentitySource(identity::IdentityStore store) : store_(std::move(store)) {
  try {
    files_.emplace("quorlane-store");
  } catch (const std::system_error&) {
    // Without the thread no call is made again: one that finds no descriptor fails as it is.
  }
}

template <class F>
std::invoke_result_t<F&> StoreIdentitySource::with_room(F work) {
  auto result = work();
  // Whether a descriptor was wanting cannot be told afterwards (the call has let go of those it
  // had); any storage failure is rare enough to be tried once more.
  if (result || result.error() != identity::IdentityError::IdentityStorageUnavailable || !files_) {
    return result;
  }
  return on(*files_, work);
}

std::expected<std::optional<IdentitySnapshot>, identity::IdentityError>
StoreIdentitySource::snapshot(std::int64_t now) {
  auto found = with_room([&] { return store_.snapshot(now); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<IdentitySnapshot>{};
  identity::Snapshot& current = **found;
  IdentitySnapshot out;
  out.generation = current.generation;
  out.serial = std::move(current.active.certificate.serial);
  out.certificate_pem = std::move(current.active.certificate.certificate_pem);
  out.chain_pem = std::move(current.active.certificate.chain_pem);
  out.private_key_pem = secret::Bytes(current.active.key.private_key_pem.view());
  out.rejection_on_record = current.rejection_on_record;
  return std::optional<IdentitySnapshot>(std::move(out));
}

std::expected<void, identity::IdentityError> StoreIdentitySource::certificate_feedback(
    std::uint64_t generation, const std::string& serial, bool rejected) {
  return with_room([&] { return store_.certificate_feedback(generation, serial, rejected); });
}

}  // namespace quorlane::router
