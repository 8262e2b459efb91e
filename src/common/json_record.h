#pragma once
// Records read from and written to JSON by declaration: one table of fields per record.
//
//   struct Limits { std::string name; std::optional<std::int64_t> limit; };
//   const json::Schema<Limits>& limits_schema() {
//     static const auto& s = never_destroyed(json::Schema<Limits>("Limits", {
//         json::required("name", &Limits::name),
//         json::optional("limit", &Limits::limit),
//     }));
//     return s;
//   }
//
// A schema is made with never_destroyed (common/never_destroyed.h): threads still finishing
// work while the process exits (a router start given up on, a detached session) may read or
// write records after the static destructors have run.
//
// A record is read from an object (members in any order) or, where the schema accepts it, from
// its positional form: an array of its values in declared order. Written records keep the
// declared order; a writer that sorts keys (json::WriteOptions) can reorder them.
//
// Field kinds:
//   required   must be present; null is read like any other value of the field's type
//   optional   a std::optional member: absent or null leave it empty; written only when set
//   defaulted  absent leaves the member's default; written always; may be left off at the end
//              of a positional form when it is the last field
//   omit_empty like defaulted, but written only when not empty (texts, lists, maps)
//
// A std::optional member declared `defaulted` reads absent and null alike as empty, is written
// as null when empty, and (as the last field) may be left off a positional form.
//
// Every read failure carries `Error::message`, one sentence naming what was found and what was
// expected ("invalid type: string \"x\", expected a sequence", "unknown field `Agents`,
// expected `agents`", "invalid length 0, expected struct AgentModelsRequest with 1 element").
// A record's description in these sentences is "struct " followed by the schema's name.
//
// `Form` says how the input was obtained. `Held` (the default) visits an object's members in the
// order the value holds them. `Sorted` treats the input as a JSON value whose members come in
// ascending byte order of their names. `Text` treats it as a JSON text read with
// `Duplicates::Keep`: members in document order, a record key given twice refused, and a
// surplus positional element reported as trailing characters. Maps read the later of two
// members of one name in every form.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace quorlane::json {

// Codec<T>: how one field type is read from and written to a JSON value. Read failures carry a
// path relative to the value read.
template <class T>
struct Codec;

// How the reader met its input (see the top of this file).
enum class Form : std::uint8_t { Held, Sorted, Text };

// A failure of a field's value: rule "type" unless the codec says otherwise. `expected` goes
// into the detail and, unless `said` is given, into the message ("invalid type: <found>,
// expected <said>").
Error type_error(std::string_view expected, const Value& got, std::string_view said = {});
Error value_error(std::string detail);
// Rule "value" with the message "invalid value: <found>, expected <expected>".
Error invalid_value(const Value& got, std::string_view expected);
// How a message names a value it found: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence" or "map".
std::string found(const Value& v);
// The same failure one level down: `key` (member) or `index` (element) goes in front of its path.
Error nest(Error e, std::string_view key);
Error nest(Error e, std::size_t index);

