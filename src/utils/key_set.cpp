#include "utils/key_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace varnel {

namespace {

// A key's reference: its chunk in the high bits, the offset of its length
// in the low ones. A key too long for a chunk gets a chunk of its own.
constexpr unsigned kOffsetBits = 18;
constexpr std::size_t kChunkSize = std::size_t{1} << kOffsetBits;
constexpr std::size_t kMaxChunks = (std::size_t{1} << (32 - kOffsetBits)) - 1;  // the last would reach kEmpty

// A key's length, 7 bits a byte, low bits first (one byte below 128).
std::size_t length_bytes(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

}  // namespace

KeySet& KeySet::operator=(KeySet&& other) noexcept {
  if (this != &other) {
    slots_ = std::exchange(other.slots_, {});
    size_ = std::exchange(other.size_, 0);
    chunks_ = std::exchange(other.chunks_, {});
    tail_used_ = std::exchange(other.tail_used_, 0);
    tail_size_ = std::exchange(other.tail_size_, 0);
  }
  return *this;
}

std::string_view KeySet::key_at(std::uint32_t ref) const {
  const auto* at = reinterpret_cast<const unsigned char*>(chunks_[ref >> kOffsetBits].get()) +
                   (ref & (kChunkSize - 1));
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *at++;
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(at), n};
}

std::size_t KeySet::find_slot(std::string_view key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.ref == kEmpty) return i;
    if (s.hash == hash && key_at(s.ref) == key) return i;
  }
}

bool KeySet::contains(std::string_view key) const {
  if (size_ == 0) return false;
  return slots_[find_slot(key, KeyFilter::hash_of(key))].ref != kEmpty;
}

void KeySet::reserve(std::size_t keys) {
  std::size_t slots = std::max<std::size_t>(slots_.size(), 1024);
  while (keys * 4 > slots * 3) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

bool KeySet::insert(std::string_view key) {
  if (key.size() >= kEmpty) throw std::length_error("键过长");
  if (slots_.empty()) slots_.resize(1024);
  const std::uint32_t hash = KeyFilter::hash_of(key);  // the tables' own hash
  std::size_t i = find_slot(key, hash);
  if (slots_[i].ref != kEmpty) return false;
  slots_[i] = Slot{store(key), hash};
  ++size_;
  if (size_ * 4 > slots_.size() * 3) grow();
  return true;
}

std::size_t KeySet::count_not_in(std::span<const KeySet> others) const {
  std::size_t count = 0;
  for (const Slot& s : slots_) {
    if (s.ref == kEmpty) continue;
    const std::string_view key = key_at(s.ref);
    count += std::none_of(others.begin(), others.end(), [&](const KeySet& other) {
      return other.size_ != 0 && other.slots_[other.find_slot(key, s.hash)].ref != kEmpty;
    });
  }
  return count;
}

void KeySet::grow() { rehash(std::max<std::size_t>(slots_.size() * 2, 1024)); }

void KeySet::rehash(std::size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.ref == kEmpty) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].ref != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::uint32_t KeySet::store(std::string_view key) {
  const std::size_t need = length_bytes(key.size()) + key.size();
  if (need > tail_size_ - tail_used_) {
    if (chunks_.size() >= kMaxChunks) throw std::length_error("键过多");
    const std::size_t size = std::max(kChunkSize, need);
    chunks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not zero-filled
    // A chunk longer than the offsets reach holds this one key only.
    tail_size_ = size > kChunkSize ? need : size;
    tail_used_ = 0;
  }
  const auto ref = static_cast<std::uint32_t>(((chunks_.size() - 1) << kOffsetBits) | tail_used_);
  auto* at = reinterpret_cast<unsigned char*>(chunks_.back().get()) + tail_used_;
  for (std::size_t n = key.size();; n >>= 7) {
    *at++ = static_cast<unsigned char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  tail_used_ += need;
  return ref;
}

namespace {

// Four bits per key, all in one block of 512 bits (a cache line), so a
// lookup costs one memory access: the block comes from the hash's low bits,
// the four bits in it from 9-bit slices of a mix of all 32.
constexpr int kProbes = 4;
constexpr std::size_t kBlockBits = 512;

std::uint64_t mixed(std::uint32_t hash) { return std::uint64_t{hash} * 0x9E3779B97F4A7C15ull; }
std::size_t bit_in_block(std::uint64_t mix, int i) { return static_cast<std::size_t>(mix >> (55 - 9 * i)) & (kBlockBits - 1); }

}  // namespace

KeyFilter::KeyFilter(std::size_t expected_keys) {
  // ~16 bits a key, a power of two, at least 4,096 bits.
  std::size_t bits = 4096;
  while (bits < expected_keys * 16) bits *= 2;
  words_.assign(bits / 64, 0);
  block_mask_ = bits / kBlockBits - 1;
}

std::uint32_t KeyFilter::hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

void KeyFilter::add(std::uint32_t key_hash) {
  std::uint64_t* block = words_.data() + (key_hash & block_mask_) * (kBlockBits / 64);
  const std::uint64_t mix = mixed(key_hash);
  for (int i = 0; i < kProbes; ++i) {
    const std::size_t bit = bit_in_block(mix, i);
    block[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool KeyFilter::may_contain(std::uint32_t key_hash) const {
  const std::uint64_t* block = words_.data() + (key_hash & block_mask_) * (kBlockBits / 64);
  const std::uint64_t mix = mixed(key_hash);
  for (int i = 0; i < kProbes; ++i) {
    const std::size_t bit = bit_in_block(mix, i);
    if (!(block[bit / 64] & (std::uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

}  // namespace varnel
