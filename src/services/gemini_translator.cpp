/*
 * Turns batches of texts into translations by calling an OpenAI-style chat endpoint through
 * libcurl, and also lists the models that endpoint offers. For each attempt, a batch call picks a
 * key, fills the prompt with the items still pending, posts it through a new HttpClient, reads a
 * list of strings out of the answer and compares format codes with the source; items that fail
 * stay pending for the next attempt. Worker threads share the key ring, the per-key hold times,
 * the next request slot and the first stop reason, while the pending list and key index belong to
 * one call. Failures come back as per-item results with the source text kept, not as exceptions.
 * The secrets list has to be filled before anything is logged, because error texts are passed
 * through redaction on their way to logs and exceptions.
 */
#include "services/gemini_translator.h"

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
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <numeric>
#include <regex>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include "utils/logger_setup.h"
#include "utils/text.h"

namespace varnel {

namespace {

// ------------------------------------------------------------ settings ----

std::mutex& official_url_mutex() {
  // A function-local static is built on first use, so the mutex already exists even if another
  // static initializer sets the URL before main.
  static std::mutex m;
  return m;
}

// Hands out a bare reference and takes no lock itself; callers must hold official_url_mutex() for
// as long as they use it.
std::string& official_url_storage() {
  static std::string url = "https://generativelanguage.googleapis.com/v1beta/openai";
  return url;
}

constexpr std::string_view kRedacted = "***";
// An answer larger than this is refused rather than held in memory.
constexpr std::size_t kMaxResponseBytes = 64u * 1024u * 1024u;
// How much of a server's error text goes into an error message.
constexpr std::size_t kMaxErrorTextChars = 2000;

// ---------------------------------------------------------------- curl ----

// libcurl's global state is set up once per process; easy handles are then
// independent and may be used on any number of threads at once.
void ensure_curl_initialized() {
  static std::once_flag once;
  // Threads that arrive during the first call block until it has finished, so none of them creates
  // a handle on half-built global state.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback hosts never go through a proxy; a no_proxy list the user set for
// libcurl is kept.
const std::string& no_proxy_list() {
  // Built on the first call and then fixed for the process; later changes to the environment are
  // not seen. The value is passed as an explicit curl option, which replaces curl's own reading of
  // the variable, so the user's list has to be copied in here.
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v && *v) {
        l += ',';
        l += v;
        break;
      }
    }
    return l;
  }();
  return list;
}

// One deleter type with an overload per handle kind, so that each unique_ptr below frees its
// handle with the matching libcurl function on every exit path, exceptions included.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Filled by both callbacks below while curl_easy_perform runs, so it has to stay alive for the
// whole transfer.
struct ResponseBuffer {
  std::string body;
  bool too_large = false;
  std::optional<std::string> retry_after;  // the last Retry-After header seen
};

// Keeps the Retry-After header of the answer; other headers are not needed.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buf = static_cast<ResponseBuffer*>(user);
  const std::size_t n = size * count;
  // curl passes header bytes without a terminating zero, so the length must travel with the
  // pointer.
  const std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  // Header names are case-insensitive, hence the lower-casing. "Retry-After: 30" stores "30"; a
  // line that ends right at the colon is ignored.
  if (line.size() > kName.size() && text::ascii_lower(line.substr(0, kName.size())) == kName)
    buf->retry_after = std::string(text::trim(line.substr(kName.size())));
  // Returning anything but the full count would make curl abort the transfer, so headers that are
  // not wanted are reported as consumed too.
  return n;
}

// Called once per received chunk, so the body grows over many calls.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buf = static_cast<ResponseBuffer*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the buffer never grows past the limit; a body of exactly the limit
  // is still accepted.
  if (buf->body.size() + n > kMaxResponseBytes) {
    // The flag lets perform tell this deliberate abort from a genuine write error, since curl
    // reports the same code for both.
    buf->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  buf->body.append(data, n);
  return n;
}

// curl allocates the part and the caller must release it with curl_free, so it is copied into a
// string first. A missing part and a failed lookup both come back as an empty string.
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
    // One to three digits per number, which also keeps std::stoi far away from overflow; "999"
    // gets through here and is refused by the range test below.
    if (end == pos || end - pos > 3) return std::nullopt;
    const int v = std::stoi(std::string(s.substr(pos, end - pos)));
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<unsigned char>(v);
    if (part < 4) {
      if (end >= s.size() || s[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != s.size()) {
      return std::nullopt;
    }
  }
  return out;
}

HostReach classify_ipv4(const std::array<unsigned char, 4>& a) {
  if (a[0] == 127) return HostReach::kLoopback;
  if (a[0] == 10) return HostReach::kLocalNetwork;                             // 10/8
  // The mask keeps the high four bits, so second bytes 16 to 31 match: 31 is 0x1F and masks to 16,
  // while 32 masks to 32.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return HostReach::kLocalNetwork;     // 172.16/12
  if (a[0] == 192 && a[1] == 168) return HostReach::kLocalNetwork;             // 192.168/16
  if (a[0] == 169 && a[1] == 254) return HostReach::kLocalNetwork;             // 169.254/16
  // Keeping the top two bits matches second bytes 64 to 127.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return HostReach::kLocalNetwork;     // 100.64/10
  // Whatever matches no range counts as public, the stricter outcome, because url_for then insists
  // on https.
  return HostReach::kPublic;
}

}  // namespace

// Judges the host by its text alone, with no name lookup. The result decides whether url_for
// accepts plain http, so each form that is not recognized falls back to kPublic.
HostReach classify_host(std::string_view host_in) {
  std::string host = text::ascii_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string literal = host.substr(1, host.size() - 2);
    // inet_pton does not accept a zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
    if (const auto pct = literal.find('%'); pct != std::string::npos) literal.resize(pct);  // zone id
    unsigned char b[16];
    if (inet_pton(AF_INET6, literal.c_str(), b) != 1) return HostReach::kPublic;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, kLoopback6)) return HostReach::kLoopback;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(b, b + 12, kMapped)) return classify_ipv4({b[12], b[13], b[14], b[15]});
    // Masking off the lowest bit lets one comparison cover both 0xFC and 0xFD as first byte.
    if ((b[0] & 0xFE) == 0xFC) return HostReach::kLocalNetwork;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return HostReach::kLocalNetwork;  // fe80::/10
    return HostReach::kPublic;
  }
  // Runs before the trailing dot is dropped. "127.0.0.1." is therefore not read as an address; it
  // reaches the digits-and-dots test below and counts as public.
  if (auto v4 = parse_ipv4(host)) return classify_ipv4(*v4);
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
  // The leading dot is part of each suffix, so "box.lan" matches but "box.wlan" does not.
  for (std::string_view suffix : {".local", ".lan", ".home.arpa"})
    if (ends_with(host, suffix)) return HostReach::kLocalNetwork;
  return HostReach::kPublic;
}