template <>
struct Codec<std::string> {
  static std::expected<std::string, Error> read(const Value& v);
  static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::expected<bool, Error> read(const Value& v);
  static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<double> {
  static std::expected<double, Error> read(const Value& v);
  static Value write(double d) { return Value(d); }
};

template <>
struct Codec<Value> {
  static std::expected<Value, Error> read(const Value& v) { return v; }
  static Value write(const Value& v) { return v; }
};

// Integers: a number written without fraction or exponent, in the range of the type.
std::expected<std::int64_t, Error> read_integer(const Value& v, std::int64_t min, std::int64_t max);
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static std::expected<I, Error> read(const Value& v) {
    if constexpr (std::is_signed_v<I>) {
      auto r = read_integer(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    } else {
      auto r = read_unsigned(v, std::numeric_limits<I>::max());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    }
  }
  static Value write(I n) { return Value(n); }
};

// Reads with the form where the codec takes one.
template <class T>
std::expected<T, Error> read_as(const Value& v, Form form) {
  if constexpr (requires { Codec<T>::read(v, form); }) {
    return Codec<T>::read(v, form);
  } else {
    return Codec<T>::read(v);
  }
}

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, Error> read(const Value& v, Form form = Form::Held) {
    if (!v.is_array()) return std::unexpected(type_error("an array", v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (std::size_t i = 0; i < v.as_array().size(); ++i) {
      auto r = read_as<T>(v.as_array()[i], form);
      if (!r) return std::unexpected(nest(std::move(r.error()), i));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Value write(const std::vector<T>& list) {
    Array arr;
    arr.reserve(list.size());
    for (const T& item : list) arr.push_back(Codec<T>::write(item));
    return Value(std::move(arr));
  }
};

// Null is the empty optional, both ways.
template <class T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, Error> read(const Value& v, Form form = Form::Held) {
    if (v.is_null()) return std::optional<T>();
    auto r = read_as<T>(v, form);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static Value write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Value(); }
};

// The members of an object in the order a form visits them.
std::vector<const Member*> members_in_order(const Object& object, Form form);

// Maps: keyed by member name; of two members of one name the later one stays.
template <class M>
std::expected<M, Error> read_map(const Value& v, Form form) {
  using T = typename M::mapped_type;
  if (!v.is_object()) return std::unexpected(type_error("an object", v, "a map"));
  M out;
  for (const Member* m : members_in_order(v.as_object(), form)) {
    auto r = read_as<T>(m->value, form);
    if (!r) return std::unexpected(nest(std::move(r.error()), m->key));
    out.insert_or_assign(m->key, std::move(*r));
  }
  return out;
}

// Entries in the map's own order.
template <class M>
Value write_map(const M& map) {
  Object obj;
  obj.reserve(map.size());
  for (const auto& [k, item] : map) obj.push_back(Member{k, Codec<typename M::mapped_type>::write(item)});
  return Value(std::move(obj));
}

template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  static std::expected<std::unordered_map<std::string, T>, Error> read(const Value& v,
                                                                       Form form = Form::Held) {
    return read_map<std::unordered_map<std::string, T>>(v, form);
  }
  static Value write(const std::unordered_map<std::string, T>& map) { return write_map(map); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, Error> read(const Value& v, Form form = Form::Held) {
    return read_map<std::map<std::string, T>>(v, form);
  }
  static Value write(const std::map<std::string, T>& map) { return write_map(map); }
};

// An enumeration with one value `name`, read from the string `name` or from an object whose one
// member is `name` holding null; any other name fails with "unknown variant".
std::expected<void, Error> read_unit_variant(const Value& v, std::string_view name);

enum class Unknown : std::uint8_t {
  Refuse,  // a member with a key the record does not declare fails with "unknown"
  Skip,    // such members are ignored
  Keep,    // such members go to the schema's `extra` map (last value wins) and are written
           // back after the declared members, in ascending byte order of the key
};

// Where a schema that keeps unknown members holds them: sorted by key, each once.
using Extra = std::map<std::string, Value>;

enum class Positional : std::uint8_t {
  Refuse,  // only the object form is read
  Accept,  // an array of the values in declared order is read too
  Short,   // like Accept, and the array may stop before any run of trailing fields that have
           // defaults (defaulted, omit_empty); an optional field still needs its element
};

enum class Presence : std::uint8_t { Required, Optional, Defaulted, OmitEmpty };

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  // Reads a present value into the record (for optional fields, only a value that is not null).
  std::function<std::expected<void, Error>(R&, const Value&)> read;
  // The value to write, or nothing when the member is left out.
  std::function<std::optional<Value>(const R&)> write;
  // Reads with the reader's form; when empty, `read` is used.
  std::function<std::expected<void, Error>(R&, const Value&, Form)> read_in = {};
};

template <class R>
class Schema {
 public:
  struct Options {
    Unknown unknown = Unknown::Refuse;
    Positional positional = Positional::Refuse;
    // The record's member that receives unknown members under Unknown::Keep.
    Extra R::*extra = nullptr;
  };

  Schema(std::string_view name, std::vector<Field<R>> fields, Options options = {})
      : name_(name), fields_(std::move(fields)), options_(options) {}

  std::string_view name() const { return name_; }

  std::expected<R, Error> read(const Value& v, Form form = Form::Held) const {
    R record{};
    if (v.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (const Member* m : members_in_order(v.as_object(), form)) {
        std::size_t i = index_of(m->key);
        if (i == fields_.size()) {
          if (options_.unknown == Unknown::Skip) continue;
          if (options_.unknown == Unknown::Keep && options_.extra != nullptr) {
            // g++ 12 at -O2 takes the map behind the member pointer for one lying outside
            // `record` when R has no map at all (this branch never runs then) and warns through
            // std::map's inlined insertion.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
            (record.*options_.extra).insert_or_assign(m->key, m->value);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
            continue;
          }
          return fail(m->key, "unknown", "unknown member", unknown_message(m->key));
        }
        if (seen[i]) {
          return fail(m->key, "duplicate_key", "member given twice",
                      "duplicate field `" + m->key + "`");
        }
        seen[i] = true;
        if (auto r = read_field(record, fields_[i], m->value, form); !r) {
          return std::unexpected(r.error());
        }
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) {
          return fail(fields_[i].key, "missing", "required member is missing",
                      "missing field `" + std::string(fields_[i].key) + "`");
        }
      }
      return record;
    }
    if (v.is_array() && options_.positional != Positional::Refuse) {
      const Array& values = v.as_array();
      const std::size_t n = fields_.size();
      const std::size_t least = shortest_positional();
      if (values.size() > n || values.size() < least) {
        Error e{"", "length", 0, fmt_detail(fmt_count(values.size(), n, least))};
        if (values.size() < least) {
          e.message = "invalid length " + std::to_string(values.size()) + ", expected struct " +
                      std::string(name_) + " with " + std::to_string(n) +
                      (n == 1 ? " element" : " elements");
        } else if (form == Form::Text) {
          e.message = "trailing characters";
        } else {
          e.message = "invalid length " + std::to_string(values.size()) +
                      ", expected fewer elements in array";
        }
        return std::unexpected(std::move(e));
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto r = read_field(record, fields_[i], values[i], form); !r) {
          return std::unexpected(r.error());
        }
      }
      return record;
    }
    Error e = type_error(
        options_.positional != Positional::Refuse ? "an object or an array" : "an object", v,
        "struct " + std::string(name_));
    e.detail = fmt_detail(e.detail);
    return std::unexpected(std::move(e));
  }

