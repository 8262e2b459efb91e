/*
 * Works out where each agent keeps its configuration and reads those files as bytes, text or JSON.
 * The path functions take the home folder and the variables' values as arguments, so they do not
 * touch the environment themselves; resolve_home gets the home from an Environment, and
 * absolute_variable judges a variable recorded in a State. Both text readers go through
 * read_config_bytes, which applies the size limit. The object decoders share one parser setup, and
 * strip_jsonc reduces commented text to what a plain JSON parser takes. Failures come back as
 * values throughout.
 */
#include "manager/agent/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/fs.h"
#include "common/never_destroyed.h"
#include "common/utf8.h"

namespace quorlane::agent {
namespace fs = std::filesystem;

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::string variable(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 is treated like an unset variable.
    if (value == nullptr || !utf8::valid(value)) return {};
    return value;
  }

  std::string home_variable() const override {
    // Passed on without the UTF-8 check of variable(), so a home folder with other bytes in its
    // name can still be used.
    const char* value = std::getenv("HOME");
    return value == nullptr ? std::string() : std::string(value);
  }

  std::string account_home() const override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit. The first guess is then 16384 bytes, and the loop
    // below doubles it, to 32768 and on, while getpwuid_r answers ERANGE.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    // found is null both for a missing account and for a failed lookup. pw_dir points into buffer,
    // so it is copied into the returned string before buffer is freed.
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
};

// A category of its own keeps value 1 apart from errno 1, which in the generic category means
// EPERM.
class ConfigReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent-config-read"; }
  std::string message(int) const override { return "configuration file is too large"; }
  std::error_condition default_error_condition(int value) const noexcept override {
    return {value, *this};
  }
};

// Never destroyed: an error_code names it as long as it lives, and an agent operation on a
// manager session's detached thread may still make or read one while the process exits.
const ConfigReadCategory& config_read_category() {
  static const ConfigReadCategory& category = never_destroyed<ConfigReadCategory>();
  return category;
}

// The position of the first byte at or after `pos` that is neither whitespace nor inside a
// comment; the end of the text when there is none (an unterminated comment included).
std::size_t skip_blank(std::string_view in, std::size_t pos) {
  while (pos < in.size()) {
    const char c = in[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos;
    } else if (in.substr(pos, 2) == "//") {
      const auto end = in.find('\n', pos);
      if (end == std::string_view::npos) return in.size();
      pos = end + 1;
    } else if (in.substr(pos, 2) == "/*") {
      const auto end = in.find("*/", pos + 2);
      if (end == std::string_view::npos) return in.size();
      pos = end + 2;
    } else {
      break;
    }
  }
  return pos;
}

bool is_regular_file_following_links(const fs::path& path) {
  struct stat st{};
  // stat, unlike lstat, looks at a link's target; a dangling link or a directory gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::shared_ptr<const Environment> process_environment() {
  static const auto& env = never_destroyed(std::make_shared<const ProcessEnvironment>());
  return env;
}

std::expected<fs::path, std::string> resolve_home(const Environment& env) {
  // An empty HOME counts as unset and falls through to the account's entry.
  if (std::string home = env.home_variable(); !home.empty()) return fs::path(std::move(home));
  if (std::string home = env.account_home(); !home.empty()) return fs::path(std::move(home));
  return std::unexpected(std::string(kResolveHomeFailed));
}

AgentPaths claude_paths(const fs::path& home, std::string_view claude_config_dir) {
  const fs::path dir = claude_config_dir.empty() ? home / ".claude" : fs::path(claude_config_dir);
  std::optional<Variable> variable;
  // Recorded only when the variable decided the folder, so that an error can name it. A relative
  // value is accepted here; absolute_variable is the check for that.
  if (!claude_config_dir.empty()) {
    variable = Variable{"CLAUDE_CONFIG_DIR", std::string(claude_config_dir)};
  }
  return {dir / "settings.json", std::nullopt, std::move(variable)};
}

AgentPaths codex_paths(const fs::path& home, std::string_view codex_home) {
  const fs::path dir = codex_home.empty() ? home / ".codex" : fs::path(codex_home);
  std::optional<Variable> variable;
  if (!codex_home.empty()) variable = Variable{"CODEX_HOME", std::string(codex_home)};
  // Both files follow CODEX_HOME together. The second path is the one that holds the credentials.
  return {dir / "config.toml", dir / "auth.json", std::move(variable)};
}

AgentPaths opencode_paths(const fs::path& home, std::string_view opencode_config,
                          std::string_view xdg_config_home) {
  // This variable names the file itself, not a folder, and it wins without a test that the file
  // exists.
  if (!opencode_config.empty()) {
    return {fs::path(opencode_config), std::nullopt,
            Variable{"OPENCODE_CONFIG", std::string(opencode_config)}};
  }
  const fs::path dir = opencode_global_folder(home, xdg_config_home);
  fs::path json = dir / "opencode.json";
  if (is_regular_file_following_links(json)) return {std::move(json), std::nullopt, std::nullopt};
  fs::path jsonc = dir / "opencode.jsonc";
  if (is_regular_file_following_links(jsonc)) return {std::move(jsonc), std::nullopt, std::nullopt};
  // With neither file present, the plain JSON name is chosen. json is still intact here, since the
  // move above happens only on the path that returns.
  return {std::move(json), std::nullopt, std::nullopt};
}