namespace {

// Every byte outside the URL-unreserved set as %XX, the form a key takes in a query.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes have to be read as unsigned: with a signed char, a byte of 0x80 or more would be
  // negative and index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low half: '+' is 0x2B, so it becomes "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The secrets must be non-empty and sorted longest first. An empty one would match at every
// position and the loop would never end; secret_forms drops empty keys for that reason.
std::string redact_all(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      // Moves past the inserted mark so that it is not searched again; a secret consisting of "*"
      // would otherwise match its own replacement forever.
      pos += kRedacted.size();
    }
  }
  return out;
}

// The keys and their URL-encoded forms, longest first, so that a key that
// holds another key is replaced as a whole.
std::vector<std::string> secret_forms(const std::vector<std::string>& keys) {
  // For the keys "ab" and "abc+" the result is "abc%2B", "abc+", "ab". If "ab" were replaced
  // first, the rest of the longer key would stay readable.
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (k.empty()) continue;
    out.push_back(k);
    std::string encoded = percent_encode(k);
    if (encoded != k) out.push_back(std::move(encoded));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // The tie-break on the text puts equal strings next to each other, which std::unique needs in
    // order to remove duplicates.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes of multi-byte UTF-8 characters could be negative and would pass for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// ---------------------------------------------------------- translation ----

std::size_t current_thread_id() { return spdlog::details::os::thread_id(); }

// The last n characters of s (characters, not bytes).
std::string last_chars(std::string_view s, std::size_t n) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Notes the byte offset at which each character starts; decode_one moves pos on to the next
    // character.
    starts.push_back(pos);
    text::decode_one(s, pos);
  }
  if (starts.size() <= n) return std::string(s);
  // With ten characters and n = 4 this cuts at starts[6], the seventh character, so a multi-byte
  // character is never split.
  return std::string(s.substr(starts[starts.size() - n]));
}

std::string build_request_body(const std::string& model, const std::string& prompt,
                               bool use_grounding) {
  json::Object body;
  body.set("model", model);
  body.set("messages", json::Array{json::Object{{"role", "user"}, {"content", prompt}}});
  // Asks the model for a JSON object, not a bare array, which is why _parse_response also looks
  // for the list among an object's members.
  body.set("response_format", json::Object{{"type", "json_object"}});
  // An endpoint may refuse these two fields; translate_batch_result recognizes that refusal and
  // sends the batch again without them.
  if (use_grounding) {
    body.set("tools", json::Array{json::Object{{"type", "google_search_retrieval"}}});
    body.set("tool_choice", "auto");
  }
  return json::to_compact_text(body, json::SurrogatePolicy::kEscape);
}

// choices[0].message.content of a chat-completion answer: a text, or nothing
// when the content is null or missing.
std::optional<std::string> first_choice_content(const json::Value& answer) {
  // Each step yields null when the previous one is missing or has the wrong type, so a misshapen
  // answer ends in one of the throws below and never in a null dereference.
  const json::Object* root = answer.if_object();
  const json::Value* choices = root ? root->find("choices") : nullptr;
  const json::Array* list = choices ? choices->if_array() : nullptr;
  if (!list || list->empty()) throw std::runtime_error("AI响应中没有任何结果 (choices 为空或缺失)");
  const json::Object* choice = list->front().if_object();
  const json::Value* message = choice ? choice->find("message") : nullptr;
  const json::Object* msg = message ? message->if_object() : nullptr;
  if (!msg) throw std::runtime_error("AI响应的第一个结果中没有 message");
  const json::Value* content = msg->find("content");
  // Null content is not an exception here; _parse_response treats the missing text like an empty
  // answer, and the attempt fails there.
  if (!content || content->is_null()) return std::nullopt;
  if (const std::string* s = content->if_string()) return *s;
  throw std::runtime_error("AI响应的 message.content 不是文本");
}

}  // namespace

// Takes effect for clients created afterwards. client_for reads the URL for each new client, so a
// request already under way keeps the old one.
void set_official_base_url(std::string url) {
  std::lock_guard lock(official_url_mutex());
  official_url_storage() = std::move(url);
}

std::string official_base_url() {
  std::lock_guard lock(official_url_mutex());
  // The copy for the caller is made before the lock is released, so no reference to the shared
  // string leaves this function.
  return official_url_storage();
}

// ---------------------------------------------------------- HttpClient ----

