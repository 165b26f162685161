// Compact stand-ins for language tables where only keys matter:
//
// KeySet: distinct texts (language-table keys), each an 8-byte slot of an
// open-addressing table plus its bytes (after a length byte or few) in the
// set's own storage; for "how many distinct keys", e.g. the hundreds of
// thousands of community-pack keys that no mod of the run uses, which would
// cost a whole table entry each.
//
// KeyFilter: a Bloom filter over keys, a few bits each: "may this key be
// there" is always true for a key added and rarely for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace varnel {

class KeySet {
 public:
  KeySet() = default;
  KeySet(KeySet&& other) noexcept { *this = std::move(other); }
  KeySet& operator=(KeySet&& other) noexcept;  // `other` ends empty
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Adds key, copying its bytes into the set; true when it was not there.
  bool insert(std::string_view key);
  // Room for about `keys` keys without growing.
  void reserve(std::size_t keys);

  bool contains(std::string_view key) const;
  // How many of this set's keys none of `others` holds: with the sizes, the
  // distinct keys of several sets are counted without a set of them all.
  std::size_t count_not_in(std::span<const KeySet> others) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // Where a key's bytes are: its chunk and the offset of its length in it.
  struct Slot {
    std::uint32_t ref = kEmpty;
    std::uint32_t hash = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::string_view key_at(std::uint32_t ref) const;
  std::size_t find_slot(std::string_view key, std::uint32_t hash) const;
  void grow();
  void rehash(std::size_t slots);  // a power of two
  std::uint32_t store(std::string_view key);

  std::vector<Slot> slots_;  // a power of two, at most three quarters full
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;  // never moved once filled
  std::size_t tail_used_ = 0;                    // bytes used of the last chunk
  std::size_t tail_size_ = 0;                    // and its size (0: no room)
};

class KeyFilter {
 public:
  // Sized for about `expected_keys` keys (fewer than 2% false answers then).
  explicit KeyFilter(std::size_t expected_keys);

  // The hash both take: the one language tables keep for each key
  // (OrderedMap::hash_at), so a table's keys need not be hashed again.
  static std::uint32_t hash_of(std::string_view key);

  void add(std::uint32_t key_hash);
  bool may_contain(std::uint32_t key_hash) const;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t block_mask_ = 0;  // blocks of 512 bits - 1
};

}  // namespace varnel
