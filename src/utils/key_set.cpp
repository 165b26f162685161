#include "utils/key_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace varnel {

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

// The same hash the language tables use, kept to its low 32 bits: enough to
// place a key in any table that fits in memory and to skip most compares.
std::uint32_t hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

std::size_t KeySet::find_slot(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.size == kEmpty) return i;
    if (s.hash == hash && s.size == key.size() && (key.empty() || std::memcmp(s.data, key.data(), key.size()) == 0))
      return i;
  }
}

bool KeySet::contains(std::string_view key) const {
  if (size_ == 0) return false;
  return slots_[find_slot(key, hash_of(key))].size != kEmpty;
}

bool KeySet::insert(std::string_view key) {
  if (key.size() >= kEmpty) throw std::length_error("键过长");
  if (slots_.empty()) slots_.resize(1024);
  const std::uint32_t hash = hash_of(key);
  std::size_t i = find_slot(key, hash);
  if (slots_[i].size != kEmpty) return false;
  slots_[i] = Slot{store(key), static_cast<std::uint32_t>(key.size()), hash};
  ++size_;
  if (size_ * 4 > slots_.size() * 3) grow();
  return true;
}

void KeySet::insert_all(const KeySet& other) {
  // Room for both first: the other set's keys come in the order of its
  // slots, which in a smaller table would pile up into one long run.
  while ((size_ + other.size_) * 4 > slots_.size() * 3) grow();
  for (const Slot& s : other.slots_)
    if (s.size != kEmpty) insert(std::string_view(s.data, s.size));
}

void KeySet::grow() {
  std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 1024));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.size == kEmpty) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].size != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

const char* KeySet::store(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() > chunk_left_) {
    const std::size_t size = std::max(kChunkSize, key.size());
    chunks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not zero-filled
    chunk_next_ = chunks_.back().get();
    chunk_left_ = size;
  }
  char* at = chunk_next_;
  std::memcpy(at, key.data(), key.size());
  chunk_next_ += key.size();
  chunk_left_ -= key.size();
  return at;
}

namespace {

// Four bit positions per key by double hashing of the two halves of its hash.
constexpr int kProbes = 4;

std::size_t probe(std::size_t hash, int i, std::size_t mask) {
  const std::size_t h1 = hash, h2 = (hash >> 32) | 1;
  return (h1 + static_cast<std::size_t>(i) * h2) & mask;
}

}  // namespace

KeyFilter::KeyFilter(std::size_t expected_keys) {
  // ~16 bits a key, a power of two, at least 4,096 bits.
  std::size_t bits = 4096;
  while (bits < expected_keys * 16) bits *= 2;
  words_.assign(bits / 64, 0);
  mask_ = bits - 1;
}

std::size_t KeyFilter::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

void KeyFilter::add(std::size_t key_hash) {
  for (int i = 0; i < kProbes; ++i) {
    const std::size_t bit = probe(key_hash, i, mask_);
    words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool KeyFilter::may_contain(std::size_t key_hash) const {
  for (int i = 0; i < kProbes; ++i) {
    const std::size_t bit = probe(key_hash, i, mask_);
    if (!(words_[bit / 64] & (std::uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

}  // namespace varnel
