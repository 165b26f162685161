/*
 * Reads, writes and deletes one generic credential, found by its target name in UTF-16. write()
 * puts a short text into the blob as it is; a longer one is protected with DPAPI first and split
 * over blob and attributes. read() tells the two forms apart by the attribute count alone, so both
 * methods must change together. A failed credential or DPAPI call becomes a CredentialStoreError
 * with the Windows error number, except that a missing entry is a normal outcome of read() and
 * remove().
 */
#include "utils/windows_credential_store.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace varnel {

namespace {

// QtKeychain's own names for what it writes.
constexpr const wchar_t* kComment = L"QtKeychain";
constexpr const wchar_t* kAttributeKeyword = L"QtKeychain Attrib";
constexpr const wchar_t* kProtectedDescription = L"QtKeychain-encrypted data";
// The blob's limit as QtKeychain is built (the current Windows SDK: 5 * 512);
// MinGW's header still says 512.
constexpr std::size_t kMaxBlob = 5 * 512;
constexpr std::size_t kAttributeChunk = 256;
constexpr std::size_t kMaxAttributes = 64;

// The first call has no output buffer and only returns the length in UTF-16 units; the second
// fills the string. Empty input returns early because the API rejects a length of 0.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

[[noreturn]] void fail(const std::string& what, DWORD error) {
  throw CredentialStoreError("Windows 凭据管理器" + what + "失败 (错误 " + std::to_string(error) + ")");
}

// The blob and attributes lie inside the block CredReadW allocates, so read() copies them out
// before this frees it.
struct CredentialDeleter {
  void operator()(CREDENTIALW* c) const { ::CredFree(c); }
};

}  // namespace

WindowsCredentialStore::WindowsCredentialStore(std::string target) : target_(std::move(target)) {}

std::optional<std::string> WindowsCredentialStore::read() {
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(wide(target_).c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    fail("读取", error);
  }
  const std::unique_ptr<CREDENTIALW, CredentialDeleter> cred(raw);
  const auto* blob = reinterpret_cast<const char*>(cred->CredentialBlob);
  std::string bytes(blob, blob + cred->CredentialBlobSize);
  if (cred->AttributeCount == 0) return bytes;

  // A long text: DPAPI-protected, its bytes continued in the attributes.
  for (DWORD i = 0; i < cred->AttributeCount; ++i) {
    const auto* value = reinterpret_cast<const char*>(cred->Attributes[i].Value);
    bytes.append(value, value + cred->Attributes[i].ValueSize);
  }
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) fail("解密", ::GetLastError());
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return text;
}

void WindowsCredentialStore::write(const std::string& value) {
  const std::wstring target = wide(target_);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = const_cast<wchar_t*>(target.c_str());
  cred.Comment = const_cast<wchar_t*>(kComment);
  cred.Persist = CRED_PERSIST_ENTERPRISE;

  // Declared outside the branch because the credential only points into these buffers; they must
  // stay alive and unmoved until CredWriteW returns.
  std::string protected_bytes;
  std::vector<CREDENTIAL_ATTRIBUTEW> attributes;
  // 2,559 bytes still go in plain, 2,560 are protected. DPAPI output is longer than its input, so
  // a protected text has at least one attribute, which read() relies on.
  if (value.size() < kMaxBlob) {
    cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
  } else {
    DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, kProtectedDescription, nullptr, nullptr, nullptr, 0, &out))
      fail("加密", ::GetLastError());
    protected_bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    // The capacity is 2,560 + 256 * 64 = 18,944 protected bytes.
    if (protected_bytes.size() > kMaxBlob + kAttributeChunk * kMaxAttributes)
      throw CredentialStoreError("API 密钥太长，Windows 凭据管理器无法保存");
    std::size_t pos = std::min<std::size_t>(protected_bytes.size(), kMaxBlob);
    cred.CredentialBlob = reinterpret_cast<BYTE*>(protected_bytes.data());
    cred.CredentialBlobSize = static_cast<DWORD>(pos);
    // 3,000 protected bytes give a blob of 2,560 and attributes of 256 and 184.
    while (pos < protected_bytes.size()) {
      const std::size_t n = std::min(kAttributeChunk, protected_bytes.size() - pos);
      CREDENTIAL_ATTRIBUTEW a{};
      a.Keyword = const_cast<wchar_t*>(kAttributeKeyword);
      a.Value = reinterpret_cast<BYTE*>(protected_bytes.data() + pos);
      a.ValueSize = static_cast<DWORD>(n);
      attributes.push_back(a);
      pos += n;
    }
    cred.AttributeCount = static_cast<DWORD>(attributes.size());
    // Taken after the loop, since push_back may move the vector's storage.
    cred.Attributes = attributes.data();
  }
  if (!::CredWriteW(&cred, 0)) fail("写入", ::GetLastError());
}

void WindowsCredentialStore::remove() {
  if (!::CredDeleteW(wide(target_).c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_NOT_FOUND) fail("删除", error);
  }
}

void install_windows_credential_store() { install_credential_store(std::make_shared<WindowsCredentialStore>()); }

}  // namespace varnel

#endif  // _WIN32
