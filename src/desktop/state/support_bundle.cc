#include "desktop/state/support_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "common/save_failure.h"
#include "common/utf8.h"
#include "contract/redaction.h"

namespace quorlane::desktop::support_bundle {

namespace {

namespace stdfs = std::filesystem;

constexpr int kDeflateLevel = 6;
constexpr zip_uint16_t kDosTime = 0;                         // 00:00:00
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint32_t kUnixFileMode = 0100644;
constexpr std::size_t kMaxDepth = 32;

// Where the failure was the destination's, why it could not be written rides along.
contract::CommandError export_failed(const fs::SaveFailure& reason = {}) {
  return contract::CommandError("EXPORT_FAILED", "cannot write support bundle").with_reason(reason.code, reason.text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An archive built in memory.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (source_ != nullptr) {
      archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
      if (archive_ == nullptr) {
        zip_source_free(source_);
        source_ = nullptr;
      } else {
        zip_source_keep(source_);  // the bytes are read back after zip_close
      }
    }
    zip_error_fini(&error);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
  }

  bool ok() const { return archive_ != nullptr; }

  // Adds one entry: DEFLATE level 6, mode 0644, dated 1980-01-01 00:00.
  bool add(const std::string& name, std::string content) {
    const std::string& data = contents_.emplace_back(std::move(content));
    zip_source_t* entry = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (entry == nullptr) return false;
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(entry);
      return false;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    return zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kDeflateLevel) == 0 &&
           zip_file_set_dostime(archive_, i, kDosTime, kDosDate, 0) == 0 &&
           zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kUnixFileMode << 16) == 0;
  }

  std::expected<std::string, std::string> finish() {
    if (zip_close(archive_) != 0) return std::unexpected(std::string(zip_strerror(archive_)));
    archive_ = nullptr;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0) {
      return std::unexpected(std::string("cannot read the archive back"));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t n = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
      return std::unexpected(std::string("cannot read the archive back"));
    }
    return bytes;
  }

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::deque<std::string> contents_;  // must outlive zip_close
};

struct Candidate {
  std::string name;  // relative to the log directory, '/'-separated
  stdfs::path path;
  struct timespec modified{};
};

// Lists `dir` depth first, adding every regular file that may be packed. Nothing here fails:
// what cannot be listed, looked at or made canonical is passed over.
void collect(const stdfs::path& root, const stdfs::path& dir, std::size_t depth,
             std::vector<Candidate>& out) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path& path = it->path();
    std::string candidate = utf8::lossy(path.lexically_relative(root).native());
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    if (skip_packaged_log_name(candidate)) continue;
    struct stat meta{};
    if (::lstat(path.c_str(), &meta) != 0) continue;
    if (S_ISDIR(meta.st_mode)) {
      collect(root, path, depth + 1, out);
      continue;
    }
    if (!S_ISREG(meta.st_mode)) continue;  // links, devices, sockets
    std::error_code canonical_error;
    const stdfs::path canonical = stdfs::canonical(path, canonical_error);
    if (canonical_error) continue;
    const stdfs::path relative = canonical.lexically_relative(root);
    std::string name;
    bool inside = !relative.empty();
    for (const stdfs::path& part : relative) {
      if (part == ".." || part == "." || part.empty()) {
        inside = false;
        break;
      }
      if (!name.empty()) name += '/';
      name += utf8::lossy(part.native());
    }
    if (!inside || name.empty() || skip_packaged_log_name(name)) continue;
    out.push_back(Candidate{std::move(name), path, meta.st_mtim});
  }
}

bool is_app_log(std::string_view name) {
  return name == "app.log" || name == "app.log.1" || name == "app.log.2";
}

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Follows PEM blocks through a text fed in pieces, as redaction finds them: a line part
// "-----BEGIN LABEL-----" opens a block (LABEL: one or more characters other than '-', CR and
// LF), the next "-----END LABEL-----" closes it.
class PemTracker {
 public:
  // `open`: the text begins inside a block.
  explicit PemTracker(bool open = false) : open_(open) {}
  bool open() const { return open_; }