  // The record as an object, members in declared order, then any kept unknown members (a kept
  // key that a field declares is not written twice).
  Value write(const R& record) const {
    Object obj;
    obj.reserve(fields_.size());
    for (const Field<R>& f : fields_) {
      if (auto v = f.write(record)) obj.push_back(Member{std::string(f.key), std::move(*v)});
    }
    if (options_.unknown == Unknown::Keep && options_.extra != nullptr) {
      for (const auto& [key, value] : record.*options_.extra) {
        if (index_of(key) == fields_.size()) obj.push_back(Member{key, value});
      }
    }
    return Value(std::move(obj));
  }

 private:
  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return fields_.size();
  }

  // The fewest elements a positional form may hold.
  std::size_t shortest_positional() const {
    std::size_t n = fields_.size();
    const auto has_default = [&](std::size_t i) {
      return fields_[i].presence == Presence::Defaulted || fields_[i].presence == Presence::OmitEmpty;
    };
    if (options_.positional == Positional::Short) {
      while (n > 0 && has_default(n - 1)) --n;
      return n;
    }
    return n > 0 && has_default(n - 1) ? n - 1 : n;
  }

  std::string unknown_message(std::string_view key) const {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    if (fields_.empty()) return out + "there are no fields";
    out += fields_.size() == 1 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(fields_[i].key) + "`";
    }
    return out;
  }

  std::expected<void, Error> read_field(R& record, const Field<R>& f, const Value& v,
                                        Form form) const {
    if (f.presence == Presence::Optional && v.is_null()) return {};
    auto r = f.read_in ? f.read_in(record, v, form) : f.read(record, v);
    if (!r) {
      Error e = nest(std::move(r.error()), f.key);
      e.detail = fmt_detail(std::string("member \"") + std::string(f.key) + "\": " + e.detail);
      return std::unexpected(std::move(e));
    }
    return {};
  }

  std::unexpected<Error> fail(std::string_view key, std::string_view rule, std::string_view what,
                              std::string message) const {
    return std::unexpected(
        Error{pointer("", key), std::string(rule), 0,
              fmt_detail(std::string(what) + " \"" + std::string(key) + "\""), std::move(message)});
  }

  std::string fmt_detail(std::string_view what) const {
    return std::string(name_) + ": " + std::string(what);
  }

  static std::string fmt_count(std::size_t got, std::size_t n, std::size_t least) {
    std::string range = least == n       ? std::to_string(n)
                        : least + 1 == n ? std::to_string(least) + " or " + std::to_string(n)
                                         : std::to_string(least) + " to " + std::to_string(n);
    return "positional form has " + std::to_string(got) + " values, expected " + range;
  }

  std::string_view name_;
  std::vector<Field<R>> fields_;
  Options options_;
};

