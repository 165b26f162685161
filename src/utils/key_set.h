// Compact stand-ins for language tables where only keys matter:
//
// KeySet: distinct texts (language-table keys), each a 16-byte slot of an
// open-addressing table plus its bytes in the set's own storage; for "how
// many distinct keys", e.g. the hundreds of thousands of community-pack keys
// that no mod of the run uses, which would cost a whole table entry each.
//
// KeyFilter: a Bloom filter over keys, a few bits each: "may this key be
// there" is always true for a key added and rarely for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace varnel {

class KeySet {
 public:
  KeySet() = default;
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Adds key, copying its bytes into the set; true when it was not there.
  bool insert(std::string_view key);
  // Adds every key of `other`, copying their bytes.
  void insert_all(const KeySet& other);

  bool contains(std::string_view key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = kEmpty;
    std::uint32_t hash = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::size_t find_slot(std::string_view key, std::uint32_t hash) const;
  void grow();
  const char* store(std::string_view key);

  std::vector<Slot> slots_;  // a power of two, at most three quarters full
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;  // copied bytes; never moved
  std::size_t chunk_left_ = 0;
  char* chunk_next_ = nullptr;
};

class KeyFilter {
 public:
  // Sized for about `expected_keys` keys (fewer than 2% false answers then).
  explicit KeyFilter(std::size_t expected_keys);

  // The hash both take: the one language tables keep for each key
  // (OrderedMap::hash_at), so a table's keys need not be hashed again.
  static std::size_t hash_of(std::string_view key);

  void add(std::size_t key_hash);
  bool may_contain(std::size_t key_hash) const;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t mask_ = 0;  // bits - 1
};

}  // namespace varnel
