/*
 * Merges two JSON objects into a new one, working on a copy so that neither input changes.
 */
#include "manager/agent/modelconfig/merge.h"

namespace quorlane::agent::modelconfig {

json::Object deep_merge(const json::Object& base, const json::Object& overlay) {
  JsonValue result = base;
  for (const json::Member& m : overlay) {
    JsonValue* existing = result.find(m.key);
    // {"a":{"x":1,"y":2}} with the overlay {"a":{"y":3}} gives {"a":{"x":1,"y":3}}.
    if (existing != nullptr && existing->is_object() && m.value.is_object()) {
      *existing = deep_merge(existing->as_object(), m.value.as_object());
    } else {
      result.set(m.key, m.value);
    }
  }
  return std::move(result.as_object());
}

}  // namespace quorlane::agent::modelconfig
