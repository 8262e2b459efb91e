/*
 * Turns the stored model state of the agents from text into a LastAppliedState and back, and makes
 * the MACs and digests by which keys, values and file contents are recognised. On reading, the
 * file's bytes go through decoding, the parse functions, the validate functions and then
 * sidecar_to_canonical, whose output must equal the bytes read. The parse functions judge shape,
 * while the validate functions judge values and how members relate, so the order matters. A member
 * added to the state has to be known to both the parser and the writer, or reading fails. Trees
 * that may hold a user's replaced values are kept in types that wipe them on release.
 */
#include "manager/agent/sidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>

#include "common/json_secret.h"
#include "common/utf8.h"
#include "contract/withheld.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/paths.h"
#include "manager/agent/taken.h"

namespace quorlane::agent {

namespace {

// The upper bound in valid_mac, which the MACs of files, values, keys and addresses go through
// alike: 128 bytes pass, 129 are refused.
constexpr std::size_t kMaxRevisionMacBytes = 128;
constexpr std::size_t kMaxOwnedPathBytes = 4096;

// One message serves the parse and validate steps alike, so the caller can't tell from it which
// member was wrong. read_sidecar adds the file's path and the rule afterwards.
OperationError sidecar_invalid() {
  return OperationError(ErrorCode::ModelStateInvalid, "Agent model state is invalid");
}

std::unexpected<OperationError> invalid() { return std::unexpected(sidecar_invalid()); }

// True when `object` is an object with exactly these member names, and perhaps the optional
// members `optional`.
template <std::size_t N>
bool require_keys(const JsonValue& object, const std::array<std::string_view, N>& keys,
                  std::initializer_list<std::string_view> optional = {}) {
  // This has to come first: the member lookups below are meant for an object, and callers rely on
  // a true result to use as_object() and to dereference find() for the required names.
  if (!object.is_object()) return false;
  // Counting the optional names that are present lets the size test below catch unknown members
  // without looking for them. With three required names and two of the optional ones present, the
  // object must have five members; a sixth is a name neither list knows. A name must not stand in
  // both lists, or it would be counted twice.
  const std::size_t extra = static_cast<std::size_t>(std::ranges::count_if(
      optional, [&](std::string_view key) { return object.find(key) != nullptr; }));
  if (object.as_object().size() != N + extra) return false;
  // The size alone would let an unknown member stand in for a missing required one, so each
  // required name is looked up as well.
  for (std::string_view key : keys) {
    if (object.find(key) == nullptr) return false;
  }
  return true;
}

// These names are shared by the parser and the writer. Changing one makes states already on disk
// unreadable, since require_keys refuses a member it doesn't know.
constexpr std::string_view kPriorMode = "prior_mode";
constexpr std::string_view kWrittenAt = "written_at";
constexpr std::string_view kReplaced = "replaced";
constexpr std::string_view kWritten = "written";
// The kind texts are handed to the signer with what is signed, to keep the sorts of MAC apart.
// They are not members of the state, but stored MACs were made with them, so they must stay as
// they are.
constexpr std::string_view kReplacedValueKind = "replaced-value";
constexpr std::string_view kDevice = "device";
constexpr std::string_view kDeviceRoot = "device_root";
constexpr std::string_view kVolume = "volume";
// The members of "volume", each a non-empty string; none where the system reported nothing.
constexpr std::string_view kFsid = "fsid";
constexpr std::string_view kBorn = "born";
constexpr std::string_view kSource = "source";
constexpr std::string_view kMount = "mount";
constexpr std::string_view kKeys = "keys";
constexpr std::string_view kKeyKind = "agent-key";
constexpr std::string_view kRouters = "routers";
constexpr std::string_view kLeft = "left";
constexpr std::string_view kRouterKind = "agent-router";
constexpr std::string_view kContents = "contents";
constexpr std::string_view kContentKind = "agent-content";
constexpr std::string_view kValues = "values";
constexpr std::string_view kValueKind = "agent-value";
constexpr std::string_view kSignIn = "sign_in";
constexpr std::string_view kSignInKind = "agent-sign-in";
constexpr std::string_view kSignInBackup = "sign_in_backup";
constexpr std::string_view kImportBefore = "import_before";
constexpr std::string_view kSince = "since";
constexpr std::string_view kEarlier = "earlier";
constexpr std::string_view kFolder = "folder";
constexpr std::string_view kInode = "inode";
constexpr std::string_view kBoot = "boot";
constexpr std::string_view kTicks = "ticks";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kWithheld = "withheld";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kWithheldPurpose = "withheld-key-v1";
// The members of a process of "running".
constexpr std::array<std::string_view, 9> kProcessMembers = {
    "agent", "pid", "ticks", "boot", "started", "command", "reads", "holds", "sends_to"};
constexpr std::string_view kEnd = "end";
constexpr std::string_view kEndCommand = "end_command";
// The largest device number the state keeps: an integer every JSON reader reads exactly.
constexpr std::int64_t kMaxDevice = (std::int64_t{1} << 53) - 1;

// Null means either absent or not a text. Callers with an optional member therefore test find()
// first, so that a member of the wrong type is an error and not taken as absent. The pointer
// points into `object` and lives no longer than it does.
const std::string* required_string(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// A member's whole number from 0 to `max`, or -1 for anything else.
std::int64_t whole_within(const JsonValue& value, std::int64_t max) {
  // A negative number passes the test below as it is: -5 comes back as -5. Callers must therefore
  // test for less than zero and not for -1 alone.
  const std::int64_t number = value.is_number() ? value.to_i64().value_or(-1) : -1;
  return number <= max ? number : -1;
}

std::expected<LastAppliedFile, OperationError> parse_file(const JsonValue& value) {
  // Shape is settled here, before the members are read. Whether the role is known and the paths
  // are absolute is left to validate_entry.
  if (!require_keys(value, std::array<std::string_view, 3>{"role", "path", "revision_mac"},
                    {kPriorMode, kWrittenAt, kDevice, kDeviceRoot, kVolume, kFolder})) {
    return invalid();
  }
  const std::string* role = required_string(value, "role");
  const std::string* path = required_string(value, "path");
  const std::string* mac = required_string(value, "revision_mac");
  if (role == nullptr || path == nullptr || mac == nullptr) return invalid();
  LastAppliedFile file{*role, *path, *mac};
  if (const JsonValue* mode = value.find(kPriorMode)) {
    // The mode is a plain number in the state: 0600 is kept as 384, and the largest accepted is
    // 511, which is 0777. Bits above the permission bits, such as set-user-ID, make the number
    // larger and are refused.
    const std::int64_t bits = whole_within(*mode, 0777);
    if (bits < 0) return invalid();
    file.prior_mode = static_cast<std::uint32_t>(bits);
  }
  if (value.find(kWrittenAt) != nullptr) {
    const std::string* at = required_string(value, kWrittenAt);
    if (at == nullptr) return invalid();
    file.written_at = *at;
  }
  // The device and the folder it was mounted at come together.
  const JsonValue* device = value.find(kDevice);
  // Comparing the two presence tests refuses a device without its root and a root without its
  // device, and lets both or neither through.
  if ((device != nullptr) != (value.find(kDeviceRoot) != nullptr)) return invalid();
  if (device != nullptr) {
    const std::int64_t number = whole_within(*device, kMaxDevice);
    const std::string* root = required_string(value, kDeviceRoot);
    if (number < 0 || root == nullptr) return invalid();
    // Storage has to be filled before "volume" is read further down, because the volume's identity
    // is placed inside it.
    file.storage = Storage{static_cast<std::uint64_t>(number), *root};
  }
  if (const JsonValue* folder = value.find(kFolder)) {
    // The folder has a device number of its own beside the inode, since an inode number is unique
    // only within one file system. The inner `device` hides the outer pointer of that name, and
    // the two numbers are not compared.
    if (!require_keys(*folder, std::array<std::string_view, 2>{kDevice, kInode})) return invalid();
    const std::int64_t device = whole_within(*folder->find(kDevice), kMaxDevice);
    const std::int64_t inode = whole_within(*folder->find(kInode), kMaxDevice);
    if (device < 0 || inode < 0) return invalid();
    file.folder = FolderIdentity{static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode)};
  }
  // The file system's identity comes with its device.
  if (const JsonValue* volume = value.find(kVolume)) {
    // The storage test also guards the next line, which reaches into the optional. The identity is
    // set even for an empty object, so that a "volume" of {} is written back as {} and not
    // dropped.
    if (!file.storage || !volume->is_object()) return invalid();
    VolumeIdentity& identity = file.storage->identity.emplace();
    for (const json::Member& member : volume->as_object()) {
      // The member's name picks the field to fill, and null stands for an unknown name.
      std::string* part = member.key == kFsid     ? &identity.fsid
                          : member.key == kBorn   ? &identity.born
                          : member.key == kSource ? &identity.source
                          : member.key == kMount  ? &identity.mount
                                                  : nullptr;
      // An empty text is refused since the writer leaves empty parts out: absence is the one way
      // to say that a part was not reported.
      if (part == nullptr || !member.value.is_string() || member.value.as_string().empty()) {
        return invalid();
      }
      *part = member.value.as_string();
    }
  }
  return file;
}

// {"<owned path>": {"value": any JSON value, "written": MAC}, ...}, or "text": the value's own
// text in place of "value" (`kept_form`).
std::expected<std::map<std::string, ReplacedValue>, OperationError> parse_replaced(
    Agent agent, const JsonValue& value) {
  if (!value.is_object()) return invalid();
  std::map<std::string, ReplacedValue> out;
  for (const json::Member& member : value.as_object()) {
    const std::string* written = required_string(member.value, "written");
    // With "written" found and exactly two members, one other member must remain, so the search
    // below finds it and `kept` can be dereferenced without a test for the end.
    if (written == nullptr || member.value.as_object().size() != 2) return invalid();
    const auto kept = std::ranges::find_if(member.value.as_object(), [](const json::Member& m) {
      return m.key != "written";
    });
    // The format follows from the agent and the owned path, the same two that entry_record passes
    // when writing. It decides how the kept member is read back, so both sides must go on asking
    // taken_format in the same way.
    auto text = from_kept_form(taken_format(agent, member.key), *kept);
    if (!text) return invalid();
    out.emplace(member.key, ReplacedValue{std::move(*text), *written});
  }
  return out;
}

// The lists of checks `record` holds, each read into its vector; false where one is no list of
// texts.
bool read_checks(const JsonValue& record,
                 std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>> lists) {
  // Texts are appended, so the vectors are expected to start empty. On a false result some may
  // already be partly filled, and the callers then drop the whole record.
  for (const auto& [name, macs] : lists) {
    const JsonValue* list = record.find(name);
    // An absent list leaves its vector empty, which the state treats as no checks. Where a list is
    // required, the caller asks for it through require_keys.
    if (list == nullptr) continue;
    if (!list->is_array()) return false;
    for (const JsonValue& mac : list->as_array()) {
      if (!mac.is_string()) return false;
      macs->push_back(mac.as_string());
    }
  }
  return true;
}

// {"boot": text, "ticks": whole number}.
std::optional<Moment> parse_moment(const JsonValue& value) {
  // Once this passes, both names are known to be there, which is why "ticks" can be dereferenced
  // below without a null test.
  if (!require_keys(value, std::array<std::string_view, 2>{kBoot, kTicks})) return std::nullopt;
  const std::string* boot = required_string(value, kBoot);
  const std::int64_t ticks = whole_within(*value.find(kTicks), kMaxDevice);
  if (boot == nullptr || ticks < 0) return std::nullopt;
  return Moment{*boot, static_cast<std::uint64_t>(ticks)};
}

// The cast to a signed number keeps its value for ticks read by parse_moment, since those are
// bounded by kMaxDevice.
JsonValue moment_value(const Moment& moment) {
  return JsonValue(json::Object{{std::string(kBoot), JsonValue(moment.boot)},
                                {std::string(kTicks), JsonValue(static_cast<std::int64_t>(moment.ticks))}});
}

// One process of "running": its members as `process_value` writes them.
std::optional<AgentProcess> parse_process(const JsonValue& value) {
  // The nine members are required; the two about the process's end are optional, since
  // process_value leaves them out when they are unset.
  if (!require_keys(value, kProcessMembers, {kEnd, kEndCommand})) return std::nullopt;
  AgentProcess process;
  const std::string* agent = required_string(value, "agent");
  const std::string* holds = required_string(value, "holds");
  // The bound is the largest pid_t, so the number can later be passed as a pid without being cut
  // short.
  const std::int64_t pid = whole_within(*value.find("pid"), std::numeric_limits<pid_t>::max());
  const std::int64_t ticks = whole_within(*value.find(kTicks), kMaxDevice);
  const auto parsed_agent = agent != nullptr ? parse_agent(*agent) : std::nullopt;
  // A pid of 0 or below is refused: system calls such as kill take those numbers for groups of
  // processes and not for a single one.
  if (!parsed_agent || holds == nullptr || pid < 1 || ticks < 0) return std::nullopt;
  process.agent = *parsed_agent;
  process.pid = pid;
  process.start_ticks = static_cast<std::uint64_t>(ticks);
  // The names are wrapped in string_view so that the pairs have one type; the braced list couldn't
  // be deduced from a mix of string_view and literals.
  for (const auto& [name, text] : {std::pair{kBoot, &process.boot}, std::pair{std::string_view("started"), &process.started},
                                   std::pair{std::string_view("command"), &process.command},
                                   std::pair{std::string_view("reads"), &process.reads},
                                   std::pair{std::string_view("sends_to"), &process.sends_to}}) {
    const std::string* found = required_string(value, name);
    if (found == nullptr) return std::nullopt;
    *text = *found;
  }
  // The text is matched against the name of each value, so reading and writing share holds_name. A
  // value added to Holds must be added to this list too, or a state that holds it is refused on
  // reading.
  const auto holds_of = [&]() -> std::optional<Holds> {
    for (Holds h : {Holds::ours, Holds::users, Holds::untold}) {
      if (holds_name(h) == *holds) return h;
    }
    return std::nullopt;
  }();
  if (!holds_of) return std::nullopt;
  process.holds = *holds_of;
  if (value.find(kEnd) != nullptr) {
    const std::string* end = required_string(value, kEnd);
    if (end == nullptr) return std::nullopt;
    // An unknown name matches nothing and leaves `end` at none, which is refused below. None
    // itself is not in the list because the writer expresses it by leaving the member out.
    for (ProcessEnd e : {ProcessEnd::ended, ProcessEnd::ending, ProcessEnd::running}) {
      if (process_end_name(e) == *end) process.end = e;
    }
    if (process.end == ProcessEnd::none) return std::nullopt;
  }
  // An empty text passes here, but process_value leaves an empty command out. The comparison of
  // bytes in read_state_file then refuses such a state.
  if (value.find(kEndCommand) != nullptr) {
    const std::string* command = required_string(value, kEndCommand);
    if (command == nullptr) return std::nullopt;
    process.end_command = *command;
  }
  return process;
}

// The counterpart of parse_process. The two optional members are added only when set, so that an
// unset one has a single form in the state.
JsonValue process_value(const AgentProcess& process) {
  JsonValue record(json::Object{{"agent", JsonValue(agent_id(process.agent))},
                                {"pid", JsonValue(process.pid)},
                                {std::string(kTicks), JsonValue(static_cast<std::int64_t>(process.start_ticks))},
                                {std::string(kBoot), JsonValue(process.boot)},
                                {"started", JsonValue(process.started)},
                                {"command", JsonValue(process.command)},
                                {"reads", JsonValue(process.reads)},
                                {"holds", JsonValue(holds_name(process.holds))},
                                {"sends_to", JsonValue(process.sends_to)}});
  if (process.end != ProcessEnd::none) record.set(std::string(kEnd), JsonValue(process_end_name(process.end)));
  if (!process.end_command.empty()) record.set(std::string(kEndCommand), JsonValue(process.end_command));
  return record;
}

// One agent's entry; `nested` for one of an entry's "earlier", which holds none of its own.
std::expected<LastAppliedAgent, OperationError> parse_entry(Agent agent, const JsonValue& value,
                                                            bool nested) {
  // Eleven members are optional, so an entry without them still reads. Their absence leaves the
  // matching fields empty or unset, and entry_record leaves the same ones out again.
  if (!require_keys(value,
                    std::array<std::string_view, 3>{"model_config", "files", "owned_paths"},
                    {kReplaced, kWritten, kKeys, kRouters, kContents, kValues, kSignIn,
                     kSignInBackup, kImportBefore, kSince, kEarlier})) {
    return invalid();
  }
  const JsonValue& files = *value.find("files");
  const JsonValue& owned = *value.find("owned_paths");
  if (!files.is_array() || !owned.is_array()) return invalid();
  LastAppliedAgent entry;
  // The section is copied as plain JSON and not decoded as a configuration here. A null passes at
  // this point and is refused by validate_entry.
  entry.model_config = *value.find("model_config");
  for (const JsonValue& file : files.as_array()) {
    auto parsed = parse_file(file);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    entry.files.push_back(std::move(*parsed));
  }
  for (const JsonValue& path : owned.as_array()) {
    if (!path.is_string()) return invalid();
    entry.owned_paths.push_back(path.as_string());
  }
  if (const JsonValue* replaced = value.find(kReplaced)) {
    auto values = parse_replaced(agent, *replaced);
    if (!values) return std::unexpected(std::move(values.error()));
    entry.replaced = std::move(*values);
  }
  // An empty object reads as an empty map, which entry_record writes as no member at all, so a
  // state with "written" as {} fails the later comparison of bytes.
  if (const JsonValue* written = value.find(kWritten)) {
    if (!written->is_object()) return invalid();
    for (const json::Member& mac : written->as_object()) {
      if (!mac.value.is_string()) return invalid();
      entry.written.emplace(mac.key, mac.value.as_string());
    }
  }
  if (!read_checks(value, {std::pair{kKeys, &entry.keys}, std::pair{kRouters, &entry.routers},
                                  std::pair{kContents, &entry.contents},
                                  std::pair{kValues, &entry.values}})) {
    return invalid();
  }
  // The vector is created only when the member is present: && stops before emplace() otherwise. An
  // absent list and an empty one thus stay apart, and entry_record writes the empty one back as
  // [].
  if (value.find(kImportBefore) != nullptr &&
      !read_checks(value, {std::pair{kImportBefore, &entry.import_before.emplace()}})) {
    return invalid();
  }
  if (value.find(kSignIn) != nullptr) {
    const std::string* mac = required_string(value, kSignIn);
    if (mac == nullptr) return invalid();
    entry.sign_in = *mac;
  }
  if (value.find(kSignInBackup) != nullptr) {
    const std::string* name = required_string(value, kSignInBackup);
    if (name == nullptr) return invalid();
    entry.sign_in_backup = *name;
  }
  if (const JsonValue* since = value.find(kSince)) {
    entry.since = parse_moment(*since);
    if (!entry.since) return invalid();
  }
  if (const JsonValue* earlier = value.find(kEarlier)) {
    // Refusing "earlier" inside an earlier entry keeps the depth at two: the recursive call below
    // passes true and so can't recurse again. An empty list is refused because the writer would
    // leave it out.
    if (nested || !earlier->is_array() || earlier->as_array().empty()) return invalid();
    for (const JsonValue& record : earlier->as_array()) {
      // Earlier entries belong to the same agent, whose formats therefore also apply to their
      // replaced values.
      auto parsed = parse_entry(agent, record, true);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      entry.earlier.push_back(std::move(*parsed));
    }
  }
  return entry;
}

std::expected<LastAppliedState, OperationError> parse_sidecar_state(const JsonValue& root) {
  if (!require_keys(root, std::array<std::string_view, 3>{"version", "key_generation", "agents"},
                    {kLeft, kRunning, kWithheld})) {
    return invalid();
  }
  LastAppliedState state;
  // Any whole number is taken here; validate_sidecar_state accepts 1 alone. A number that doesn't
  // fit 64 bits is refused at once, as to_i64 has no result to give.
  const JsonValue& version = *root.find("version");
  if (!version.is_number()) return invalid();
  auto number = version.to_i64();
  if (!number) return invalid();
  state.version = *number;
  const std::string* generation = required_string(root, "key_generation");
  if (generation == nullptr) return invalid();
  state.key_generation = *generation;
  const JsonValue& agents = *root.find("agents");
  if (!agents.is_object()) return invalid();
  for (const json::Member& member : agents.as_object()) {
    auto agent = parse_agent(member.key);
    // An agent this program doesn't know makes the whole state invalid. Skipping it would lose its
    // record at the next write.
    if (!agent) return invalid();
    auto entry = parse_entry(*agent, member.value, false);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The strict reader refuses repeated member names, so every agent comes once.
    state.agents.emplace(*agent, std::move(*entry));
  }
  if (const JsonValue* left = root.find(kLeft)) {
    if (!left->is_object()) return invalid();
    for (const json::Member& member : left->as_object()) {
      auto agent = parse_agent(member.key);
      // With no required names, {} passes this test. validate_sidecar_state then refuses it, since
      // a record there needs a check of a key or of an address.
      if (!agent || !require_keys(member.value, std::array<std::string_view, 0>{},
                                  {kKeys, kRouters})) {
        return invalid();
      }
      LeftChecks checks;
      if (!read_checks(member.value, {std::pair{kKeys, &checks.keys},
                                      std::pair{kRouters, &checks.routers}})) {
        return invalid();
      }
      state.left.emplace(*agent, std::move(checks));
    }
  }
  if (const JsonValue* running = root.find(kRunning)) {
    if (!running->is_object()) return invalid();
    for (const json::Member& member : running->as_object()) {
      auto agent = parse_agent(member.key);
      // An empty list passes here and is refused by validate_sidecar_state, so that having no
      // processes is expressed by the agent's absence alone.
      if (!agent || !member.value.is_array()) return invalid();
      std::vector<AgentProcess> processes;
      for (const JsonValue& value : member.value.as_array()) {
        auto process = parse_process(value);
        if (!process) return invalid();
        processes.push_back(std::move(*process));
      }
      state.running.emplace(*agent, std::move(processes));
    }
  }
  if (const JsonValue* withheld = root.find(kWithheld)) {
    if (!withheld->is_object()) return invalid();
    for (const json::Member& member : withheld->as_object()) {
      auto agent = parse_agent(member.key);
      WithheldKeys keys;
      // "keys" is required here, unlike in "left", and must also turn out non-empty when the state
      // is validated.
      if (!agent || !require_keys(member.value, std::array<std::string_view, 1>{kKeys}, {kBefore}) ||
          !read_checks(member.value, {std::pair{kKeys, &keys.keys}})) {
        return invalid();
      }
      if (const JsonValue* before = member.value.find(kBefore)) {
        keys.before = parse_moment(*before);
        if (!keys.before) return invalid();
      }
      state.withheld.emplace(*agent, std::move(keys));
    }
  }
  return state;
}

// This judges length alone. Whether a MAC matches its content can be told only by making it again
// with the signer.
bool valid_mac(std::string_view mac) {
  return !mac.empty() && mac.size() <= kMaxRevisionMacBytes;
}

// Whether `macs` are checks, each once, at most `most` of them.
bool valid_checks(const std::vector<std::string>& macs, std::size_t most) {
  // The size is compared first, so a list over the limit is refused before the count, whose cost
  // grows with the square of the length. In a list of a, b, a the count for a is 2, so the list
  // fails.
  return macs.size() <= most && std::ranges::all_of(macs, [&](const std::string& mac) {
           return valid_mac(mac) && std::ranges::count(macs, mac) == 1;
         });
}

// A file's name: one step of a path, without a NUL.
bool valid_file_name(std::string_view name) {
  // The length 2 is spelled out because the literal holds a NUL: a string_view made without it
  // would end there and search for the slash alone.
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool valid_owned_path(std::string_view path) {
  // White space is refused at either end but allowed inside. Trimming must leave the length
  // unchanged, so " a" fails, going from 2 bytes to 1.
  return !path.empty() && path.size() <= kMaxOwnedPathBytes &&
         utf8::trim_white_space(path).size() == path.size();
}

// The rules of one agent's entry, and of each of its "earlier" alike.
std::expected<void, OperationError> validate_entry(Agent agent, const LastAppliedAgent& entry) {
  // A null section would say nothing about what was applied, and an entry without files nothing
  // about where.
  if (entry.model_config.is_null() || entry.files.empty()) return invalid();
  std::set<std::string_view> roles;
  for (const LastAppliedFile& file : entry.files) {
    if (file.role != "config" && file.role != "auth") return invalid();
    // insert reports false for a role already seen, so a role appears at most once. The set holds
    // views into the entry's own strings, which outlive it.
    if (!roles.insert(file.role).second) return invalid();
    if (!file.path.starts_with('/')) return invalid();
    if (file.written_at && !file.written_at->starts_with('/')) return invalid();
    if (file.storage && !file.storage->root.starts_with('/')) return invalid();
    if (!valid_mac(file.revision_mac)) return invalid();
  }
  // Codex writes its config and its auth file; the others one file each. Roles are distinct,
  // so two Codex files hold both roles.
  const std::size_t expected_files = agent == Agent::codex ? 2 : 1;
  if (entry.files.size() != expected_files) return invalid();
  for (std::size_t i = 0; i < entry.owned_paths.size(); ++i) {
    if (!valid_owned_path(entry.owned_paths[i])) return invalid();
    // Strictly ascending order rules out duplicates as well as disorder: a, a fails just as b, a
    // does. The binary searches below depend on this, so it must be checked before them.
    if (i > 0 && !(entry.owned_paths[i - 1] < entry.owned_paths[i])) return invalid();
  }
  // A value is given back only at a member the agent's entry owns, an empty record is written
  // as none, and a stored value is never empty.
  for (const auto& [path, replaced] : entry.replaced) {
    // The path is looked up by binary search, which gives right answers only because the loop
    // above has established the order.
    if (!std::ranges::binary_search(entry.owned_paths, path) || replaced.value.empty() ||
        !valid_mac(replaced.written)) {
      return invalid();
    }
  }
  for (const auto& [path, mac] : entry.written) {
    if (!std::ranges::binary_search(entry.owned_paths, path) || !valid_mac(mac)) return invalid();
  }
  // A state written before they were bounded may hold more checks of keys and addresses.
  for (const std::vector<std::string>* macs : {&entry.keys, &entry.routers}) {
    // SIZE_MAX switches the limit off; the length of each check and the ban on duplicates still
    // hold.
    if (!valid_checks(*macs, SIZE_MAX)) return invalid();
  }
  if (!entry.sign_in.empty() && (agent != Agent::codex || !valid_mac(entry.sign_in))) {
    return invalid();
  }
  // A backup name needs a sign-in check beside it. It must also be a single path step, so that
  // joining it to a folder can't lead out of that folder.
  if (!entry.sign_in_backup.empty() &&
      (entry.sign_in.empty() || !valid_file_name(entry.sign_in_backup))) {
    return invalid();
  }
  for (const auto& [macs, most] :
       {std::pair{&entry.contents, kMaxContents}, std::pair{&entry.values, kMaxValues}}) {
    if (!valid_checks(*macs, most)) return invalid();
  }
  // An empty list is valid here, as opposed to none: the optional is tested for presence and not
  // for content.
  if (entry.import_before &&
      (agent != Agent::claude || !valid_checks(*entry.import_before, kMaxValues))) {
    return invalid();
  }
  for (const LastAppliedAgent& earlier : entry.earlier) {
    // The same agent is passed on, so the number of files and the rules tied to one agent hold for
    // earlier entries too.
    if (auto valid = validate_entry(agent, earlier); !valid) return valid;
  }
  return {};
}

std::expected<void, OperationError> validate_sidecar_state(const LastAppliedState& state,
                                                           std::string_view key_generation) {
  // A state made under another key generation is refused as a whole, since its MACs can't be
  // expected to match those of the current key.
  if (state.version != 1 || state.key_generation != key_generation) return invalid();
  for (const auto& [agent, entry] : state.agents) {
    if (auto valid = validate_entry(agent, entry); !valid) return valid;
  }
  for (const auto& [agent, checks] : state.left) {
    // "left" is for agents that have no entry: one present in both places is refused. At least one
    // of the two lists must hold something, otherwise the agent shouldn't be listed.
    if (state.agents.contains(agent) || (checks.keys.empty() && checks.routers.empty()) ||
        !valid_checks(checks.keys, kMaxMarkChecks) || !valid_checks(checks.routers, kMaxMarkChecks)) {
      return invalid();
    }
  }
  for (const auto& [agent, entry] : state.agents) {
    // Ticks mean something only within one boot, so a moment without its boot couldn't be compared
    // with another.
    if (entry.since && entry.since->boot.empty()) return invalid();
  }
  for (const auto& [agent, withheld] : state.withheld) {
    // Unlike "left", this may stand beside an entry of the same agent, so no test against `agents`
    // is made.
    if (withheld.keys.empty() || !valid_checks(withheld.keys, kMaxMarkChecks) ||
        (withheld.before && withheld.before->boot.empty())) {
      return invalid();
    }
  }
  // An agent's list, where there is one, names at least one process, each once.
  for (const auto& [agent, processes] : state.running) {
    if (processes.empty()) return invalid();
    for (const AgentProcess& process : processes) {
      // Each process counts itself, so a count of 1 means that no other in this agent's list has
      // its id. The boot must be known because tick counts start anew with each one.
      if (process.boot.empty() ||
          std::ranges::count_if(processes, [&](const AgentProcess& p) { return p.id() == process.id(); }) != 1) {
        return invalid();
      }
    }
  }
  return {};
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const std::string& path, fs::Os& os) {
  struct stat st {};
  // The result is empty for an empty path, a failed lookup or anything that isn't a folder, and
  // the caller can't tell which. The numbers are not bounded here: entry_record refuses those
  // above kMaxDevice.
  if (path.empty() || os.stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// One agent's entry as the state keeps it, its "earlier" within it.
std::expected<JsonValue, OperationError> entry_record(Agent agent, const LastAppliedAgent& entry) {
  // What parse_entry reads must come out here in one form, with unset members left out. The order
  // in which members are added doesn't matter, because canonical JSON sorts them by name.
  json::Array files;
  for (const LastAppliedFile& file : entry.files) {
    JsonValue record(json::Object{{"role", JsonValue(file.role)},
                                  {"path", JsonValue(file.path)},
                                  {"revision_mac", JsonValue(file.revision_mac)}});
    if (file.prior_mode) {
      record.set(std::string(kPriorMode), JsonValue(static_cast<std::int64_t>(*file.prior_mode)));
    }
    if (file.written_at) record.set(std::string(kWrittenAt), JsonValue(*file.written_at));
    if (file.folder) {
      // The numbers are compared as unsigned before they are cast. A larger one fails the write,
      // where it would otherwise produce a state that whole_within refuses at the next read.
      if (file.folder->device > static_cast<std::uint64_t>(kMaxDevice) ||
          file.folder->inode > static_cast<std::uint64_t>(kMaxDevice)) {
        return invalid();
      }
      record.set(std::string(kFolder),
                 JsonValue(json::Object{{std::string(kDevice), JsonValue(static_cast<std::int64_t>(file.folder->device))},
                                        {std::string(kInode), JsonValue(static_cast<std::int64_t>(file.folder->inode))}}));
    }
    if (file.storage) {
      if (file.storage->device > static_cast<std::uint64_t>(kMaxDevice)) return invalid();
      // Device and root are written side by side, as parse_file refuses either one alone.
      record.set(std::string(kDevice),
                 JsonValue(static_cast<std::int64_t>(file.storage->device)));
      record.set(std::string(kDeviceRoot), JsonValue(file.storage->root));
      if (const auto& identity = file.storage->identity) {
        JsonValue volume{json::Object{}};
        for (const auto& [key, part] : {std::pair{kFsid, &identity->fsid},
                                        std::pair{kBorn, &identity->born},
                                        std::pair{kSource, &identity->source},
                                        std::pair{kMount, &identity->mount}}) {
          // Parts that were not reported are left out, since the parser refuses empty texts. If
          // none was reported, the volume is still written, as {}.
          if (!part->empty()) volume.set(std::string(key), JsonValue(*part));
        }
        record.set(std::string(kVolume), std::move(volume));
      }
    }
    files.push_back(std::move(record));
  }
  JsonValue record(json::Object{
      {"model_config", entry.model_config},
      {"files", JsonValue(std::move(files))},
      {"owned_paths", JsonValue(json::Array(entry.owned_paths.begin(), entry.owned_paths.end()))}});
  if (!entry.replaced.empty()) {
    json::Object replaced;
    for (const auto& [path, value] : entry.replaced) {
      auto kept = kept_form(taken_format(agent, path), value.value.view());
      if (!kept) return invalid();
      // kept_form supplies the value's member and this adds the second, which makes up the two
      // members parse_replaced insists on.
      kept->push_back({"written", JsonValue(value.written)});
      replaced.push_back({path, JsonValue(std::move(*kept))});
    }
    record.set(std::string(kReplaced), JsonValue(std::move(replaced)));
  }
  if (!entry.written.empty()) {
    json::Object written;
    for (const auto& [path, mac] : entry.written) written.push_back({path, JsonValue(mac)});
    record.set(std::string(kWritten), JsonValue(std::move(written)));
  }
  for (const auto& [name, macs] :
       {std::pair{kKeys, &entry.keys}, std::pair{kRouters, &entry.routers},
        std::pair{kContents, &entry.contents}, std::pair{kValues, &entry.values}}) {
    // Empty lists are dropped, so "keys": [] is not a form the state can have.
    if (!macs->empty()) record.set(std::string(name), JsonValue(json::Array(macs->begin(), macs->end())));
  }
  // Tested for presence and not for emptiness, unlike the lists above: an empty list here differs
  // from none and has to survive the round trip.
  if (const auto& before = entry.import_before) {
    record.set(std::string(kImportBefore), JsonValue(json::Array(before->begin(), before->end())));
  }
  if (!entry.sign_in.empty()) record.set(std::string(kSignIn), JsonValue(entry.sign_in));
  if (!entry.sign_in_backup.empty()) {
    record.set(std::string(kSignInBackup), JsonValue(entry.sign_in_backup));
  }
  if (entry.since) record.set(std::string(kSince), moment_value(*entry.since));
  if (!entry.earlier.empty()) {
    json::Array earlier;
    for (const LastAppliedAgent& kept : entry.earlier) {
      // The writer keeps the same limit as the parser: one level of earlier entries. Without it, a
      // state could be written that can't be read back.
      if (!kept.earlier.empty()) return invalid();
      auto value = entry_record(agent, kept);
      if (!value) return value;
      earlier.push_back(std::move(*value));
    }
    record.set(std::string(kEarlier), JsonValue(std::move(earlier)));
  }
  return record;
}

}  // namespace

// This fails only for what can't be expressed, such as a device number over the limit. It does not
// run validate_sidecar_state, so the rules on order, roles and duplicates are not tested here.
std::expected<std::string, OperationError> sidecar_to_canonical(const LastAppliedState& state) {
  json::Object agents;
  for (const auto& [agent, entry] : state.agents) {
    auto record = entry_record(agent, entry);
    if (!record) return std::unexpected(std::move(record.error()));
    agents.push_back({std::string(agent_id(agent)), std::move(*record)});
  }
  JsonValue tree(json::Object{{"version", JsonValue(state.version)},
                              {"key_generation", JsonValue(state.key_generation)},
                              {"agents", JsonValue(std::move(agents))}});
  // This and the two groups below are written only when they hold something. A state that never
  // used them keeps the three required members alone.
  if (!state.left.empty()) {
    json::Object left;
    for (const auto& [agent, checks] : state.left) {
      // The record starts as an empty object and takes whichever lists have content, so an agent
      // with keys alone gets no "routers" member.
      JsonValue record{json::Object{}};
      for (const auto& [name, macs] :
           {std::pair{kKeys, &checks.keys}, std::pair{kRouters, &checks.routers}}) {
        if (!macs->empty()) record.set(std::string(name), JsonValue(json::Array(macs->begin(), macs->end())));
      }
      left.push_back({std::string(agent_id(agent)), std::move(record)});
    }
    tree.set(std::string(kLeft), JsonValue(std::move(left)));
  }
  if (!state.running.empty()) {
    json::Object running;
    for (const auto& [agent, processes] : state.running) {
      json::Array list;
      for (const AgentProcess& process : processes) list.push_back(process_value(process));
      running.push_back({std::string(agent_id(agent)), JsonValue(std::move(list))});
    }
    tree.set(std::string(kRunning), JsonValue(std::move(running)));
  }
  if (!state.withheld.empty()) {
    json::Object withheld;
    for (const auto& [agent, keys] : state.withheld) {
      JsonValue record(
          json::Object{{std::string(kKeys), JsonValue(json::Array(keys.keys.begin(), keys.keys.end()))}});
      if (keys.before) record.set(std::string(kBefore), moment_value(*keys.before));
      withheld.push_back({std::string(agent_id(agent)), std::move(record)});
    }
    tree.set(std::string(kWithheld), JsonValue(std::move(withheld)));
  }
  // The tree holds the user's replaced values: wiped once written.
  const secret::WipedJson root(std::move(tree));
  auto bytes = modelconfig::marshal_jcs(root.value());
  if (!bytes) return invalid();
  // The text holds the replaced values as well, and it leaves here as an ordinary string.
  // read_state_file puts it into secret::Bytes at once; other callers have to see to its wiping
  // themselves.
  return std::move(*bytes);
}

// A trial run of what the state would do with the value: put it in its kept form, write it, and
// read it back. False means that a state holding it couldn't be written or couldn't be read again.
bool keepable_value(Agent agent, std::string_view owned_path, std::string_view value) {
  auto kept = kept_form(taken_format(agent, owned_path), value);
  if (!kept) return false;
  const secret::WipedJson record{JsonValue(std::move(*kept))};
  std::string text;
  if (!modelconfig::append_jcs(text, record.value())) {
    // A failed write may have left part of the value in `text`, so it is wiped on this path too.
    secret::wipe(text);
    return false;
  }
  // As deep as the state holds it: the root, "agents", the agent, "replaced", then the owned
  // path's record.
  std::string placed = "[[[[";
  // The four arrays merely add depth: their content is the record, which becomes the fifth level
  // as it is in the state. A value that the decoder accepts alone may be nested too deeply once
  // placed there.
  placed += text;
  secret::wipe(text);
  placed += "]]]]";
  auto read = modelconfig::decode_value(placed);
  secret::wipe(placed);
  if (!read) return false;
  // The decoded tree is a further copy of the value. Handing it to this type has it wiped on
  // return, though nothing reads it.
  const secret::WipedJson held(std::move(*read));
  return true;
}

std::optional<std::string> replaced_value_mac(const modelconfig::TokenSigner& signer,
                                              std::string_view path, std::string_view owned_path,
                                              std::string_view value_jcs) {
  // The NUL marks where the path ends and the value starts. Without it, path "a" with value "bc"
  // and path "ab" with value "c" would both sign "abc" and get the same MAC.
  std::string bound(owned_path);
  bound += '\0';
  bound += value_jcs;
  auto mac = signer.revision_mac(kReplacedValueKind, path, bound);
  // `bound` holds a copy of the user's value, so it is wiped before returning, whether or not a
  // MAC was made.
  secret::wipe(bound);
  return mac;
}

std::optional<std::string> key_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                   std::string_view key_jcs) {
  // The agent's id is signed along with the key, so a check made for one agent doesn't match the
  // same key under another.
  return signer.revision_mac(kKeyKind, agent_id(agent), key_jcs);
}

secret::Bytes withheld_digest_key(const modelconfig::TokenSigner& signer) {
  return signer.derived_key(kWithheldPurpose);
}

std::string withheld_digest(const modelconfig::TokenSigner& signer, std::string_view key) {
  // The temporary that holds the key lives until the end of this full expression, so its view
  // stays valid during the call. Storing the view in a variable first would leave it dangling.
  return contract::withheld::digest(withheld_digest_key(signer).view(), key);
}

std::optional<modelconfig::Config> last_applied_config(Agent agent, const JsonValue& section) {
  // The decoder expects a whole configuration, so the single section is wrapped under its agent's
  // id. The version here belongs to that document and not to the state, whose own version merely
  // happens to be the same number.
  const JsonValue document(
      json::Object{{"version", json::Value(1)}, {std::string(agent_id(agent)), section}});
  std::string text;
  if (!modelconfig::append_jcs(text, document)) return std::nullopt;
  auto config = modelconfig::decode_structural(text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::optional<std::string> router_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                      std::string_view address_jcs) {
  // Made like key_mac but with another kind, so that an address check and a key check over equal
  // text don't match each other.
  return signer.revision_mac(kRouterKind, agent_id(agent), address_jcs);
}

std::optional<std::string> value_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                     std::string_view owned_path, std::string_view value_jcs) {
  // For an agent id x and an owned path a.b, the bound text is "x/a.b". The file's path is not
  // part of it, unlike in replaced_value_mac, so the check still matches when the agent's file has
  // moved.
  std::string bound(agent_id(agent));
  bound += '/';
  bound += owned_path;
  return signer.revision_mac(kValueKind, bound, value_jcs);
}

namespace {

// A MAC of `kind` over the content of the agent's file of `role`, wherever it stands.
std::optional<std::string> file_content_mac(const modelconfig::TokenSigner& signer,
                                            std::string_view kind, Agent agent,
                                            std::string_view role, std::string_view content) {
  // The role takes the place of a path here. An agent's config and auth files with equal bytes
  // thus get different MACs.
  std::string bound(agent_id(agent));
  bound += '/';
  bound += role;
  return signer.revision_mac(kind, bound, content);
}

}  // namespace

std::optional<std::string> content_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                       std::string_view role, std::string_view content) {
  return file_content_mac(signer, kContentKind, agent, role, content);
}

std::optional<std::string> sign_in_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                       std::string_view role, std::string_view content) {
  // The same binding as content_mac under a different kind, so a sign-in check can't be mistaken
  // for a content check of the same file.
  return file_content_mac(signer, kSignInKind, agent, role, content);
}

// The error is taken by value and returned with its path and rule replaced; its code and message
// stay as they were.
OperationError naming_state_file(OperationError error, const std::filesystem::path& state_dir) {
  error.path = path_text(state_dir / kSidecarFileName);
  error.rule = std::string(kValidStateRule);
  return error;
}

namespace {

std::expected<SidecarSnapshot, OperationError> read_state_file(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& path,
    std::string_view key_generation, fs::Os& os) {
  // Content, revision and write mode come from this one call, so the snapshot returned below
  // describes a single reading of the file.
  auto read = read_keyed_revision(signer, path, modelconfig::kSidecarKind, os);
  if (!read) {
    return std::unexpected(
        OperationError(ErrorCode::ModelStateInvalid, "Agent model state cannot be read"));
  }
  // A file that doesn't exist is not an error: the result is a state without agents under the
  // caller's key generation, ready to be filled.
  if (!read->revision.exists) {
    SidecarSnapshot empty;
    empty.state.key_generation = std::string(key_generation);
    return empty;
  }
  struct stat meta{};
  // The permission bits must be exactly 0600: 0640 is refused for being wider and 0400 for being
  // narrower. The size is tested for above zero before it is cast, so a negative one can't turn
  // into a huge unsigned number.
  if (::stat(path.c_str(), &meta) != 0 || (meta.st_mode & 0777) != 0600 || meta.st_size <= 0 ||
      static_cast<std::uint64_t>(meta.st_size) > kMaxSidecarBytes) {
    return invalid();
  }
  // The content read must itself be within the limits: the status above is a second look.
  if (read->content.empty() || read->content.size() > kMaxSidecarBytes) return invalid();
  auto decoded = modelconfig::decode_value(read->content);
  if (!decoded) return invalid();
  // The parsed tree may hold a replaced value of the user's: wiped when released.
  const secret::WipedJson value(std::move(*decoded));
  auto state = parse_sidecar_state(value.value());
  if (!state) return std::unexpected(std::move(state.error()));
  // Validation comes before the state is written out again, so the writer below works on entries
  // whose rules are known to hold.
  if (auto ok = validate_sidecar_state(*state, key_generation); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The state is written anew and compared byte for byte with what was read. This catches what the
  // parser lets through, such as extra white space, members out of order, or an empty "keys" list
  // that the writer would omit.
  auto written = sidecar_to_canonical(*state);
  if (!written) return std::unexpected(std::move(written.error()));
  const secret::Bytes canonical = secret::Bytes::adopt(std::move(*written));
  if (canonical.view() != read->content.view()) {
    return std::unexpected(
        OperationError(ErrorCode::ModelStateInvalid, "Agent model state is not canonical"));
  }
  // The content is moved out only now that the comparison is done. The snapshot keeps the exact
  // bytes beside the parsed state and the revision.
  return SidecarSnapshot{std::move(*state), std::move(read->revision), std::move(read->content),
                         read->write_mode};
}

}  // namespace

std::expected<SidecarSnapshot, OperationError> read_sidecar(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, fs::Os& os) {
  // Failures of the inner function pass through here, so each one leaves with the state file's
  // path and the rule attached, whichever step it came from.
  auto read = read_state_file(signer, state_dir / kSidecarFileName, key_generation, os);
  if (!read) return std::unexpected(naming_state_file(std::move(read.error()), state_dir));
  return read;
}

}  // namespace quorlane::agent
