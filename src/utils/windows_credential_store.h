// The API keys' entry in the Windows Credential Manager, read and written
// without Qt, in exactly the form the window's credential store (QtKeychain)
// gives it, so that varnel-cli.exe finds what the window saved and the other
// way round.
//
// QtKeychain keeps an entry as a generic credential whose target name is the
// entry's key alone ("api_keys"; the service name "Varnel" is not part of it)
// and whose blob is the text's UTF-8 bytes. A text too long for one blob
// (2,560 bytes) is protected with DPAPI (CryptProtectData) and spread over
// the blob and the credential's attributes, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/credential_store.h"

namespace varnel {

// The target name QtKeychain gives the entry of service "Varnel", key "api_keys".
inline constexpr std::string_view kWindowsCredentialTarget = "api_keys";

#ifdef _WIN32
class WindowsCredentialStore final : public CredentialStore {
 public:
  explicit WindowsCredentialStore(std::string target = std::string(kWindowsCredentialTarget));

  std::optional<std::string> read() override;
  void write(const std::string& value) override;
  bool persistent() const override { return true; }

  // Deletes the entry; a missing entry is no error. Throws CredentialStoreError.
  void remove();

 private:
  std::string target_;
};

// Makes a WindowsCredentialStore the process-wide credential store
// (varnel-cli.exe's main() calls it before the first load_config).
void install_windows_credential_store();
#endif

}  // namespace varnel
