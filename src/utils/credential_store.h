// Where the API keys are kept: one text entry of a credential store. This
// interface is Qt-free; the platform store (QtKeychain) is in keychain_store.h,
// and the program's main() installs it before the first load_config.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace varnel {

// A credential store that could not be reached or refused the operation;
// what() says why, in words fit for a log line (never the secret itself).
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of a credential store. Implementations may be called from any
// thread; each call returns or throws within a bounded time.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's text, or std::nullopt when there is no entry.
  // Throws CredentialStoreError.
  virtual std::optional<std::string> read() = 0;

  // Creates or replaces the entry. Throws CredentialStoreError.
  virtual void write(const std::string& value) = 0;

  // True when what is written outlives the process.
  virtual bool persistent() const = 0;
};

// Keeps the entry in memory for the life of the object: the stand-in where no
// platform store is installed or the platform store cannot be used.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read() override;
  void write(const std::string& value) override;
  bool persistent() const override { return false; }

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

// The process-wide store that load_config and save_config use: a
// MemoryCredentialStore until another one is installed.
std::shared_ptr<CredentialStore> credential_store();

// Replaces the process-wide store (nullptr installs a fresh memory store).
// Installing a store also clears what the configuration store remembered
// about the previous one (its in-memory fallback and its one warning).
void install_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace varnel