HttpClient::HttpClient(std::string base_url, std::string bearer_token,
                       std::optional<std::string> key_query, double timeout_seconds,
                       std::vector<std::string> secrets)
    : base_url_(std::move(base_url)),
      bearer_token_(std::move(bearer_token)),
      key_query_(std::move(key_query)),
      timeout_seconds_(timeout_seconds),
      secrets_(secret_forms(secrets)) {
  // The client's own credentials are always secret, whatever the caller passed.
  std::vector<std::string> own;
  if (key_query_) own.push_back(*key_query_);
  // With a query key the bearer token is only a placeholder, so it counts as a secret only when it
  // is the actual credential. An empty token is dropped by secret_forms.
  if (!key_query_) own.push_back(bearer_token_);
  for (std::string& s : secret_forms(own))
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
  // The additions went to the end, so the longest-first order that redact_all relies on has to be
  // restored.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string HttpClient::redact(std::string_view text) const { return redact_all(text, secrets_); }

// Builds the complete address and refuses one that would carry a key in clear text over a public
// network. It sends nothing, so endpoint_problem can use it alone to check a setting.
std::string HttpClient::url_for(std::string_view path) const {
  ensure_curl_initialized();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u) throw HttpError("内存不足，无法创建请求地址");
  // No default scheme is allowed, so an address such as "example.com/v1" is refused rather than
  // guessed to be http.
  if (curl_url_set(u.get(), CURLUPART_URL, base_url_.c_str(), 0) != CURLUE_OK)
    throw HttpError("无效的API地址 (需要以 https:// 开头的完整地址): " + redact(base_url_));

  const std::string scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  // https is accepted for any host, http only for loopback and local network, and every other
  // scheme is refused.
  if (scheme != "https" && !(scheme == "http" && classify_host(host) != HostReach::kPublic))
    throw HttpError("不安全或不支持的API地址: " + redact(base_url_) +
                    " (密钥不能以明文发送，请使用 https://；http:// 仅可用于本机或局域网地址)");

  // Exactly one "/" between the base path and the request's path.
  std::string base_path = url_part(u.get(), CURLUPART_PATH);
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A base path "/v1beta/openai/" and the request path "/models" give "/v1beta/openai/models".
  const std::string full_path = base_path + "/" + std::string(path);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(u.get(), CURLUPART_PATH, full_path.c_str(), 0) != CURLUE_OK)
    throw HttpError("无效的API地址: " + redact(base_url_));
  if (key_query_) {
    const std::string param = "key=" + *key_query_;
    // Appending keeps a query that is already part of the base address. curl leaves the first "="
    // alone when encoding, so "key=" stays intact and only the value after it is encoded.
    if (curl_url_set(u.get(), CURLUPART_QUERY, param.c_str(),
                     CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
      throw HttpError("无法把API密钥加入请求地址");
  }
  std::string url = url_part(u.get(), CURLUPART_URL);
  if (url.empty()) throw HttpError("无效的API地址: " + redact(base_url_));
  // The result contains the key whenever key_query_ is set, so it must go through redact before it
  // is shown anywhere.
  return url;
}

// A null body pointer is what makes perform send a GET instead of a POST.
json::Value HttpClient::get_json(std::string_view path) const { return perform(path, nullptr); }

json::Value HttpClient::post_json(std::string_view path, const std::string& body) const {
  return perform(path, &body);
}

// Runs one blocking request from start to end. It either returns the parsed JSON of a 2xx answer
// or throws HttpError, whose message has been redacted wherever it quotes outside text.
json::Value HttpClient::perform(std::string_view path, const std::string* post_body) const {
  const std::string url = url_for(path);
  // A line break inside the token would end the Authorization header early and turn the rest into
  // another header line.
  if (has_control_character(bearer_token_))
    throw HttpError("API密钥中含有控制字符 (如换行)，无法作为请求凭据发送");

  // Each request has its own easy handle, so no connection state is shared between calls or
  // threads.
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw HttpError("无法创建网络请求");

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // Returns null on failure and leaves the old list untouched, so headers still owns that list
    // when the exception unwinds.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError("内存不足，无法创建请求头");
    // After the first line, next is the same head pointer that headers already holds; calling
    // reset without release would free the list that was just extended.
    headers.release();
    headers.reset(next);
  };
  // A local model server that takes no key gets no credential at all.
  if (!bearer_token_.empty()) add_header("Authorization: Bearer " + bearer_token_);
  add_header("Accept: application/json");
  if (post_body) {
    add_header("Content-Type: application/json");
    add_header("Expect:");  // no 100-continue round trip for large batches
  }

  ResponseBuffer response;
  // Starts out zeroed, so that errbuf[0] tells afterwards whether curl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // libcurl takes 0 to mean no timeout at all, so anything shorter is raised to one millisecond.
  const auto timeout_ms = static_cast<long>(std::max(1.0, timeout_seconds_ * 1000.0));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM on worker threads
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);  // bounds the whole exchange
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the credential goes to no other host; the 3xx status falls
  // outside the accepted range below and is reported as an error.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // A proxy would see a plain-http request, key included; those go direct.
  const bool plain_http = text::ascii_lower(url.substr(0, 7)) == "http://";
  // "*" switches the proxy off for every host; for https the list only exempts loopback and the
  // user's own entries.
  curl_easy_setopt(c, CURLOPT_NOPROXY, plain_http ? "*" : no_proxy_list().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Varnel/" VARNEL_VERSION);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the data, so the caller's string must outlive
    // curl_easy_perform. The size is passed separately, so curl does not need to look for a
    // terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }

  // Both callbacks run on this thread inside this call, so response needs no lock.
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      throw HttpError(fmt::format("请求超时 (超过 {} 秒): {}", timeout_seconds_, redact(detail)));
    // Checked before the general message, because curl's own text would only speak of a failed
    // write and hide the real cause.
    if (response.too_large) throw HttpError("服务器的响应过大，已中止");
    throw HttpError("网络请求失败: " + redact(detail));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    const std::string_view body = text::trim(response.body);
    const std::string_view shown = text::prefix_chars(body, kMaxErrorTextChars);
    std::string message = fmt::format("HTTP {} 错误", status);
    if (!body.empty()) {
      message += ": ";
      message += shown;
      if (shown.size() < body.size()) message += "...";
    }
    // Status, body text and Retry-After travel with the exception, since translate_batch_result
    // chooses its reaction from them. The body is the shortened text, so a phrase beyond
    // kMaxErrorTextChars is not seen by those tests.
    throw HttpError(redact(message), status, redact(shown), response.retry_after);
  }
  try {
    return json::parse(response.body);
  } catch (const json::ParseError& e) {
    // The status is still a 2xx here, so none of the refusal tests match and the caller handles
    // this as an ordinary failed attempt.
    throw HttpError(redact(fmt::format("服务器的响应不是有效的JSON (HTTP {}): {}", status, e.what())),
                    status);
  }
}

// ------------------------------------------------------- prompt filling ----

std::string json_array_text(const std::vector<std::string>& batch) {
  // Produces ["a", "b"] for two texts and [] for an empty batch; append_quoted takes care of the
  // quoting, so texts containing quotes or line breaks stay valid JSON.
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ", ";
    json::append_quoted(out, batch[i], json::SurrogatePolicy::kEscape);
  }
  out += ']';
  return out;
}

// One pass from left to right with doubled braces as escapes: "{{x}}" gives "{x}". Inserted texts
// are not scanned again, so braces inside the batch are left as they are. A template without the
// placeholder is accepted and simply contains no texts.
std::string fill_prompt(std::string_view tmpl, const std::vector<std::string>& batch) {
  static constexpr std::string_view kField = "input_texts";
  std::string out;
  out.reserve(tmpl.size());
  std::optional<std::string> array_text;  // made on first use
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw PromptTemplateError("提示词模板格式错误: 出现了单独的 '}' (要输出花括号请写成 '}}')");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // Looks for either kind of brace, so that "{a{b}" is reported as an unclosed "{" and not read
    // as a field named "a{b".
    const std::size_t close = tmpl.find_first_of("{}", i + 1);
    if (close == std::string_view::npos || tmpl[close] == '{')
      throw PromptTemplateError("提示词模板格式错误: '{' 没有对应的 '}' (要输出花括号请写成 '{{')");
    const std::string_view name = tmpl.substr(i + 1, close - i - 1);
    if (name.empty())
      throw PromptTemplateError("提示词模板格式错误: 出现了空的占位符 '{}'，只支持 {input_texts}");
    // The name must match exactly; "{ input_texts }" with spaces is refused as unknown.
    if (name != kField)
      throw PromptTemplateError("提示词模板格式错误: 未知的占位符 '{" + std::string(name) +
                                "}'，只支持 {input_texts}");
    // Built at the first placeholder and reused if the template names the field again.
    if (!array_text) array_text = json_array_text(batch);
    out += *array_text;
    i = close + 1;
  }
  return out;
}

// ---------------------------------------------------------- rate limits ----

