/*
 * Holds secrets in strings and zeroes a buffer before it is given up. `Bytes` grows by copying
 * into a larger string and wiping the old one, since the string's own reallocation would free the
 * old bytes unwiped. Moves wipe the source too, because a short string kept inside the object is
 * copied, not handed over.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace quorlane::secret {

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // Resizing up to the capacity never reallocates, and makes every byte of the buffer ours to
  // overwrite.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

Bytes::Bytes(std::string_view copy) {
  text_.reserve(copy.size());
  text_.append(copy);
}

Bytes Bytes::adopt(std::string&& text) noexcept {
  Bytes bytes;
  bytes.text_ = std::move(text);
  wipe(text);
  return bytes;
}

Bytes::Bytes(Bytes&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

void Bytes::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(text_);
  wipe(text_);
  text_ = std::move(grown);
}

void Bytes::resize(std::size_t size) {
  // At least doubling keeps repeated growth cheap: from capacity 20, a size of 21 reserves 40.
  if (size > text_.capacity()) reserve(std::max(size, 2 * text_.capacity()));
  text_.resize(size);
}

void Bytes::append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) {
    reserve(std::max(text_.size() + more.size(), 2 * text_.capacity()));
  }
  text_.append(more);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Wiped before the copy, which may release the old buffer. The self-check keeps this from
    // erasing the source.
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

}  // namespace quorlane::secret