// Records that declare `static const json::Schema<R>& json_schema()` nest inside other records.
template <class R>
  requires requires { { R::json_schema() } -> std::same_as<const Schema<R>&>; }
struct Codec<R> {
  static std::expected<R, Error> read(const Value& v, Form form = Form::Held) {
    return R::json_schema().read(v, form);
  }
  static Value write(const R& r) { return R::json_schema().write(r); }
};

namespace detail {
template <class R, class T>
std::function<std::expected<void, Error>(R&, const Value&, Form)> form_reader(T R::*member) {
  return [member](R& record, const Value& v, Form form) -> std::expected<void, Error> {
    auto r = read_as<T>(v, form);
    if (!r) return std::unexpected(std::move(r.error()));
    record.*member = std::move(*r);
    return {};
  };
}
template <class R, class T>
std::function<std::expected<void, Error>(R&, const Value&)> reader(T R::*member) {
  return [member](R& record, const Value& v) -> std::expected<void, Error> {
    return form_reader(member)(record, v, Form::Held);
  };
}
}  // namespace detail

template <class R, class T>
Field<R> required(std::string_view key, T R::*member) {
  return Field<R>{key, Presence::Required, detail::reader(member),
                  [member](const R& r) -> std::optional<Value> { return Codec<T>::write(r.*member); },
                  detail::form_reader(member)};
}

template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member) {
  return Field<R>{key, Presence::Defaulted, detail::reader(member),
                  [member](const R& r) -> std::optional<Value> { return Codec<T>::write(r.*member); },
                  detail::form_reader(member)};
}

template <class R, class T>
Field<R> omit_empty(std::string_view key, T R::*member) {
  return Field<R>{key, Presence::OmitEmpty, detail::reader(member),
                  [member](const R& r) -> std::optional<Value> {
                    if ((r.*member).empty()) return std::nullopt;
                    return Codec<T>::write(r.*member);
                  },
                  detail::form_reader(member)};
}

template <class R, class T>
Field<R> optional(std::string_view key, std::optional<T> R::*member) {
  auto read_in = [member](R& record, const Value& v, Form form) -> std::expected<void, Error> {
    auto r = read_as<T>(v, form);
    if (!r) return std::unexpected(std::move(r.error()));
    record.*member = std::move(*r);
    return {};
  };
  return Field<R>{key, Presence::Optional,
                  [read_in](R& record, const Value& v) { return read_in(record, v, Form::Held); },
                  [member](const R& r) -> std::optional<Value> {
                    if (!(r.*member)) return std::nullopt;
                    return Codec<T>::write(*(r.*member));
                  },
                  read_in};
}

// Parses a text and reads one record from it.
template <class R>
std::expected<R, Error> read(std::string_view text, const Schema<R>& schema,
                             const ReadOptions& options = {}) {
  auto v = parse(text, options);
  if (!v) return std::unexpected(std::move(v.error()));
  return schema.read(*v);
}

}  // namespace quorlane::json
