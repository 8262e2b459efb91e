#pragma once
// The router's identity source backed by the device identity store: each lookup is one
// snapshot transaction, each verdict one certificate feedback transaction. Both block.

#include "identity/store.h"
#include "router/identity_source.h"

namespace quorlane::router {

class StoreIdentitySource final : public IdentitySource {
 public:
  explicit StoreIdentitySource(identity::IdentityStore store) : store_(std::move(store)) {}

  std::expected<std::optional<IdentitySnapshot>, identity::IdentityError> snapshot(
      std::int64_t now) override;
  std::expected<void, identity::IdentityError> certificate_feedback(std::uint64_t generation,
                                                                    const std::string& serial,
                                                                    bool rejected) override;

 private:
  identity::IdentityStore store_;
};

}  // namespace quorlane::router