std::optional<double> server_retry_delay(const std::optional<std::string>& retry_after,
                                         std::string_view body) {
  // Gathers the delays named in the header and in the body and keeps the longest: a header of 10
  // and a body with "34s" give 34. Nothing is returned when neither names one, which differs from
  // a named delay of zero.
  std::optional<double> best;
  auto take = [&best](double seconds) {
    if (std::isfinite(seconds) && seconds >= 0 && (!best || seconds > *best)) best = seconds;
  };
  if (retry_after) {
    const std::string value(text::trim(*retry_after));
    if (!value.empty() && value.find_first_not_of("0123456789.") == std::string::npos) {
      // A lone "." passes the character test but makes std::stod throw; it is ignored so that a
      // delay in the body can still count.
      try {
        take(std::stod(value));
      } catch (...) {
      }
    } else if (!value.empty()) {
      // An HTTP date: the delay is the time left until then.
      const time_t when = curl_getdate(value.c_str(), nullptr);
      // curl_getdate gives -1 for text it cannot read. A date already in the past becomes a delay
      // of zero.
      if (when != -1) take(std::max(0.0, std::difftime(when, std::time(nullptr))));
    }
  }
  static const std::regex kRetryDelay(R"re("retryDelay"\s*:\s*"([0-9]+(?:\.[0-9]+)?)s")re");
  // "Retry in 500ms" gives 0.5 and "retry in 1.5s" gives 1.5. The word boundary after the unit
  // means that "retry in 20 seconds" does not match.
  static const std::regex kRetryIn(R"re(retry in ([0-9]+(?:\.[0-9]+)?)\s*(ms|s)\b)re",
                                    std::regex::icase);
  const std::string text(body);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRetryDelay); it != std::sregex_iterator(); ++it)
    take(std::stod((*it)[1].str()));
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRetryIn); it != std::sregex_iterator(); ++it) {
    const double v = std::stod((*it)[1].str());
    take(text::ascii_lower((*it)[2].str()) == "ms" ? v / 1000.0 : v);
  }
  return best;
}

// -------------------------------------------------------- format codes ----

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Java format specifiers: %[index$][flags][width][.precision]conversion, and %%.
// The space flag is left out on purpose: "50% of" would otherwise count as
// "% o", and prose percent signs are far more common than that flag.
std::vector<std::string> java_specifiers(std::string_view s) {
  static constexpr std::string_view kConversions = "bBhHsScCdoxXeEfgGaAn%";
  static constexpr std::string_view kFlags = "-#+0,(<";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t j = i + 1;
    std::size_t k = j;
    while (k < s.size() && is_digit(s[k])) ++k;
    // Digits after "%" may be an index or a width, and only a following "$" decides. In "%1$s"
    // they are skipped as an index; in "%10d" j stays put and they are read as the width.
    if (k > j && k < s.size() && s[k] == '$') j = k + 1;  // argument index
    while (j < s.size() && kFlags.find(s[j]) != std::string_view::npos) ++j;
    while (j < s.size() && is_digit(s[j])) ++j;  // width
    // A dot counts as precision only with a digit after it, so "%.s" is not a specifier.
    if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
      ++j;
      while (j < s.size() && is_digit(s[j])) ++j;
    }
    if (j >= s.size()) continue;
    std::size_t end = 0;
    if ((s[j] == 't' || s[j] == 'T') && j + 1 < s.size() && is_ascii_letter(s[j + 1])) {
      end = j + 2;  // date/time conversion
    } else if (kConversions.find(s[j]) != std::string_view::npos) {
      end = j + 1;
    } else {
      // Not a specifier, as in "50% off". Only the "%" is passed over, so a real specifier right
      // behind it is still found.
      continue;
    }
    out.emplace_back(s.substr(i, end - i));
    // Continues right after the match, so "%%d" yields the single item "%%" and its second "%"
    // does not start a "%d".
    i = end - 1;
  }
  return out;
}

// The formatting codes after each §, in order (letters in lower case: the
// game reads §A as §a).
std::vector<std::string> section_codes(std::string_view s) {
  static constexpr std::string_view kSection = "\xC2\xA7";
  std::vector<std::string> out;
  for (std::size_t pos = s.find(kSection); pos != std::string_view::npos; pos = s.find(kSection, pos)) {
    pos += kSection.size();
    std::string code = "§";
    // A § at the very end still yields an entry, the bare sign, so losing it in the translation is
    // noticed.
    if (pos < s.size()) {
      const std::size_t start = pos;
      // Takes one whole character, even a multi-byte one, and moves pos behind it; in "§§a" the
      // second § is therefore the code of the first and starts no new one.
      text::decode_one(s, pos);
      code += text::ascii_lower(s.substr(start, pos - start));
    }
    out.push_back(std::move(code));
  }
  return out;
}

// A real newline and the two characters backslash and n count the same, so a translation may use
// one in place of the other. The second branch skips the "n" it has consumed.
std::size_t line_breaks(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') ++n;
    else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') ++n, ++i;
  }
  return n;
}

// {0}, {1,number,#}: MessageFormat-style placeholders.
std::vector<std::string> brace_placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Requires a digit right after the brace, so "{name}" is not collected.
    if (s[i] != '{' || i + 1 >= s.size() || !is_digit(s[i + 1])) continue;
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    // Stops at the next brace of either kind. In "{0,choice,0#{1}}" that is an opening one, so the
    // outer placeholder is skipped and the inner "{1}" is found on its own.
    if (j < s.size() && s[j] == ',') j = s.find_first_of("{}", j);
    if (j == std::string_view::npos || j >= s.size() || s[j] != '}') continue;
    out.emplace_back(s.substr(i, j + 1 - i));
    i = j;
  }
  return out;
}

// $(item), $(l:page), $(): book-style macros.
std::vector<std::string> dollar_placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = s.find("$("); i != std::string_view::npos; i = s.find("$(", i)) {
    const std::size_t close = s.find_first_of("()", i + 2);
    if (close == std::string_view::npos || s[close] != ')') {
      // Skips only the "$(" itself, so in "$(a$(b)" the complete "$(b)" is still found.
      i += 2;
      continue;
    }
    out.emplace_back(s.substr(i, close + 1 - i));
    i = close + 1;
  }
  return out;
}

