/*
 * Decides from an address's parts whether requests may go there, and builds the final request
 * address. libcurl splits the address first, so the scheme and host judged here are the ones it
 * will connect to. The host is then sorted into loopback, local network or public, and
 * request_url() accepts plain http only for the first two. endpoint_problem() runs that same
 * construction and turns its exception into text. The official base URL is shared by the whole
 * process behind a mutex, and libcurl's global set-up runs before a URL handle is created.
 */
#include "services/ai/endpoint_policy.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "services/ai/redaction.h"
#include "utils/text.h"

namespace varnel::ai {

namespace {

// A function-local static is built on first use, so the setting also works when called while other
// globals are still being initialized.
std::mutex& official_url_mutex() {
  static std::mutex m;
  return m;
}

std::string& official_url_storage() {
  static std::string url = "https://generativelanguage.googleapis.com/v1beta/openai";
  return url;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The address parsed by libcurl, the way libcurl will read it when it connects.
UrlHandle parsed_url(const std::string& url) {
  ensure_curl_initialized();
  UrlHandle u(curl_url());
  // Flags of 0 let libcurl guess no scheme: "example.com/v1" fails to parse, so callers get a null
  // handle, just as when no handle could be created.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// Copies the part into a std::string and frees libcurl's buffer. A part that is absent or cannot
// be read comes back as an empty string, so callers test for empty.
std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Strict dotted decimal a.b.c.d (the form libcurl normalizes every IPv4
// spelling to before it connects).
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  std::size_t part = 0, pos = 0;
  while (part < 4) {
    std::size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // An empty group ("1..2.3") is refused here, and the limit of three digits keeps std::stoi
    // from overflowing.
    if (end == pos || end - pos > 3) return std::nullopt;
    const int v = std::stoi(std::string(s.substr(pos, end - pos)));
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<unsigned char>(v);
    if (part < 4) {
      if (end >= s.size() || s[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != s.size()) {
      // Text after the fourth number, as in "10.0.0.1.example.com", makes it a name rather than an
      // address.
      return std::nullopt;
    }
  }
  return out;
}

HostReach classify_ipv4(const std::array<unsigned char, 4>& a) {
  if (a[0] == 127) return HostReach::kLoopback;
  if (a[0] == 10) return HostReach::kLocalNetwork;                             // 10/8
  // The mask keeps the top four bits, so second bytes 16 to 31 match: 31 & 0xF0 is 16, while 32 &
  // 0xF0 is 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return HostReach::kLocalNetwork;     // 172.16/12
  if (a[0] == 192 && a[1] == 168) return HostReach::kLocalNetwork;             // 192.168/16
  if (a[0] == 169 && a[1] == 254) return HostReach::kLocalNetwork;             // 169.254/16
  // The top two bits must be 01, which covers second bytes 64 to 127.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return HostReach::kLocalNetwork;     // 100.64/10
  return HostReach::kPublic;
}

}  // namespace

// libcurl's global state is set up once per process; easy handles are then
// independent and may be used on any number of threads at once.
void ensure_curl_initialized() {
  static std::once_flag once;
  // Threads arriving during the first call wait until it has finished, so none goes on with
  // libcurl half set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_official_base_url(std::string url) {
  std::lock_guard lock(official_url_mutex());
  official_url_storage() = std::move(url);
}

std::string official_base_url() {
  std::lock_guard lock(official_url_mutex());
  // Returned as a copy made under the lock, so a later set_official_base_url() cannot change a
  // string a caller is using.
  return official_url_storage();
}

std::optional<std::string> trimmed_endpoint(const std::optional<std::string>& endpoint) {
  if (endpoint && !endpoint->empty()) return std::string(text::trim(*endpoint));
  return std::nullopt;
}

std::string base_url_for(const std::optional<std::string>& endpoint) {
  const std::optional<std::string> custom = trimmed_endpoint(endpoint);
  // An endpoint of spaces is present but empty after trimming, hence the second test.
  return custom && !custom->empty() ? *custom : official_base_url();
}

HostReach classify_host(std::string_view host_in) {
  std::string host = text::ascii_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string literal = host.substr(1, host.size() - 2);
    // inet_pton does not take a zone, so "fe80::1%25eth0" is cut to "fe80::1" before parsing.
    if (const auto pct = literal.find('%'); pct != std::string::npos) literal.resize(pct);  // zone id
    unsigned char b[16];
    if (inet_pton(AF_INET6, literal.c_str(), b) != 1) return HostReach::kPublic;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback6)) return HostReach::kLoopback;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(b, b + 12, kMapped)) return classify_ipv4({b[12], b[13], b[14], b[15]});
    // Clearing the lowest bit lets first bytes 0xFC and 0xFD both match.
    if ((b[0] & 0xFE) == 0xFC) return HostReach::kLocalNetwork;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return HostReach::kLocalNetwork;  // fe80::/10
    return HostReach::kPublic;
  }
  if (auto v4 = parse_ipv4(host)) return classify_ipv4(*v4);
  // Done after the IPv4 attempt, so "127.0.0.1." is not taken as loopback: it loses its dot here
  // and the digits-and-dots test below makes it public.
  if (!host.empty() && host.back() == '.') host.pop_back();  // "gpu-box.local." is the same name
  if (host.empty()) return HostReach::kPublic;
  if (host == "localhost") return HostReach::kLoopback;
  // Anything made of digits and dots alone is a malformed address, not a name.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return HostReach::kPublic;
  if (host.find('.') == std::string::npos) {
    // A dotless name, unless it is a number that a resolver reads as an
    // address ("0x7f000001").
    const bool hex_number = host.size() > 2 && host.compare(0, 2, "0x") == 0 &&
                            host.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
    return hex_number ? HostReach::kPublic : HostReach::kLocalNetwork;
  }
  // The leading dot makes the suffix match a whole label: "nas.lan" is local, "nas.mylan" is not.
  for (std::string_view suffix : {".local", ".lan", ".home.arpa"})
    if (ends_with(host, suffix)) return HostReach::kLocalNetwork;
  return HostReach::kPublic;
}

bool is_local_endpoint(std::string_view url) {
  const std::string text(text::trim(url));
  if (text.empty()) return false;
  const UrlHandle u = parsed_url(text);
  if (!u) return false;
  const std::string scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return false;
  // Both loopback and local network count as local. An address whose host cannot be read gives an
  // empty string, which classify_host() calls public.
  return classify_host(url_part(u.get(), CURLUPART_HOST)) != HostReach::kPublic;
}

std::optional<std::string> plain_lan_host(std::string_view url) {
  const UrlHandle u = parsed_url(std::string(url));
  if (!u || text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME)) != "http") return std::nullopt;
  std::string host = url_part(u.get(), CURLUPART_HOST);
  // Loopback is left out because that traffic stays on this computer. The url is parsed as given,
  // without the trimming is_local_endpoint() does.
  if (classify_host(host) != HostReach::kLocalNetwork) return std::nullopt;
  return host;
}