fs::path opencode_global_folder(const fs::path& home, std::string_view xdg_config_home) {
  const fs::path xdg(xdg_config_home);
  // An empty or relative XDG value is ignored, so "conf" still gives ".config/opencode" under the
  // home folder.
  return (xdg.is_absolute() ? xdg : home / ".config") / "opencode";
}

std::expected<void, OperationError> absolute_variable(const State& state) {
  // Only a leading slash passes; "~/x" fails, as nothing here expands the tilde. CODEX_HOME set to
  // "conf" yields the location "/env/CODEX_HOME=conf".
  if (!state.variable || state.variable->value.starts_with('/')) return {};
  const Variable& variable = *state.variable;
  return std::unexpected(OperationError(
      ErrorCode::ConfigInvalid, variable.name + " must be an absolute path; nothing was written",
      "/env/" + variable.name + "=" + variable.value, std::string(kAbsoluteVariableRule)));
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

bool has_jsonc_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  // Case matters, and a file named just ".jsonc" counts, which path::extension() would report as
  // having no extension.
  const auto dot = name.rfind('.');
  return dot != std::string::npos && std::string_view(name).substr(dot + 1) == "jsonc";
}

// Callers recognise this error by comparing with it, which works because equality needs the same
// category object as well as the same value.
std::error_code config_too_large_error() { return {1, config_read_category()}; }

std::expected<secret::Bytes, std::error_code> read_config_bytes(const fs::path& path,
                                                                quorlane::fs::Os& os) {
  // Non-blocking, so that a pipe put in a file's place fails instead of waiting for a writer.
  quorlane::fs::Fd fd(os.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st{};
  // Only a size hint: a failed fstat or an empty file gives 0, and the limit is passed to read_all
  // separately.
  const std::size_t hint =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  auto bytes = quorlane::fs::read_all(fd.get(), kMaxConfigBytes, hint, path, os);
  if (!bytes) {
    if (bytes.error().fault == quorlane::fs::Fault::TooLarge) {
      return std::unexpected(config_too_large_error());
    }
    return std::unexpected(std::error_code(bytes.error().code, std::generic_category()));
  }
  return std::move(*bytes);
}

std::expected<std::string, std::error_code> read_config(const fs::path& path,
                                                        quorlane::fs::Os& os) {
  auto bytes = read_config_bytes(path, os);
  if (!bytes) return std::unexpected(bytes.error());
  // The result is an ordinary string, copied out of the secret buffer.
  return std::string(bytes->view());
}

std::expected<std::string, RecoveryReason> read_recovery_config(const fs::path& path,
                                                                quorlane::fs::Os& os) {
  auto bytes = read_config(path, os);
  if (bytes) return std::move(*bytes);
  // Any other failure, a missing file included, is reported as unreadable.
  return std::unexpected(bytes.error() == config_too_large_error() ? RecoveryReason::oversized
                                                                   : RecoveryReason::unreadable);
}

std::optional<json::Value> decode_json_value(std::string_view bytes) {
  json::ReadOptions options;
  options.max_depth = 127;
  // A repeated name is no error: {"a":1,"a":2} reads as a = 2.
  options.duplicates = json::Duplicates::LastWins;
  options.bom = json::Bom::Refuse;
  auto value = json::parse(bytes, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<json::Value> decode_object(std::string_view bytes) {
  // Same rules as the recovery decoder, with the reason for a failure dropped.
  auto value = decode_recovery_object(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<json::Value, RecoveryReason> decode_recovery_object(std::string_view bytes) {
  // The parser refuses a byte order mark, so one is taken off first; a second one still fails as a
  // syntax error.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto value = decode_json_value(bytes);
  if (!value) return std::unexpected(RecoveryReason::syntax_invalid);
  // Well-formed JSON such as [1] gets here and is told apart from broken text.
  if (!value->is_object()) return std::unexpected(RecoveryReason::unsupported_structure);
  return std::move(*value);
}

std::optional<std::string> strip_jsonc(std::string_view in) {
  enum class Mode { Normal, String, LineComment, BlockComment };
  Mode mode = Mode::Normal;
  bool escaped = false;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const char next = i + 1 < in.size() ? in[i + 1] : '\0';
    switch (mode) {
      case Mode::Normal:
        if (c == '"') {
          out += c;
          mode = Mode::String;
        } else if (c == '/' && next == '/') {
          ++i;
          mode = Mode::LineComment;
        } else if (c == '/' && next == '*') {
          ++i;
          mode = Mode::BlockComment;
        } else if (c == ',') {
          const std::size_t after = skip_blank(in, i + 1);
          const bool closes = after < in.size() && (in[after] == ']' || in[after] == '}');
          if (!closes) out += c;
        } else {
          out += c;
        }
        break;
      case Mode::String:
        out += c;
        // Clears the flag after one character, so in "a\\" the second backslash is plain text and
        // the quote after it ends the string.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          mode = Mode::Normal;
        }
        break;
      case Mode::LineComment:
        if (c == '\n') {
          // The newline is kept, so line breaks after line comments survive.
          out += c;
          mode = Mode::Normal;
        }
        break;
      case Mode::BlockComment:
        if (c == '*' && next == '/') {
          // Skips the slash as well, or it would be read as ordinary text.
          ++i;
          mode = Mode::Normal;
        }
        break;
    }
  }
  // A line comment may run to the end of the text, but an open string or block comment means the
  // input is cut off.
  if (mode == Mode::String || mode == Mode::BlockComment) return std::nullopt;
  return out;
}

}  // namespace quorlane::agent