// <b>, </b>, <br/>, <item:minecraft:stone>: a "<" followed by a letter or "/".
std::vector<std::string> tags(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    // Leaves out comparison signs and hearts such as "a < b" and "<3".
    if (i + 1 >= s.size() || !(is_ascii_letter(s[i + 1]) || s[i + 1] == '/')) continue;
    const std::size_t close = s.find_first_of("<>", i + 1);
    // If another "<" comes before any ">", this one is dropped and the search goes on from it: "<a
    // <b>" yields "<b>".
    if (close == std::string_view::npos || s[close] != '>') continue;
    out.emplace_back(s.substr(i, close + 1 - i));
    i = close;
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out.empty() ? "无" : out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Returns nothing when the codes agree; otherwise it returns one readable text that names every
// kind of difference, not just the first. The batch loop stores that text as the item's problem.
std::optional<std::string> format_code_difference(std::string_view english,
                                                  std::string_view translation) {
  std::vector<std::string> problems;
  auto compare = [&problems](std::string_view what, std::vector<std::string> en, std::vector<std::string> tr,
                             bool ordered) {
    // Unordered kinds are compared as sorted lists, so words may move but the number of repeats
    // still counts: "%s %s" against "%s" is a mismatch. § codes keep their order, because each one
    // affects the text that follows it.
    if (!ordered) {
      en = sorted(std::move(en));
      tr = sorted(std::move(tr));
    }
    if (en != tr) problems.push_back(fmt::format("{}: 原文 [{}]，译文 [{}]", what, joined(en), joined(tr)));
  };
  compare("格式说明符", java_specifiers(english), java_specifiers(translation), false);
  compare("§ 格式代码", section_codes(english), section_codes(translation), true);
  if (const std::size_t en = line_breaks(english), tr = line_breaks(translation); en != tr)
    problems.push_back(fmt::format("换行数: 原文 {}，译文 {}", en, tr));
  compare("{n} 占位符", brace_placeholders(english), brace_placeholders(translation), false);
  compare("$(...) 占位符", dollar_placeholders(english), dollar_placeholders(translation), false);
  compare("<标签>", tags(english), tags(translation), false);
  if (problems.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "；";
    out += p;
  }
  return out;
}

// Matches a substring, so prefixes and version suffixes do not matter. fetch_models puts higher
// weights first and sorts models of equal weight by name.
int get_model_weight(std::string_view model_name) {
  const std::string lower = text::ascii_lower(model_name);
  if (lower.find("gemini-1.5-pro") != std::string::npos) return 9;
  if (lower.find("gemini-1.5-flash") != std::string::npos) return 8;
  return 0;
}

// ---------------------------------------------------- GeminiTranslator ----

namespace {

// Whitespace alone becomes the empty text, which selects the official endpoint.
std::optional<std::string> trimmed_endpoint(const std::optional<std::string>& endpoint) {
  if (endpoint && !endpoint->empty()) return std::string(text::trim(*endpoint));
  return std::nullopt;
}

bool any_key(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return !k.empty(); });
}

// The keys to rotate over: as given, or one empty key for a local model
// server that takes none.
std::vector<std::string> checked_keys(std::vector<std::string> keys, const std::optional<std::string>& endpoint) {
  if (any_key(keys)) return keys;
  if (endpoint && !endpoint->empty() && is_local_endpoint(*endpoint)) {
    // Keeps the list from being empty, so there is one key position to work with and fetch_models
    // makes one attempt.
    if (keys.empty()) keys.emplace_back();
    return keys;
  }
  throw ApiKeyError("至少需要一个有效的API密钥");
}

}  // namespace

// Never reports a problem: text that cannot be parsed, or that has another scheme, is simply not
// local. Loopback and local network both count, over http as well as https.
bool is_local_endpoint(std::string_view url) {
  ensure_curl_initialized();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  // The local name hides the text namespace from here on, hence the fully qualified varnel::text
  // calls in this function.
  const std::string text(varnel::text::trim(url));
  if (!u || text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = varnel::text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return false;
  return classify_host(url_part(u.get(), CURLUPART_HOST)) != HostReach::kPublic;
}

// The initializers build on each other: the key check reads api_endpoint and the ring reads the
// checked keys. Members are initialized in the order of their declaration in the class, so that
// order must not be changed.
GeminiTranslator::GeminiTranslator(std::vector<std::string> api_keys,
                                   std::optional<std::string> endpoint)
    : api_endpoint(trimmed_endpoint(endpoint)),
      api_keys_iterable(checked_keys(std::move(api_keys), api_endpoint)),
      key_ring_(api_keys_iterable, !any_key(api_keys_iterable)),
      sleep_([](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }) {
  // Has to come before the first log line below, which redacts the endpoint with this list.
  secrets_ = secret_forms(api_keys_iterable);
  ensure_curl_initialized();
  if (has_custom_endpoint()) {
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (u && curl_url_set(u.get(), CURLUPART_URL, api_endpoint->c_str(), 0) == CURLUE_OK &&
        text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME)) == "http") {
      const std::string host = url_part(u.get(), CURLUPART_HOST);
      // Remembered only for plain http to another machine on the local network; loopback traffic
      // stays on this machine and needs no warning.
      if (classify_host(host) == HostReach::kLocalNetwork) plain_lan_host_ = host;
    }
  }

  const std::string shown = has_custom_endpoint() ? redact(*api_endpoint) : "Google官方";
  log::info(fmt::format("翻译器已初始化 (OpenAI 兼容模式)。API服务器: {}, 密钥数量: {}", shown,
                        api_keys_iterable.size()));
}

std::optional<std::string> GeminiTranslator::endpoint_problem() const {
  try {
    // The empty key keeps client_for from logging its one-time clear-text warning during a mere
    // check, and url_for performs no request.
    client_for(std::string(), chat_timeout_).url_for("chat/completions");
  } catch (const std::exception& e) {
    return redact(e.what());
  }
  return std::nullopt;
}

std::string GeminiTranslator::redact(std::string_view text) const {
  return redact_all(text, secrets_);
}

std::string GeminiTranslator::current_key() const { return key_ring_.current(); }

// Read whenever a client is created, so clients that already exist keep their old limit.
void GeminiTranslator::set_timeouts(double models_seconds, double chat_seconds) {
  models_timeout_ = models_seconds;
  chat_timeout_ = chat_seconds;
}

// Receives seconds. Worker threads call it concurrently, so a replacement must allow that, and it
// should be set before they start because no lock is taken here.
void GeminiTranslator::set_sleep_function(std::function<void(double)> sleep) {
  sleep_ = std::move(sleep);
}

namespace {

void log_rotation(const std::string& new_key) {
  log::warning(fmt::format("线程 {} 正在轮换到下一个密钥: ...{}", current_thread_id(), last_chars(new_key, 4)));
}

}  // namespace

bool GeminiTranslator::_rotate_key() {
  // Moves the position shared by all callers, unlike the batch loop, which rotates from the key
  // its own call used.
  log_rotation(key_ring_.key(key_ring_.advance()));
  return true;
}

HttpClient GeminiTranslator::_get_client(double timeout_seconds) const {
  return client_for(key_ring_.current(), timeout_seconds);
}

