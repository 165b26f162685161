// The API keys of one run and how workers move between them.
//
// Every worker keeps the key it is using. When its request fails it moves on
// to the next usable key after *that* key, not after whatever key another
// worker happens to hold: two workers failing at once on the same key both
// land on the key after it instead of stepping the rotation twice and back
// onto the failed key. The shared position (where a new batch starts) only
// follows such a move while it still points at the failed key.
//
// A key the service will not serve again during the run (its daily quota is
// used up, or it is rejected as invalid) is set aside: no worker uses it
// again, and once every key is set aside nothing more may be sent.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace varnel::ai {

class KeyRing {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // keys in rotation order, kept as given. An empty entry is a usable key
  // only with allow_empty (a model server that takes no key).
  explicit KeyRing(std::vector<std::string> keys, bool allow_empty = false);

  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  std::size_t size() const { return keys_.size(); }
  const std::string& key(std::size_t i) const { return keys_.at(i); }
  const std::vector<std::string>& keys() const { return keys_; }

  // The shared position and its key.
  std::size_t position() const;
  std::string current() const;

  // Where a worker starts or goes on: i itself when it is not set aside,
  // else the next key after it that is not; npos when every key is set aside.
  std::size_t usable_from(std::size_t i) const;

  // After a failure with key i: the next key after i that is not set aside
  // (i itself when it is the only one left), circularly; npos when none is
  // left. The shared position moves there too if it still points at i.
  std::size_t rotate_after(std::size_t i);

  // Moves the shared position one entry on, whatever keys are set aside
  // (the model list tries every key in turn). Returns the new position.
  std::size_t advance();

  // Sets aside key i and every entry with the same text. True when it was
  // not set aside before (the caller then says so, once).
  bool set_aside(std::size_t i);
  bool is_set_aside(std::size_t i) const;
  // True when no usable key is left.
  bool all_set_aside() const;

 private:
  bool counts(std::size_t i) const { return allow_empty_ || !keys_[i].empty(); }
  std::size_t usable_from_locked(std::size_t i) const;

  std::vector<std::string> keys_;
  bool allow_empty_;
  mutable std::mutex mutex_;  // guards the two below
  std::size_t position_ = 0;
  std::vector<bool> set_aside_;
};

}  // namespace varnel::ai
