// One HTTP request to the AI service over libcurl.
//
// Every request uses a fresh easy handle, so clients may be made and used on
// many threads at once; a client itself belongs to one thread. TLS
// certificates are verified; redirects are not followed; plain http (allowed
// only where the endpoint policy says so) never goes through a proxy.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace varnel::ai {

class CancelToken;

// An error of one HTTP request: transport failure, timeout, refused address,
// non-success status or an answer that is not JSON. The message holds the
// HTTP status and the server's error text; keys are already redacted.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, long status = 0, std::string body = {},
            std::optional<std::string> retry_after = std::nullopt, std::string cause = {})
      : std::runtime_error(message), status_(status), body_(std::move(body)),
        retry_after_(std::move(retry_after)), cause_(std::move(cause)) {}
  // The HTTP status, or 0 when no answer arrived.
  long status() const { return status_; }
  // The server's error text (redacted, cut to a few thousand characters).
  const std::string& body() const { return body_; }
  // The answer's Retry-After header, when it had one.
  const std::optional<std::string>& retry_after() const { return retry_after_; }
  // When the service itself failed (no answer, a refused connection, an
  // HTML page, an answer that is not JSON, a server error): what happened in
  // plain words ("连接被拒绝"); empty for a refusal the service explains.
  const std::string& cause() const { return cause_; }

 private:
  long status_;
  std::string body_;
  std::optional<std::string> retry_after_;
  std::string cause_;
};

// A request aborted because the run was stopped and its grace was over.
class RequestCancelled : public HttpError {
 public:
  using HttpError::HttpError;
};

// A one-request HTTP client bound to a base URL, credentials and a timeout.
class HttpClient {
 public:
  // key_query: when set, sent as the query parameter `key` on every request.
  // secrets: texts replaced by "***" in every error message.
  HttpClient(std::string base_url, std::string bearer_token, std::optional<std::string> key_query,
             double timeout_seconds, std::vector<std::string> secrets = {});

  // GET base/path; returns the parsed JSON answer. Throws HttpError.
  json::Value get_json(std::string_view path) const;
  // POST base/path with a JSON body; returns the parsed JSON answer. Throws HttpError.
  json::Value post_json(std::string_view path, const std::string& body) const;

  // base/path with exactly one "/" between them, plus the `key` parameter.
  // Throws HttpError for an address that is not allowed.
  std::string url_for(std::string_view path) const;

  // Requests of this client watch the token: once it is tripped and its
  // grace is over, a request still in flight is aborted with
  // RequestCancelled. The token must outlive the client's requests.
  void watch(const CancelToken* token) { cancel_ = token; }

  const std::string& base_url() const { return base_url_; }
  const std::string& bearer_token() const { return bearer_token_; }
  const std::optional<std::string>& key_query() const { return key_query_; }
  double timeout_seconds() const { return timeout_seconds_; }

  // Replaces every occurrence of the client's secrets in text by "***".
  std::string redact(std::string_view text) const;

 private:
  json::Value perform(std::string_view path, const std::string* post_body) const;

  std::string base_url_;
  std::string bearer_token_;
  std::optional<std::string> key_query_;
  double timeout_seconds_;
  std::vector<std::string> secrets_;  // longest first, URL-encoded forms included
  const CancelToken* cancel_ = nullptr;
};

}  // namespace varnel::ai
