// The platform credential store (Windows Credential Manager, macOS Keychain,
// Secret Service or KWallet on Linux) through QtKeychain, behind the Qt-free
// CredentialStore interface.
//
// Every operation runs on one private Qt thread of the process and the caller
// waits for it at most a fixed time (two seconds unless told otherwise), so it
// works from any thread, with or without a Qt event loop, and a credential
// service that never answers (an unlock prompt nobody sees) costs a bounded
// wait. A job that timed out is left to finish on that thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "utils/credential_store.h"

namespace varnel {

// The entry that holds the API keys: service and key name of QtKeychain.
inline constexpr const char* kKeychainService = "Varnel";
inline constexpr const char* kKeychainEntry = "api_keys";
inline constexpr std::chrono::milliseconds kKeychainTimeout{2000};

class KeychainCredentialStore final : public CredentialStore {
 public:
  // Starts the private thread on first use. Without a Qt application object
  // (varnel-cli) it creates a QCoreApplication on the calling thread, which
  // must then be the main thread.
  KeychainCredentialStore(std::string service = kKeychainService,
                          std::string entry = kKeychainEntry,
                          std::chrono::milliseconds timeout = kKeychainTimeout);

  std::optional<std::string> read() override;
  void write(const std::string& value) override;
  bool persistent() const override { return true; }

  // Deletes the entry; a missing entry is no error. Throws CredentialStoreError.
  void remove();

  const std::string& service() const { return service_; }
  const std::string& entry() const { return entry_; }

 private:
  std::string service_;
  std::string entry_;
  std::chrono::milliseconds timeout_;
};

// What the window's and varnel-cli's main() call before the first load_config:
// makes a KeychainCredentialStore with these names the process-wide credential
// store. The window calls it after creating its QApplication. The private
// thread is stopped when the Qt application object goes away (or at exit when
// this created it).
void install_keychain_credential_store(const std::string& service = kKeychainService,
                                       const std::string& entry = kKeychainEntry);

}  // namespace varnel
