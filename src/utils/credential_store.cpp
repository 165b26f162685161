/*
 * Keeps the process-wide credential store behind a mutex and hands out shared pointers to it,
 * starting with one that holds its entry in memory.
 */
#include "utils/credential_store.h"

#include <utility>

namespace varnel {

std::optional<std::string> MemoryCredentialStore::read() {
  std::lock_guard lock(mutex_);
  return value_;
}

void MemoryCredentialStore::write(const std::string& value) {
  std::lock_guard lock(mutex_);
  value_ = value;
}

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> store = std::make_shared<MemoryCredentialStore>();
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  // The returned copy keeps this store alive for its caller even if another is installed
  // meanwhile.
  return inst.store;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  // Keeps the shared pointer non-null, so credential_store() never returns null.
  if (!store) store = std::make_shared<MemoryCredentialStore>();
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  inst.store = std::move(store);
}

}  // namespace varnel
