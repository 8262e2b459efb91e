/*
 * Manages a desktop entry file that starts the program at login. Enabling builds the entry text,
 * with the program path escaped for the Exec line, and replaces the file atomically; disabling
 * removes it. The status is read back from the file each time, so edits made by other programs
 * count. The executable path can come from current_executable, which asks the kernel for it.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace quorlane::platform {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool key_file_true(std::string_view v) { return v == "true" || v == "1"; }
bool key_file_false(std::string_view v) { return v == "false" || v == "0"; }

}  // namespace

// Two layers of escaping apply in order, so a backslash added by the first is doubled by the
// second: /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b", quotes included. A path /opt/50%
// gives env "/opt/50%%".
std::string desktop_exec_value(std::string_view program) {
  // The argument is always quoted; inside the quotes '"', '`', '$' and '\' take a backslash,
  // and '%' is doubled since field codes apply inside quotes too.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // GIO looks for the program named by the Exec line before it expands field codes, so it
  // never finds a path written with "%%" and drops the entry. Such a path is handed to `env`,
  // which GIO does find; the expansion then gives `env` the real path.
  if (program.find('%') != std::string_view::npos) quoted = "env " + quoted;
  // Then the key file's own escapes for a string value.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(std::string_view executable) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += kAutostartAppName;
  text += "\nExec=";
  text += desktop_exec_value(executable);
  text += '\n';
  return text;
}

// An entry is enabled unless a key in the [Desktop Entry] group says otherwise, so an empty text
// or an unrecognised value such as "Hidden=yes" leaves it enabled. Keys in other groups are
// ignored.
bool autostart_entry_enabled(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Without a final line feed the rest is the last line, and the emptied view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "Hidden" && key_file_true(value)) return false;
    if (key == "X-GNOME-Autostart-enabled" && key_file_false(value)) return false;
  }
  return true;
}

// Only a pointer to os is kept, so os must outlive this object.
XdgAutostart::XdgAutostart(std::filesystem::path directory, std::string executable, fs::Os& os)
    : directory_(std::move(directory)), executable_(std::move(executable)), os_(&os) {}

fs::Result<bool> XdgAutostart::is_enabled() {
  const std::filesystem::path path = entry_path();
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, *os_);
  if (!file) {
    if (file.error().not_found()) return false;
    return std::unexpected(file.error());
  }
  auto bytes = fs::read_all(file->get(), std::size_t{1} << 20, 512, path, *os_);
  if (!bytes) return std::unexpected(bytes.error());
  return autostart_entry_enabled(bytes->view());
}

// Any existing entry is replaced whole, so a "Hidden=true" set earlier disappears and the entry
// counts as enabled again.
fs::Result<void> XdgAutostart::enable() {
  if (auto made = fs::create_directories(directory_, 0777, *os_); !made) return made;
  const std::string temp_prefix = "." + std::string(kAutostartEntryName) + "-";
  return fs::atomic_replace(entry_path(), autostart_entry(executable_),
                            {.temp_prefix = temp_prefix, .temp_suffix = ".tmp", .mode = 0644},
                            *os_);
}

fs::Result<void> XdgAutostart::disable() {
  const std::filesystem::path path = entry_path();
  // An entry that is already gone counts as success, so disabling twice is harmless.
  if (os_->unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fs::Error{fs::Fault::System, errno, "unlink", path.string()});
  }
  return {};
}

std::expected<std::string, int> current_executable() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno);
  // readlink cuts a long path without an error, so a full buffer may hold only part of it; the
  // longest accepted path has 4095 bytes.
  if (static_cast<std::size_t>(n) == buffer.size()) return std::unexpected(ENAMETOOLONG);
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  // Linux adds this suffix to the link once the running file has been unlinked, as when an update
  // replaces it. "/opt/app (deleted)" becomes "/opt/app" again.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::unique_ptr<desktop::AutostartBackend> xdg_autostart(const std::filesystem::path& directory,
                                                         const std::string& executable) {
  return std::make_unique<XdgAutostart>(directory, executable, fs::Os::system());
}

}  // namespace quorlane::platform
