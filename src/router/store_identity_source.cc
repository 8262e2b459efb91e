#include "router/store_identity_source.h"

#include <utility>

namespace quorlane::router {

std::expected<std::optional<IdentitySnapshot>, identity::IdentityError>
StoreIdentitySource::snapshot(std::int64_t now) {
  auto found = store_.snapshot(now);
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
  return store_.certificate_feedback(generation, serial, rejected);
}

}  // namespace quorlane::router
