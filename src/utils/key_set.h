// A set of distinct texts (language-table keys) held compactly: each one a
// 16-byte slot of an open-addressing table, its bytes either in the set's
// own storage or, for views, wherever they already live.
//
// Used where only "is this key there" and "how many distinct keys" matter,
// e.g. for the hundreds of thousands of community-pack keys that no mod of
// the run uses, which would cost a whole table entry each.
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
  bool insert(std::string_view key) { return add(key, true); }
  // Adds key without copying it: its bytes must stay unchanged while the set
  // lives. True when it was not there.
  bool insert_view(std::string_view key) { return add(key, false); }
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

  bool add(std::string_view key, bool copy);
  std::size_t find_slot(std::string_view key, std::uint32_t hash) const;
  void grow();
  const char* store(std::string_view key);

  std::vector<Slot> slots_;  // a power of two, at most three quarters full
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;  // copied bytes; never moved
  std::size_t chunk_left_ = 0;
  char* chunk_next_ = nullptr;
};

}  // namespace varnel