  // Feeds the next bytes; the number taken, which is fewer only when `stop_at_close` and a block
  // closed (then the count ends just after its END marker).
  std::size_t feed(std::string_view bytes, bool stop_at_close = false) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (step(bytes[i]) && stop_at_close) return i + 1;
    }
    return bytes.size();
  }

 private:
  enum class Phase { Dashes, Keyword, Label, Closing };

  // One byte; true when it completes the marker that closes a block.
  bool step(char c) {
    const std::string_view keyword = open_ ? "END " : "BEGIN ";
    switch (phase_) {
      case Phase::Dashes:
        if (c == '-') {
          ++count_;
        } else if (count_ >= 5 && c == keyword.front()) {
          phase_ = Phase::Keyword;
          count_ = 1;
        } else {
          count_ = 0;
        }
        return false;
      case Phase::Keyword:
        if (c != keyword[count_]) return restart(c);
        if (++count_ == keyword.size()) {
          phase_ = Phase::Label;
          count_ = 0;
        }
        return false;
      case Phase::Label:
        if (c == '\r' || c == '\n') return restart(c);
        if (c != '-') {
          ++count_;
          return false;
        }
        if (count_ == 0) return restart(c);
        phase_ = Phase::Closing;
        count_ = 1;
        return false;
      case Phase::Closing:
        if (c != '-') return restart(c);
        if (++count_ < 5) return false;
        phase_ = Phase::Dashes;
        count_ = 0;
        open_ = !open_;
        return !open_;
    }
    return false;
  }

  // A marker broke off at `c`, which may begin the dashes of the next one.
  bool restart(char c) {
    phase_ = Phase::Dashes;
    count_ = c == '-' ? 1 : 0;
    return false;
  }

  bool open_ = false;
  Phase phase_ = Phase::Dashes;
  std::size_t count_ = 0;
};

// Whether a PEM block is open at `offset` of the file: redaction of the whole file would replace
// what follows, up to the block's END marker. Nothing when the file cannot be read.
std::optional<bool> pem_open_at(int fd, std::size_t offset) {
  PemTracker tracker;
  std::string piece(std::min<std::size_t>(offset, std::size_t{1} << 20), '\0');
  for (std::size_t at = 0; at < offset;) {
    const std::size_t size = std::min(piece.size(), offset - at);
    if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0 || !read_exact(fd, piece.data(), size)) {
      return std::nullopt;
    }
    tracker.feed(std::string_view(piece.data(), size));
    at += size;
  }
  return tracker.open();
}

// The text to pack, before redaction: the whole file, or for a file over the limit its tail
// from a line start after a "[truncated]" line. A tail that begins inside a PEM block starts
// after the line that ends the block (it is empty when the block never ends), so redaction,
// which cannot see the cut block's BEGIN line, is handed none of its body. Nothing for what
// cannot be read or is not UTF-8.
std::optional<std::string> packable_text(const Candidate& c, std::size_t budget, fs::Os& os) {
  auto file = fs::open(c.path, O_RDONLY | O_NONBLOCK, 0, os);
  if (!file) return std::nullopt;
  struct stat meta{};
  if (::fstat(file->get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return std::nullopt;
  const auto size = static_cast<std::size_t>(meta.st_size);
  std::string text;
  if (size > kFileLimit && !is_app_log(c.name)) {
    // One byte more than the limit tells whether the tail begins at a line start.
    std::string tail(kFileLimit + 1, '\0');
    if (::lseek(file->get(), static_cast<off_t>(size - tail.size()), SEEK_SET) < 0 ||
        !read_exact(file->get(), tail.data(), tail.size())) {
      return std::nullopt;
    }
    std::size_t keep = tail.find('\n');
    if (keep != std::string::npos) {
      ++keep;
      auto inside = pem_open_at(file->get(), size - tail.size() + keep);
      if (!inside) return std::nullopt;
      if (*inside) {
        PemTracker rest(true);
        const std::size_t closed = keep + rest.feed(std::string_view(tail).substr(keep), true);
        keep = rest.open() ? std::string::npos : tail.find('\n', closed);
        if (keep != std::string::npos) ++keep;
      }
    }
    text = kTruncatedLine;
    if (keep != std::string::npos) text.append(tail, keep);
  } else {
    auto bytes = fs::read_all(file->get(), budget, size, c.path, os);
    if (!bytes) return std::nullopt;
    text.assign(bytes->view());
  }
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

}  // namespace

bool skip_packaged_log_name(std::string_view raw) {
  const std::string name = lower_ascii(raw);
  std::string_view rest = name;
  std::string_view last;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "journal" || part == "identity" || part == "enroll-state" ||
        part == "router-identity") {
      return true;
    }
    if (slash == std::string_view::npos) {
      last = part;
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  if (last.empty()) return false;
  if (last.starts_with(".identity-stage-") || last == "credentials.json") return true;
  static constexpr std::array<std::string_view, 11> kSuffixes = {
      ".zip", ".tmp", ".pem", ".key", ".csr", ".p8", ".p12", ".pfx", ".der", ".sqlite3", ".bak"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view s) { return last.ends_with(s); });
}

std::string default_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  return "halverine-router-diagnostics-" + std::string(stamp.data()) + ".zip";
}

