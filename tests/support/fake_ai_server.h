// A loopback OpenAI-compatible server for tests of the AI client and its callers.
//
// It listens on 127.0.0.1 (or another loopback address) on a free port from construction until destruction,
// records every request, and answers GET .../models and POST .../chat/completions
// from a script of queued responses (in arrival order), then from a handler
// function, else with HTTP 500 "no scripted response". Any other method or path
// gets 404 (and is recorded too).
//
//   FakeAiServer server;
//   server.enqueue(FakeResponse::chat_content(R"(["你好"])"));
//   ai::OpenAiCompatibleClient t({"key-1"}, server.base_url());
//   ... t.translate_batch(...) ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer key-1");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace varnel::testing {

struct RecordedRequest {
  std::string method;                              // "GET", "POST"
  std::string path;                                // e.g. "/v1/chat/completions"
  std::multimap<std::string, std::string> query;   // decoded query parameters
  std::map<std::string, std::string> headers;      // names in lower case
  std::string body;
  // When the server began to handle it (its whole request had arrived).
  std::chrono::steady_clock::time_point received;

  // The value of a query parameter / header (name in any case), if present.
  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
  bool is_chat() const;    // POST .../chat/completions
  bool is_models() const;  // GET .../models
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering; cut short when the server stops, so a test that
  // lets its client time out does not wait for the whole delay.
  std::chrono::milliseconds delay{0};
  // Extra response headers (e.g. Retry-After).
  std::vector<std::pair<std::string, std::string>> headers;

  // {"choices":[{"index":0,"message":{"role":"assistant","content":<content>}}]}
  static FakeResponse chat_content(std::string_view content);
  // The same with "content": null.
  static FakeResponse chat_null_content();
  // {"object":"list","data":[{"id":...,"object":"model"},...]}
  static FakeResponse models(const std::vector<std::string>& ids);
  // {"error":{"code":status,"message":<message>}} with the given status.
  static FakeResponse error(int status, std::string_view message);
  // Any status and body as given.
  static FakeResponse raw(int status, std::string body, std::string content_type = "text/plain");

  // A chat answer whose content is the texts as one JSON array.
  static FakeResponse chat_texts(const std::vector<std::string>& texts);

  FakeResponse&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeAiServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // The texts a chat request asks to translate: the JSON array in its user
  // message, from the first "[" to the last "]" (the prompt "{input_texts}"
  // alone and the default prompt both hold no other bracket).
  static std::vector<std::string> batch_of(const RecordedRequest& request);
  // A handler that answers every chat request with fn applied to each text of
  // its batch, after the delay; model-list requests get a 500.
  static Handler translating(std::function<std::string(const std::string&)> fn,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Bound and listening on host (a loopback address) when it returns.
  explicit FakeAiServer(std::string host = "127.0.0.1");
  ~FakeAiServer();  // stops, cutting short any delay
  FakeAiServer(const FakeAiServer&) = delete;
  FakeAiServer& operator=(const FakeAiServer&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>" followed by path_prefix (e.g. "/v1").
  std::string base_url(std::string_view path_prefix = "/v1") const;

  // Queues a response for the next models or chat request.
  void enqueue(FakeResponse response);
  // Answers requests once the queue is empty. Called on server threads, so it
  // must be thread-safe; it sees each request as recorded.
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> chat_requests() const;
  std::size_t request_count() const;
  void clear_requests();

  // Stops listening; called by the destructor.
  void stop();

 private:
  FakeResponse answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::deque<FakeResponse> script_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace varnel::testing
