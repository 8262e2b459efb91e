#pragma once
// The router's identity source backed by the device identity store: each lookup is one
// snapshot transaction, each verdict one certificate feedback transaction. Both block.
//
// The store opens its lock and state files for every request. A call that finds no storage
// (the process's descriptor table full, say) is made again on a thread of the source's own whose
// table is its own (`descriptors::TableThread`), where those opens find room while the router's
// connections fill the process's. (Both calls can be made again: a snapshot only reads, and a
// verdict leaves the rejection mark as it should be however often it is given.)

#include <optional>
#include <type_traits>

#include "common/descriptors.h"
#include "identity/store.h"
#include "router/identity_source.h"

namespace quorlane::router {

class StoreIdentitySource final : public IdentitySource {
 public:
  explicit StoreIdentitySource(identity::IdentityStore store);

  std::expected<std::optional<IdentitySnapshot>, identity::IdentityError> snapshot(
      std::int64_t now) override;
  std::expected<void, identity::IdentityError> certificate_feedback(std::uint64_t generation,
                                                                    const std::string& serial,
                                                                    bool rejected) override;

 private:
  // `work` (a store call), made again on `files_` when it found no storage.
  template <class F>
  std::invoke_result_t<F&> with_room(F work);

  identity::IdentityStore store_;
  std::optional<descriptors::TableThread> files_;  // none when no thread could be started
};

}  // namespace quorlane::router
