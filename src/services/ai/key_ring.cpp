/*
 * Hands out positions in a fixed key list and remembers which entries are out of use, with one
 * mutex over the shared position and the flags. A worker asks usable_from for a start,
 * rotate_after once a request fails and set_aside for a dead key. usable_from_locked takes no lock
 * itself, since its callers already hold the non-recursive mutex.
 */
#include "services/ai/key_ring.h"

#include <utility>

namespace varnel::ai {

KeyRing::KeyRing(std::vector<std::string> keys, bool allow_empty)
    : keys_(std::move(keys)), allow_empty_(allow_empty), set_aside_(keys_.size(), false) {}

std::size_t KeyRing::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::string KeyRing::current() const {
  std::lock_guard lock(mutex_);
  return keys_.empty() ? std::string() : keys_[position_];
}

std::size_t KeyRing::usable_from_locked(std::size_t i) const {
  const std::size_t n = keys_.size();
  if (n == 0) return npos;
  for (std::size_t step = 0; step < n; ++step) {
    // Wraps round: with 3 keys and i = 2 the order is 2, 0, 1.
    const std::size_t k = (i + step) % n;
    if (!set_aside_[k]) return k;
  }
  return npos;
}

std::size_t KeyRing::usable_from(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return usable_from_locked(i);
}

std::size_t KeyRing::rotate_after(std::size_t i) {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return npos;
  const std::size_t next = usable_from_locked((i + 1) % keys_.size());
  if (next != npos && position_ == i) position_ = next;
  return next;
}

std::size_t KeyRing::advance() {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return 0;
  position_ = (position_ + 1) % keys_.size();
  return position_;
}

bool KeyRing::set_aside(std::size_t i) {
  std::lock_guard lock(mutex_);
  if (i >= keys_.size() || set_aside_[i]) return false;
  // Keys A, B, A: setting aside 0 flags 2 as well, so a later call for 2 returns false.
  for (std::size_t k = 0; k < keys_.size(); ++k)
    if (keys_[k] == keys_[i]) set_aside_[k] = true;
  return true;
}

bool KeyRing::is_set_aside(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return i < keys_.size() && set_aside_[i];
}

bool KeyRing::all_set_aside() const {
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < keys_.size(); ++k)
    if (counts(k) && !set_aside_[k]) return false;
  return true;
}

}  // namespace varnel::ai