// A custom endpoint gets the key as a bearer token; the official one gets it as the "key" query
// parameter with a fixed placeholder as token.
HttpClient GeminiTranslator::client_for(std::string key, double timeout_seconds) const {
  if (has_custom_endpoint()) {
    // The exchange comes last on purpose: it is evaluated only when the other conditions hold, so
    // a call without a key does not use up the single warning, and only one of several threads
    // logs it.
    if (plain_lan_host_ && !key.empty() && !plain_lan_warned_.exchange(true))
      log::warning("API 密钥将以明文在局域网中传输：" + redact(*plain_lan_host_));
    return HttpClient(*api_endpoint, std::move(key), std::nullopt, timeout_seconds, secrets_);
  }
  return HttpClient(official_base_url(), std::string(kOfficialBearerPlaceholder), std::move(key),
                    timeout_seconds, secrets_);
}

// Tries the keys one after another, at most one attempt per key, and returns an empty list if none
// works. After a success the shared position stays on the working key, where later batches start.
std::vector<std::string> GeminiTranslator::fetch_models() {
  try {
    log::info("正在获取模型列表...");
    const std::string initial_key = current_key();
    const std::size_t attempts = api_keys_iterable.size();
    for (std::size_t i = 0; i < attempts; ++i) {
      try {
        const json::Value answer = _get_client(models_timeout_).get_json("models");
        const json::Object* root = answer.if_object();
        const json::Value* list = nullptr;
        // "data" takes precedence when present, even if it turns out not to be an array; "models"
        // is only the fallback for its absence.
        if (root) list = root->contains("data") ? root->find("data") : root->find("models");
        if (!list || !list->is_array())
          throw std::runtime_error("模型列表响应中没有 data 或 models 数组");

        std::vector<std::string> names;
        for (const json::Value& entry : list->as_array()) {
          const json::Object* model = entry.if_object();
          const json::Value* id = model ? model->find("id") : nullptr;
          // One malformed entry rejects the whole list and moves on to the next key.
          if (!id || !id->is_string()) throw std::runtime_error("模型列表中有条目缺少文本 id");
          // Every occurrence goes, in one left-to-right pass (what is left
          // after a removal is not searched again).
          const std::string& id_text = id->as_string();
          std::string name;
          std::size_t from = 0;
          // The 7 is the length of "models/": "models/gemini-1.5-pro" becomes "gemini-1.5-pro".
          // translate_batch_result puts the prefix back for the official endpoint.
          for (std::size_t p; (p = id_text.find("models/", from)) != std::string::npos; from = p + 7)
            name.append(id_text, from, p - from);
          name.append(id_text, from, std::string::npos);
          names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
          const int wa = get_model_weight(a), wb = get_model_weight(b);
          return wa != wb ? wa > wb : a < b;
        });
        log::info(fmt::format("成功获取并排序了 {} 个模型", names.size()));
        return names;
      } catch (const std::exception& e) {
        log::error("获取模型列表失败: " + redact(e.what()));
      } catch (...) {
        log::error("获取模型列表失败: 未知错误");
      }
      _rotate_key();
      // Stops once the ring is back at the key it started from. A single key is left out of the
      // test, since it always equals the initial one.
      if (api_keys_iterable.size() > 1 && current_key() == initial_key) break;
    }
    log::error("所有API密钥均无法获取模型列表");
  } catch (...) {
    // Logging or allocation failed; the caller still gets an (empty) list.
  }
  return {};
}

std::vector<std::string> GeminiTranslator::translate_batch(const BatchRequest& request) {
  return translate_batch_result(request).texts;
}

// Keeps the source texts as the output, so a caller always has one text per input. texts, results
// and problems are parallel and must stay the same length.
BatchResult BatchResult::failed(const std::vector<std::string>& batch) {
  BatchResult r;
  r.texts = batch;
  r.results.assign(batch.size(), TextResult::batch_failed);
  r.problems.assign(batch.size(), std::string());
  return r;
}

BatchResult BatchResult::translated(std::vector<std::string> texts) {
  BatchResult r;
  // The sizes are read before texts is moved from; moving it first would leave the other two
  // vectors empty.
  r.results.assign(texts.size(), TextResult::translated);
  r.problems.assign(texts.size(), std::string());
  r.texts = std::move(texts);
  return r;
}

BatchResult BatchResult::not_sent(const std::vector<std::string>& batch, StopReason reason) {
  BatchResult r = failed(batch);
  r.results.assign(batch.size(), TextResult::not_sent);
  r.stop = reason;
  return r;
}