std::string request_url(std::string_view base_url, std::string_view path,
                        const std::optional<std::string>& key_query,
                        const std::vector<std::string>& secrets) {
  ensure_curl_initialized();
  UrlHandle u(curl_url());
  if (!u) throw EndpointError("内存不足，无法创建请求地址");
  const std::string base(base_url);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    throw EndpointError("无效的API地址 (需要以 https:// 开头的完整地址): " + redact(base, secrets));

  const std::string scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (scheme != "https" && !(scheme == "http" && classify_host(host) != HostReach::kPublic))
    throw EndpointError("不安全或不支持的API地址: " + redact(base, secrets) +
                        " (密钥不能以明文发送，请使用 https://；http:// 仅可用于本机或局域网地址)");

  // Exactly one "/" between the base path and the request's path.
  std::string base_path = url_part(u.get(), CURLUPART_PATH);
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/v1beta/openai/" and "/chat/completions" join as "/v1beta/openai/chat/completions". A base
  // with no path of its own gives "/chat/completions", since its lone "/" was stripped.
  const std::string full_path = base_path + "/" + std::string(path);
  // Setting a part to null removes it. A query already in the base URL is kept.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(u.get(), CURLUPART_PATH, full_path.c_str(), 0) != CURLUE_OK)
    throw EndpointError("无效的API地址: " + redact(base, secrets));
  if (key_query) {
    const std::string param = "key=" + *key_query;
    // Appending keeps the base URL's own query and adds "&" where needed. Encoding spares the
    // first "=", so a key containing "&" or "+" still arrives as one value.
    if (curl_url_set(u.get(), CURLUPART_QUERY, param.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
      throw EndpointError("无法把API密钥加入请求地址");
  }
  std::string url = url_part(u.get(), CURLUPART_URL);
  if (url.empty()) throw EndpointError("无效的API地址: " + redact(base, secrets));
  return url;
}

std::optional<std::string> endpoint_problem(std::string_view base_url, const std::vector<std::string>& secrets) {
  try {
    // The built address is dropped; only whether it throws matters. Going through request_url()
    // keeps this check and real requests under the same rules.
    request_url(base_url, "chat/completions", std::nullopt, secrets);
  } catch (const std::exception& e) {
    return redact(e.what(), secrets);
  }
  return std::nullopt;
}

}  // namespace varnel::ai
