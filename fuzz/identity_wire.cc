// The identity's records: every wire record and the stored state. A record that reads is
// written, the text reads back, and writing it again gives the same bytes. Device ids parse
// the same way in every accepted spelling.
#include <string>

#include "common/json_secret.h"
#include "fuzz.h"
#include "identity/state.h"
#include "identity/wire.h"

namespace quorlane::fuzz {

namespace {

constexpr std::string_view kName = "identity_wire";

// A value that does not fit R is skipped, since the same value is tried against one record type
// after another. The input's own bytes are not compared, because its spacing or member order may
// differ from what write_wire produces; the first written text is the reference for the second.
template <class R>
void round_trip(const json::Value& value, std::string_view input) {
  auto record = R::json_schema().read(value);
  if (!record) return;
  const std::string text = identity::write_wire(*record);
  auto again = identity::read_wire<R>(text);
  require(again.has_value(), kName, "a written record does not read back", input);
  require(identity::write_wire(*again) == text, kName, "writing a record again gives other bytes",
          input);
}

}  // namespace

void identity_wire(std::string_view input) {
  auto value = json::parse(input, identity::strict_read_options());
  if (value) {
    round_trip<identity::Identity>(*value, input);
    round_trip<identity::IssuedCertificate>(*value, input);
    round_trip<identity::NativeStart>(*value, input);
    round_trip<identity::NativeStarted>(*value, input);
    round_trip<identity::NativeProof>(*value, input);
    round_trip<identity::NativeResult>(*value, input);
    round_trip<identity::RenewalRequest>(*value, input);
    round_trip<identity::DeviceRevokeRequest>(*value, input);
    round_trip<identity::DeviceRevokeResult>(*value, input);
    round_trip<identity::ActiveIdentity>(*value, input);
    round_trip<identity::PendingIdentity>(*value, input);
    round_trip<identity::PendingRenewal>(*value, input);
    round_trip<identity::RevokeTodo>(*value, input);
    // Must stay after the last round trip, as they all read this one tree.
    secret::wipe(*value);
  }

  // Tried on the raw input whether or not it parsed above. Equality is checked on the states here,
  // not on their texts.
  if (auto state = identity::parse_state(input)) {
    const secret::SecretString text = identity::serialize(*state);
    auto again = identity::parse_state(text.view());
    require(again.has_value(), kName, "a serialized state does not read back", input);
    require(*again == *state, kName, "a serialized state reads back different", input);
  }

  // The check runs one way: what is_uuid_v4 accepts must parse, but parse_uuid may take more. A
  // UUID in its usual form has 36 characters, well inside the bound.
  if (input.size() <= 64) {
    if (identity::is_uuid_v4(input)) {
      require(identity::parse_uuid(input).has_value(), kName, "a v4 UUID does not parse", input);
    }
  }
}

}  // namespace quorlane::fuzz