namespace {

// A 429 whose body names a quota per day (Gemini: "...PerDay..." quota ids).
bool names_per_day_quota(std::string_view body) {
  const std::string lower = text::ascii_lower(body);
  // After lower-casing, a quota id containing "RequestsPerDay" matches "perday".
  for (std::string_view phrase : {"perday", "per day", "per_day", "per-day", "daily"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// A 404 that names the model, or any refusal saying the model is not found.
bool names_unknown_model(long status, std::string_view body, std::string_view model_name) {
  const std::string lower = text::ascii_lower(body);
  if (status >= 400 && status < 500 &&
      (lower.find("model not found") != std::string::npos || lower.find("model_not_found") != std::string::npos))
    return true;
  const std::string model = text::ascii_lower(model_name);
  // An empty model name would be found in any text, so it is excluded explicitly.
  return status == 404 && !model.empty() && lower.find(model) != std::string::npos;
}

// A refusal of the key itself: 401/403, or the service saying the key is not
// valid (Gemini answers 400 "API key not valid").
bool names_rejected_key(long status, std::string_view body) {
  if (status == 401 || status == 403) return true;
  const std::string lower = text::ascii_lower(body);
  // Limited to 4xx, so that a server fault whose text happens to contain such a phrase does not
  // cost a usable key.
  return status >= 400 && status < 500 &&
         (lower.find("api key not valid") != std::string::npos || lower.find("api_key_invalid") != std::string::npos ||
          lower.find("invalid api key") != std::string::npos || lower.find("incorrect api key") != std::string::npos);
}

double seconds_until(std::chrono::steady_clock::time_point t) {
  // Negative once t has passed, which is why callers test for more than zero. The steady clock
  // keeps waits independent of changes to the system time.
  return std::chrono::duration<double>(t - std::chrono::steady_clock::now()).count();
}

}  // namespace

void GeminiTranslator::set_rate_limits(RateLimitOptions options) { rate_limits_ = options; }

StopReason GeminiTranslator::set_key_aside(std::size_t i, bool rejected) {
  // Set before the key leaves the ring, because another worker that finds the ring empty picks its
  // stop reason from this flag. One rejected key is enough for the final reason to be
  // keys_rejected, even if others ran out of quota.
  if (rejected) key_rejected_ = true;
  if (key_ring_.set_aside(i)) {
    const std::string last4 = last_chars(key_ring_.key(i), 4);
    if (rejected)
      log::warning(fmt::format("API 密钥 ...{} 被 AI 服务拒绝（无效或没有权限），本次运行不再使用。", last4));
    else
      log::warning(fmt::format("API 密钥 ...{} 今日的配额已用完，本次运行不再使用。", last4));
  }
  if (!key_ring_.all_set_aside()) return StopReason::none;
  return no_key_left();
}

StopReason GeminiTranslator::no_key_left() {
  // Another worker may have set the last key aside and not yet said why.
  stop(key_rejected_ ? StopReason::keys_rejected : StopReason::quota_exhausted);
  // Returns the stored reason, which may be an earlier one from another worker and not the one
  // just offered.
  return stop_reason();
}

void GeminiTranslator::stop(StopReason reason) {
  StopReason expected = StopReason::none;
  // Succeeds only while the reason is still none, so the first reason stands and later calls
  // change nothing.
  stop_reason_.compare_exchange_strong(expected, reason);
}

// Waits first for the hold on this key, then for a request slot shared by all keys. Each lock ends
// before the sleep, so waiting threads do not block the others.
void GeminiTranslator::await_turn(const std::string& key) {
  using clock = std::chrono::steady_clock;
  // Without an entry for the key this stays at the clock's epoch, which gives no wait.
  clock::time_point held;
  {
    std::lock_guard lock(limits_mutex_);
    if (auto it = held_until_.find(key); it != held_until_.end()) held = it->second;
  }
  if (const double wait = seconds_until(held); wait > 0) sleep_(wait);
  if (rate_limits_.requests_per_minute > 0) {
    // 15 requests per minute give a spacing of 4 seconds.
    const auto spacing = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(60.0 / rate_limits_.requests_per_minute));
    clock::time_point slot;
    {
      std::lock_guard lock(limits_mutex_);
      // Slots are reserved under the lock: three threads arriving together with a spacing of 4
      // seconds get now, now + 4 and now + 8. Taking the later of now and next_slot_ means that
      // idle time is not saved up for a burst.
      slot = std::max(clock::now(), next_slot_);
      next_slot_ = slot + spacing;
    }
    if (const double wait = seconds_until(slot); wait > 0) sleep_(wait);
  }
}

// Loops until no item is pending, the attempts are used up or a stop reason appears. The result
// has one entry per input in the same order, and items translated in an earlier attempt are kept
// whatever happens later.
BatchResult GeminiTranslator::translate_batch_result(const BatchRequest& request) {
  try {
    if (const StopReason s = stop_reason(); s != StopReason::none) return BatchResult::not_sent(request.batch, s);
    const std::size_t thread_id = current_thread_id();
    const int number = request.batch_index + 1;
    bool use_grounding = request.use_grounding;  // the fallback switches off this call's copy

    // Items whose answer is still missing, by batch position; a format check
    // that fails leaves only those items for the next attempt.
    BatchResult out = BatchResult::failed(request.batch);
    std::vector<std::size_t> pending(request.batch.size());
    std::iota(pending.begin(), pending.end(), std::size_t{0});
    // The pending items end as not sent, the others keep what they have.
    auto stopped = [&out, &pending](StopReason reason) {
      for (std::size_t i : pending) out.results[i] = TextResult::not_sent;
      out.stop = reason;
      return out;
    };
    // The pending items keep their English; the format check says why, if it was the cause.
    auto given_up = [&out, &pending] {
      for (std::size_t i : pending)
        out.results[i] = out.problems[i].empty() ? TextResult::batch_failed : TextResult::format_mismatch;
      return out;
    };

    // This call's own key: where the shared position stands now, and after a
    // failure the next key after the one this call used.
    std::size_t key_index = key_ring_.usable_from(key_ring_.position());
    int attempt = 0;
    while (true) {
      ++attempt;
      // A max_retries of 0 means no limit, so no total is shown.
      const std::string retry_display =
          request.max_retries != 0 ? fmt::format("(尝试 {}/{})", attempt, request.max_retries)
                                   : fmt::format("(尝试 {})", attempt);
      std::string error;
      std::optional<double> rate_limit_wait;
      long rate_limit_status = 0;
      StopReason stop_now = StopReason::none;
      bool key_set_aside = false;  // this attempt's key will not be used again
      try {
        // Another worker may have set this key aside meanwhile.
        key_index = key_ring_.usable_from(key_index);
        if (key_index == ai::KeyRing::npos) return stopped(no_key_left());
        log::info(fmt::format("线程 {} 开始翻译批次 {} {}...", thread_id, number, retry_display));
        // The official endpoint gets the "models/" prefix that fetch_models strips from the names;
        // a custom endpoint gets the name unchanged.
        const std::string model =
            has_custom_endpoint() ? request.model_name : "models/" + request.model_name;
        const HttpClient client = client_for(key_ring_.key(key_index), chat_timeout_);
        std::vector<std::string> texts;
        texts.reserve(pending.size());
        // Position k in texts belongs to pending[k]; the answer is matched back to the batch
        // through that pairing.
        for (std::size_t i : pending) texts.push_back(request.batch[i]);
        const std::string prompt = fill_prompt(request.prompt_template, texts);
        const std::string body = build_request_body(model, prompt, use_grounding);
        if (use_grounding)
          log::info(fmt::format("批次 {} 已启用接地翻译模式 (Grounding via Google Search)", number));
        // The credential actually sent, from whichever place this client carries it. Hold times
        // are looked up and stored under this string, so both uses must see the same value.
        const std::string key = client.key_query() ? *client.key_query() : client.bearer_token();
        await_turn(key);
        // The wait may have been long; checking again avoids spending a request after another
        // worker has stopped the run.
        if (const StopReason s = stop_reason(); s != StopReason::none) return stopped(s);
        try {
          // Counted before the call, so requests that fail are included. An attempt repeated
          // because its key was set aside keeps its number, so a repeat of attempt 1 is not
          // counted as a retry.
          ++requests_sent_;
          ++out.requests;
          if (attempt > 1) ++requests_retried_;
          const json::Value answer = client.post_json("chat/completions", body);
          const std::optional<std::string> content = first_choice_content(answer);
          // _parse_response only returns a list of exactly texts.size() entries, which makes the
          // indexing by k below valid.
          if (auto result = _parse_response(content, texts.size())) {
            std::vector<std::size_t> still;
            for (std::size_t k = 0; k < pending.size(); ++k) {
              const std::size_t i = pending[k];
              if (request.check_format_codes) {
                if (auto diff = format_code_difference(request.batch[i], (*result)[k])) {
                  // Stays until a later attempt for this item succeeds and clears it; given_up
                  // uses it to tell a format mismatch from a failed batch.
                  out.problems[i] = std::move(*diff);
                  still.push_back(i);
                  continue;
                }
              }
              out.texts[i] = std::move((*result)[k]);
              out.results[i] = TextResult::translated;
              out.problems[i].clear();
            }
            if (still.empty()) {
              log::info(fmt::format("线程 {} 成功完成批次 {}", thread_id, number));
              return out;
            }
            pending = std::move(still);
            // Only chooses the wording of the message; the decision to give up is made further
            // down.
            const bool last_attempt = request.max_retries != 0 && attempt >= request.max_retries;
            error = last_attempt
                        ? fmt::format("{} 条译文的格式代码与原文不符，这些条目保留英文原文", pending.size())
                        : fmt::format("{} 条译文的格式代码与原文不符，只重新发送这些条目", pending.size());
          } else {
            error = "AI响应解析或验证失败";
          }
        } catch (const HttpError& e) {
          error = redact(e.what());
          const long status = e.status();
          // The order matters. A daily quota must be recognized before the general 429 branch,
          // which would merely wait and retry, and an unknown model ends the run for all workers
          // because stop() is shared.
          if (names_unknown_model(status, e.body(), request.model_name)) {
            stop(StopReason::unknown_model);
            stop_now = StopReason::unknown_model;
          } else if (status == 429 && names_per_day_quota(e.body())) {
            key_set_aside = true;
            stop_now = set_key_aside(key_index, false);
          } else if (names_rejected_key(status, e.body())) {
            key_set_aside = true;
            stop_now = set_key_aside(key_index, true);
          } else if (status == 429 || status == 503) {
            const double named = server_retry_delay(e.retry_after(), e.body()).value_or(0);
            // The server's delay is capped, but the request's own interval is always the minimum:
            // with a cap of 60 and an interval of 5, a named 120 gives 60 and a named 2 gives 5.
            const double wait = std::max(request.retry_interval,
                                         std::min(named, std::max(0.0, rate_limits_.max_rate_limit_wait)));
            rate_limit_wait = std::max(0.0, wait);
            rate_limit_status = status;
            // Every thread holds back with this key until the wait is over.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*rate_limit_wait));
            std::lock_guard lock(limits_mutex_);
            auto& held = held_until_[key];
            // Keeps the later time, so a shorter delay reported by another thread cannot cut an
            // existing hold short.
            held = std::max(held, until);
          }
        }
      } catch (const std::exception& e) {
        // An answer without choices or message also ends up here and takes the normal retry path
        // below.
        error = redact(e.what());
      } catch (...) {
        error = "未知错误";
      }

      log::warning(fmt::format("批次 {} {} 失败: {}", number, retry_display, error));
      // Comes before rotation and waiting, so a stopped run ends at once.
      if (stop_now != StopReason::none) return stopped(stop_now);
      if (use_grounding &&
          text::ascii_lower(error).find("tool use is not supported") != std::string::npos) {
        log::error(fmt::format(
            "模型 '{}' 或当前API端点不支持工具（接地翻译），请尝试更换模型或关闭接地翻译功能。本次将自动回退到普通模式。",
            redact(request.model_name)));
        use_grounding = false;
        continue;  // at once: no limit test, no rotation, no wait
      }
      if (key_set_aside) {
        // The key, not the batch, failed: the attempt is not counted, and the
        // next key is tried at once.
        --attempt;
        key_index = key_ring_.rotate_after(key_index);
        if (key_index == ai::KeyRing::npos) return stopped(no_key_left());
        log_rotation(key_ring_.key(key_index));
        continue;
      }
      // The limit counts attempts in total: with 3, the batch is given up after the third counted
      // failure.
      if (request.max_retries != 0 && attempt >= request.max_retries) {
        log::error(fmt::format("批次 {} 已达到最大重试次数 ({})，将使用原文填充", number,
                               request.max_retries));
        return given_up();
      }
      // Rotation follows any ordinary failure, including an answer that could not be parsed or had
      // wrong format codes.
      key_index = key_ring_.rotate_after(key_index);
      if (key_index == ai::KeyRing::npos) return stopped(no_key_left());
      log_rotation(key_ring_.key(key_index));
      if (rate_limit_wait) {
        if (*rate_limit_wait > 0) {
          log::warning(fmt::format("批次 {} 遇到速率限制 (HTTP {})，等待 {:g} 秒后重试", number,
                                   rate_limit_status, *rate_limit_wait));
          // This call waits even though it has moved to another key. With a single key, the hold
          // stored above has run out by the time await_turn checks it.
          sleep_(*rate_limit_wait);
        }
      } else if (request.retry_interval > 0) {
        sleep_(request.retry_interval);
      }
      // Another worker may have stopped the run during the sleep.
      if (const StopReason s = stop_reason(); s != StopReason::none) return stopped(s);
    }
  } catch (...) {
    // Only logging or memory exhaustion can get here; the batch keeps its texts.
    return BatchResult::failed(request.batch);
  }
}

// Accepts an answer only as a complete list of strings of the expected length; any defect gives
// nothing, and the caller sends the items again.
std::optional<std::vector<std::string>> GeminiTranslator::_parse_response(
    const std::optional<std::string>& text, std::size_t expected_length) {
  if (!text || text->empty()) {
    log::error("AI未返回任何文本内容");
    return std::nullopt;
  }
  json::Value parsed;
  try {
    parsed = json::parse(*text);
  } catch (const std::exception& e) {
    log::error("解析AI的JSON响应失败: " + redact(e.what()));
    // Redacted before cutting, so no part of a key survives at the cut.
    log::debug("无法解析的响应内容: " + std::string(text::prefix_chars(redact(*text), 500)));
    return std::nullopt;
  }

  const json::Array* list = parsed.if_array();
  if (const json::Object* obj = parsed.if_object()) {
    for (const auto& [name, value] : *obj) {
      // Takes the first member that is an array, whatever its name: {"note": "x", "items": ["a"]}
      // yields ["a"]. Each non-array member sets list back to null, so it is null after the loop
      // when none was found.
      if ((list = value.if_array())) break;
    }
  }
  if (!list) {
    log::warning("AI响应JSON中找不到列表。响应内容: " +
                 std::string(text::prefix_chars(redact(*text), 200)) + "...");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::Value& v : *list) {
    const std::string* s = v.if_string();
    // One number or null refuses the whole answer; skipping it would shift the later texts onto
    // the wrong items.
    if (!s) {
      log::warning("AI响应列表中的元素不全是字符串");
      return std::nullopt;
    }
    out.push_back(*s);
  }
  // Texts are assigned by position, so with a different count there is no telling which
  // translation belongs to which item.
  if (out.size() != expected_length) {
    log::warning(fmt::format("AI响应长度不匹配！预期: {}, 得到: {}", expected_length, out.size()));
    return std::nullopt;
  }
  // A lone-surrogate escape ("\ud800") decodes to text that no file can hold;
  // taking it would make the whole pack fail to write, so the answer is
  // refused like any other malformed one and the batch tries again.
  for (const std::string& s : out) {
    if (!text::is_valid_utf8(s)) {
      log::warning("AI响应中含有无法编码为 UTF-8 的字符（孤立代理项）");
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace varnel
