/*
 * Builds one table for each record, tying every JSON key to the struct member that holds its
 * value, so that reading and writing work from the same list. Each `json_schema()` creates its
 * table on the first call and returns the same object from then on, and the functions need no
 * set-up or order of calls. The position of an entry matters as well as its key, because records
 * may also arrive as plain arrays.
 */
#include "desktop/client/records.h"

#include "common/never_destroyed.h"

namespace quorlane::desktop {

namespace {
// Manager answers may grow new keys; the desktop skips them.
constexpr json::Schema<RouterStatus>::Options kManagerRecord{json::Unknown::Skip,
                                                              json::Positional::Accept};
}  // namespace

// All four keys are required, so the member default `can_prepare_for_uninstall = true` never
// stands in for a missing key: such an answer is refused whole.
const json::Schema<DesktopPaths>& DesktopPaths::json_schema() {
  // Initialising a function-local static is thread-safe: concurrent first callers wait for one
  // construction and then share the table.
  static const auto& s = never_destroyed(json::Schema<DesktopPaths>("DesktopPaths", {
      json::required("data_dir", &DesktopPaths::data_dir),
      json::required("log_directory", &DesktopPaths::log_directory),
      json::required("credentials_path", &DesktopPaths::credentials_path),
      json::required("can_prepare_for_uninstall", &DesktopPaths::can_prepare_for_uninstall),
  }));
  return s;
}

// Only `state` must be present. In the array form values are matched by position, so the fourth is
// read as `pid`; a key inserted before it would shift every later value into the wrong member.
const json::Schema<RouterStatus>& RouterStatus::json_schema() {
  static const auto& s = never_destroyed(json::Schema<RouterStatus>("RouterStatus",
                                            {
                                                json::required("state", &RouterStatus::state),
                                                json::optional("owner", &RouterStatus::owner),
                                                json::optional("listen_addr", &RouterStatus::listen_addr),
                                                json::optional("pid", &RouterStatus::pid),
                                                json::optional("last_error", &RouterStatus::last_error),
                                                json::optional("recent_logs", &RouterStatus::recent_logs),
                                                json::optional("manager_stage", &RouterStatus::manager_stage),
                                                json::optional("manager_code", &RouterStatus::manager_code),
                                            },
                                            kManagerRecord));
  return s;
}

const json::Schema<RouterHealth>& RouterHealth::json_schema() {
  // The two options are repeated because `kManagerRecord` has the options type of `RouterStatus`'s
  // schema, not of this one.
  static const auto& s = never_destroyed(json::Schema<RouterHealth>("RouterHealth",
                                            {
                                                json::required("status", &RouterHealth::status),
                                                json::required("checked_at", &RouterHealth::checked_at),
                                            },
                                            {json::Unknown::Skip, json::Positional::Accept}));
  return s;
}

// An error without a stage is written with `code` alone, not with a null `stage`.
const json::Schema<PollError>& PollError::json_schema() {
  static const auto& s = never_destroyed(json::Schema<PollError>("PollError", {
      json::required("code", &PollError::code),
      json::optional("stage", &PollError::stage),
  }));
  return s;
}

// The schema checks only that `state` is a string, not which word it holds.
const json::Schema<ReleaseObservation>& ReleaseObservation::json_schema() {
  static const auto& s = never_destroyed(json::Schema<ReleaseObservation>("ReleaseObservation", {
      json::required("state", &ReleaseObservation::state),
  }));
  return s;
}

// The two plain members are required and the five optionals defaulted. A fresh snapshot is
// therefore written with `revision` 0, `health_stale` false and five nulls.
const json::Schema<PollSnapshot>& PollSnapshot::json_schema() {
  // `defaulted` optionals are written as null: the snapshot always carries all seven keys.
  static const auto& s = never_destroyed(json::Schema<PollSnapshot>("PollSnapshot", {
      json::required("revision", &PollSnapshot::revision),
      json::defaulted("status", &PollSnapshot::status),
      json::defaulted("health", &PollSnapshot::health),
      json::required("health_stale", &PollSnapshot::health_stale),
      json::defaulted("status_error", &PollSnapshot::status_error),
      json::defaulted("health_error", &PollSnapshot::health_error),
      json::defaulted("release_observation", &PollSnapshot::release_observation),
  }));
  return s;
}

}  // namespace quorlane::desktop
