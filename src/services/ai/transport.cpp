#include "services/ai/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <spdlog/fmt/fmt.h>

#include "services/ai/cancel_token.h"
#include "services/ai/endpoint_policy.h"
#include "services/ai/redaction.h"
#include "utils/text.h"

namespace varnel::ai {

namespace {

// An answer larger than this is refused rather than held in memory.
constexpr std::size_t kMaxResponseBytes = 64u * 1024u * 1024u;
// How much of a server's error text goes into an error message.
constexpr std::size_t kMaxErrorTextChars = 2000;

// Loopback hosts never go through a proxy; a no_proxy list the user set for
// libcurl is kept.
const std::string& no_proxy_list() {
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

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ResponseBuffer {
  std::string body;
  bool too_large = false;
  std::optional<std::string> retry_after;  // the last Retry-After header seen
};

// Keeps the Retry-After header of the answer; other headers are not needed.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buf = static_cast<ResponseBuffer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && text::ascii_lower(line.substr(0, kName.size())) == kName)
    buf->retry_after = std::string(text::trim(line.substr(kName.size())));
  return n;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* buf = static_cast<ResponseBuffer*>(user);
  const std::size_t n = size * count;
  if (buf->body.size() + n > kMaxResponseBytes) {
    buf->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  buf->body.append(data, n);
  return n;
}

bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Called by libcurl while a request runs (about once a second when nothing
// moves): a non-zero answer aborts the request.
int abort_when_grace_is_over(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(token)->grace_over() ? 1 : 0;
}

}  // namespace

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
  if (!key_query_) own.push_back(bearer_token_);
  for (std::string& s : secret_forms(own))
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string HttpClient::redact(std::string_view text) const { return ai::redact(text, secrets_); }

std::string HttpClient::url_for(std::string_view path) const {
  try {
    return request_url(base_url_, path, key_query_, secrets_);
  } catch (const EndpointError& e) {
    throw HttpError(e.what());
  }
}

json::Value HttpClient::get_json(std::string_view path) const { return perform(path, nullptr); }

json::Value HttpClient::post_json(std::string_view path, const std::string& body) const {
  return perform(path, &body);
}

json::Value HttpClient::perform(std::string_view path, const std::string* post_body) const {
  const std::string url = url_for(path);
  if (has_control_character(bearer_token_))
    throw HttpError("API密钥中含有控制字符 (如换行)，无法作为请求凭据发送");

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw HttpError("无法创建网络请求");

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError("内存不足，无法创建请求头");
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
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto timeout_ms = static_cast<long>(std::max(1.0, timeout_seconds_ * 1000.0));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM on worker threads
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);  // bounds the whole exchange
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // A proxy would see a plain-http request, key included; those go direct.
  const bool plain_http = text::ascii_lower(url.substr(0, 7)) == "http://";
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
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (cancel_) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_when_grace_is_over);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<CancelToken*>(cancel_));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw RequestCancelled("翻译已停止，请求已中止");
    const std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      const std::string cause = fmt::format("服务器在 {} 秒内没有回答", timeout_seconds_);
      throw HttpError(fmt::format("请求超时 (超过 {} 秒): {}", timeout_seconds_, redact(detail)), 0, {}, {}, cause);
    }
    if (response.too_large) throw HttpError("服务器的响应过大，已中止");
    const std::string cause = rc == CURLE_COULDNT_CONNECT ? "连接被拒绝"
                              : rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY
                                  ? "找不到服务器（地址无法解析）"
                                  : "网络请求失败";
    throw HttpError(cause + ": " + redact(detail), 0, {}, {}, cause);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A web page where an API answer belongs: a wrong address, a login page,
  // a proxy's error page. Said as such, whatever its status.
  const std::string_view trimmed_body = text::trim(response.body);
  const bool html = trimmed_body.starts_with('<');
  const std::string html_cause = "服务器返回的是 HTML 网页而不是 JSON";
  if (status < 200 || status >= 300) {
    const std::string_view shown = text::prefix_chars(trimmed_body, kMaxErrorTextChars);
    std::string message = fmt::format("HTTP {} 错误", status);
    std::string cause;
    // A server error the service explains in JSON is its own; anything else
    // means the service did not answer at all.
    if (html) cause = fmt::format("{} (HTTP {})", html_cause, status);
    else if (status >= 500 && !trimmed_body.starts_with('{')) cause = fmt::format("服务器出错 (HTTP {})", status);
    else if (status == 404 || status == 405) cause = fmt::format("服务器上没有这个接口 (HTTP {})，请检查 API 地址", status);
    if (html) {
      message = cause;  // the page itself says nothing a user can act on
    } else if (!trimmed_body.empty()) {
      message += ": ";
      message += shown;
      if (shown.size() < trimmed_body.size()) message += "...";
    }
    throw HttpError(redact(message), status, redact(shown), response.retry_after, cause);
  }
  if (html) {
    const std::string cause = fmt::format("{} (HTTP {})", html_cause, status);
    throw HttpError(cause, status, {}, {}, cause);
  }
  try {
    return json::parse(response.body);
  } catch (const json::ParseError& e) {
    throw HttpError(redact(fmt::format("服务器的响应不是有效的JSON (HTTP {}): {}", status, e.what())), status, {},
                    {}, fmt::format("服务器的回答不是 JSON (HTTP {})", status));
  }
}


}  // namespace varnel::ai
