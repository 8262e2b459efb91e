#pragma once
// Byte buffers for secrets: private keys, verifiers, serialised identity state. The bytes are
// overwritten with zeros before any memory that held them is released, including the old
// buffer when the buffer grows.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlane::secret {

// Overwrites `size` bytes at `data` with zeros; the compiler cannot drop it.
void wipe(void* data, std::size_t size) noexcept;
// Overwrites the whole capacity of `text` with zeros and leaves it empty.
void wipe(std::string& text) noexcept;

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view copy);
  // Takes over the buffer of `text`; whatever stays behind in `text` is wiped.
  static Bytes adopt(std::string&& text) noexcept;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { wipe(text_); }

  std::size_t size() const noexcept { return text_.size(); }
  std::size_t capacity() const noexcept { return text_.capacity(); }
  bool empty() const noexcept { return text_.empty(); }
  char* data() noexcept { return text_.data(); }
  const char* data() const noexcept { return text_.data(); }
  std::string_view view() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }

  // Grows the capacity to at least `capacity`, wiping the old buffer.
  void reserve(std::size_t capacity);
  // Changes the size; new bytes are zero. Growth goes through `reserve`.
  void resize(std::size_t size);
  void append(std::string_view more);
  // Wipes the content and leaves the buffer empty.
  void clear() noexcept { wipe(text_); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  std::string text_;
};

// A text that, unlike `Bytes`, can be copied: each copy is deep and wiped the same way. For
// secrets that live inside records which are copied whole (a device key inside an identity).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(text_); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

}  // namespace quorlane::secret
