#include "utils/windows_credential_store.h"

#include <gtest/gtest.h>

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <string>

namespace varnel {
namespace {

constexpr std::size_t kMaxBlob = 5 * 512;  // as QtKeychain is built

// Writes a credential the way QtKeychain's Windows backend writes a short
// text: a generic credential named by the key alone, the UTF-8 bytes as blob.
void write_as_qtkeychain(const std::wstring& target, const std::string& text) {
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<wchar_t*>(target.c_str());
  cred.Comment = const_cast<wchar_t*>(L"QtKeychain");
  cred.Persist = CRED_PERSIST_ENTERPRISE;
  cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(text.data()));
  cred.CredentialBlobSize = static_cast<DWORD>(text.size());
  ASSERT_TRUE(::CredWriteW(&cred, 0)) << ::GetLastError();
}

// The keys the window saved (service "Varnel", key "api_keys") are what the
// command line reads by default.
TEST(WindowsCredentialStore, ReadsTheEntryTheWindowSaved) {
  WindowsCredentialStore store;
  store.remove();
  EXPECT_EQ(store.read(), std::nullopt);
  write_as_qtkeychain(L"api_keys", "key-1\nkey-2\n密钥-3");
  EXPECT_EQ(store.read(), "key-1\nkey-2\n密钥-3");
  store.remove();
  EXPECT_EQ(store.read(), std::nullopt);
  store.remove();  // a missing entry is no error
}

// Short texts stay a plain blob (as QtKeychain reads them); long ones go
// through DPAPI and the attributes, and both come back unchanged.
TEST(WindowsCredentialStore, ShortAndLongTextsComeBackUnchanged) {
  const std::string target = "varnel-test-" + std::to_string(::GetCurrentProcessId());
  WindowsCredentialStore store(target);
  std::string long_text;
  for (int i = 0; long_text.size() < 6000; ++i) long_text += "AIzaSy-key-number-" + std::to_string(i) + "\n";
  // Wine keeps no credential attributes, so a long text cannot come back there.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (const std::string& text : {std::string("one-key"), std::string(2559, 'k'), std::string(2560, 'k'), long_text}) {
    store.write(text);
    if (!wine || text.size() < kMaxBlob) EXPECT_EQ(store.read(), text) << text.size();
    CREDENTIALW* raw = nullptr;
    ASSERT_TRUE(::CredReadW(std::wstring(target.begin(), target.end()).c_str(), CRED_TYPE_GENERIC, 0, &raw));
    if (text.size() < kMaxBlob) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->CredentialBlob), raw->CredentialBlobSize), text);
      EXPECT_EQ(raw->AttributeCount, 0u);
    } else {
      EXPECT_EQ(raw->CredentialBlobSize, static_cast<DWORD>(kMaxBlob));
      if (!wine) EXPECT_GT(raw->AttributeCount, 0u);
    }
    ::CredFree(raw);
  }
  store.remove();
}

}  // namespace
}  // namespace varnel

#endif  // _WIN32