std::expected<std::string, std::string> build_archive(const DiagnosticSnapshot& snapshot,
                                                      const stdfs::path& log_directory,
                                                      fs::Os& os) {
  ZipWriter zip;
  if (!zip.ok()) return std::unexpected(std::string("cannot start the archive"));
  if (!zip.add("last-diagnostics.json", snapshot.to_pretty_json())) {
    return std::unexpected(std::string("cannot add the snapshot"));
  }

  std::error_code ec;
  const stdfs::path root = stdfs::canonical(log_directory, ec);
  if (!ec && stdfs::is_directory(root, ec)) {
    std::vector<Candidate> files;
    collect(root, root, 0, files);

    // Choose the newest files first within the total bound; pack in listing order.
    std::vector<std::size_t> by_age(files.size());
    std::iota(by_age.begin(), by_age.end(), 0);
    std::stable_sort(by_age.begin(), by_age.end(), [&](std::size_t a, std::size_t b) {
      const auto& ma = files[a].modified;
      const auto& mb = files[b].modified;
      return ma.tv_sec != mb.tv_sec ? ma.tv_sec > mb.tv_sec : ma.tv_nsec > mb.tv_nsec;
    });
    std::vector<std::optional<std::string>> texts(files.size());
    std::size_t total = 0;
    for (std::size_t i : by_age) {
      auto text = packable_text(files[i], kTotalLimit - total, os);
      if (!text || text->size() > kTotalLimit - total) continue;
      total += text->size();
      texts[i] = std::move(text);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!texts[i]) continue;
      std::string redacted = contract::redaction::sanitize_text(*texts[i]);
      texts[i].reset();
      if (!zip.add("quorlane-logs/" + files[i].name, std::move(redacted))) {
        return std::unexpected("cannot add " + files[i].name);
      }
    }
  }
  return zip.finish();
}

std::expected<stdfs::path, contract::CommandError> export_support_bundle(
    const DiagnosticSnapshot& snapshot, const stdfs::path& log_directory,
    desktop::SaveDialog& dialog, const Options& options) {
  auto chosen = dialog.choose_zip_path(default_file_name(options.now));
  if (!chosen) return std::unexpected(contract::CommandError("DIALOG_CANCELLED", "export cancelled"));
  if (chosen->empty()) {
    return std::unexpected(contract::CommandError("INVALID_PATH", "export destination is empty"));
  }
  const stdfs::path parent = chosen->parent_path();
  if (parent.empty() || !chosen->has_filename()) return std::unexpected(export_failed());
  if (auto made = fs::create_directories(parent, 0777, *options.os); !made) {
    return std::unexpected(export_failed(fs::save_failure(made.error())));
  }
  auto bytes = build_archive(snapshot, log_directory, *options.os);
  if (!bytes) return std::unexpected(export_failed());
  if (auto written = fs::atomic_replace(*chosen, *bytes,
                                        {.temp_prefix = ".bundle-", .temp_suffix = ".tmp", .mode = 0600,
                                         .sync_directory = false},
                                        *options.os);
      !written) {
    return std::unexpected(export_failed(fs::save_failure(written.error())));
  }
  return *chosen;
}

}  // namespace quorlane::desktop::support_bundle
