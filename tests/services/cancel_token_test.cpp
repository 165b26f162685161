// Stopping a run: the token on its own, then the client against the loopback
// server. Once the token trips nothing more is sent, every wait ends, an
// answer that arrives within the grace still counts and a request slower
// than the grace is aborted.
#include "services/ai/cancel_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fake_ai_server.h"
#include "log_capture.h"
#include "services/ai/openai_compatible_client.h"

namespace varnel {
namespace {

using ai::BatchRequest;
using ai::BatchResult;
using ai::CancelToken;
using ai::OpenAiCompatibleClient;
using ai::StopReason;
using ai::TextResult;
using testing::FakeAiServer;
using testing::FakeResponse;
using testing::RecordedRequest;

TEST(CancelToken, TheGraceOnlyShortensAndWaitsEndWhenItTrips) {
  CancelToken token;
  EXPECT_FALSE(token.cancelled());
  EXPECT_FALSE(token.grace_over());
  EXPECT_TRUE(token.wait_for(0));

  // A wait of an hour ends when another thread trips the token.
  bool waited_whole_time = true;
  std::thread waiter([&] { waited_whole_time = token.wait_for(3600); });
  token.cancel(3600);
  waiter.join();
  EXPECT_FALSE(waited_whole_time);
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(token.grace_over());  // an hour of grace
  EXPECT_FALSE(token.wait_for(3600));  // tripped: returns at once

  token.cancel(0);  // a second stop ends the grace at once
  EXPECT_TRUE(token.grace_over());
  token.cancel(3600);  // and no later call brings it back
  EXPECT_TRUE(token.grace_over());
}

// Waits until pred holds (the other thread got that far); false after a minute.
template <typename Pred>
bool eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class CancelRunTest : public ::testing::Test {
 protected:
  BatchRequest request(std::vector<std::string> batch, int index = 0) {
    BatchRequest r;
    r.batch_index = index;
    r.batch = std::move(batch);
    r.model_name = "m";
    r.prompt_template = "{input_texts}";
    r.max_retries = 3;
    r.retry_interval = 0;
    r.cancel = token_;
    return r;
  }

  bool logged_containing(std::string_view level, std::string_view part) const {
    for (const auto& m : log_.messages(level))
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  FakeAiServer server_;
  testing::LogCapture log_;
  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
};

TEST_F(CancelRunTest, AnAnswerArrivingWithinTheGraceCountsAndNothingIsSentAfterTheStop) {
  // The stop comes while the first request is at the server; its answer
  // follows 300 ms later, well within the grace.
  server_.set_handler([this](const RecordedRequest& r) {
    token_->cancel(60);
    return FakeResponse::chat_texts({"译" + FakeAiServer::batch_of(r).at(0), "译Pear"})
        .after(std::chrono::milliseconds(300));
  });
  OpenAiCompatibleClient t({"sk-key-1"}, server_.base_url());
  const BatchResult first = t.translate_batch_result(request({"Apple", "Pear"}));
  EXPECT_EQ(first.texts, (std::vector<std::string>{"译Apple", "译Pear"}));
  EXPECT_EQ(first.results, std::vector<TextResult>(2, TextResult::translated));
  EXPECT_EQ(first.stop, StopReason::none);

  const BatchResult later = t.translate_batch_result(request({"Plum"}, 1));
  EXPECT_EQ(later.stop, StopReason::cancelled);
  EXPECT_EQ(later.texts, std::vector<std::string>{"Plum"});
  EXPECT_EQ(later.results, std::vector<TextResult>{TextResult::not_sent});
  EXPECT_EQ(later.requests, 0u);
  EXPECT_EQ(server_.chat_requests().size(), 1u);
  EXPECT_FALSE(logged_containing("INFO", "开始翻译批次 2"));
}

TEST_F(CancelRunTest, ARequestSlowerThanTheGraceIsAborted) {
  // The answer would come after a minute; the grace is a fifth of a second.
  server_.set_handler([this](const RecordedRequest&) {
    token_->cancel(0.2);
    return FakeResponse::chat_texts({"译Apple"}).after(std::chrono::minutes(1));
  });
  OpenAiCompatibleClient t({"sk-key-1", "sk-key-2"}, server_.base_url());
  const BatchResult r = t.translate_batch_result(request({"Apple"}));
  EXPECT_EQ(r.stop, StopReason::cancelled);
  EXPECT_EQ(r.texts, std::vector<std::string>{"Apple"});
  EXPECT_EQ(r.results, std::vector<TextResult>{TextResult::not_sent});
  EXPECT_EQ(r.requests, 1u);
  EXPECT_EQ(server_.chat_requests().size(), 1u);  // not tried again with the other key
  EXPECT_TRUE(logged_containing("INFO", "批次 1 (尝试 1/3) 已中止: "));
  EXPECT_FALSE(logged_containing("WARNING", "失败"));
  EXPECT_FALSE(logged_containing("WARNING", "正在轮换到下一个密钥"));
}

TEST_F(CancelRunTest, AStopEndsTheRetryWaitTheRateLimitHoldAndTheRequestSpacing) {
  enum class Wait { retry_interval, rate_limit_hold, request_spacing };
  for (const Wait wait : {Wait::retry_interval, Wait::rate_limit_hold, Wait::request_spacing}) {
    token_ = std::make_shared<CancelToken>();
    server_.clear_requests();
    log_.clear();
    server_.set_handler([wait](const RecordedRequest& r) {
      switch (wait) {
        case Wait::retry_interval:
          return FakeResponse::error(500, "internal error");
        case Wait::rate_limit_hold: {
          FakeResponse refusal = FakeResponse::error(429, "Resource has been exhausted");
          refusal.headers.emplace_back("Retry-After", "3600");
          return refusal;
        }
        case Wait::request_spacing:
          break;
      }
      return FakeResponse::chat_texts({"译" + FakeAiServer::batch_of(r).at(0)});
    });
    OpenAiCompatibleClient t({"sk-key-1"}, server_.base_url());
    t.set_rate_limits({3600, wait == Wait::request_spacing ? 1.0 / 60 : 0});  // one request an hour
    BatchRequest r = request({"Apple"});
    if (wait == Wait::retry_interval) r.retry_interval = 3600;

    // Without the stop each of these calls would wait an hour before its
    // second request.
    BatchResult result;
    std::thread worker([&] {
      if (wait == Wait::request_spacing) t.translate_batch_result(request({"Pear"}, 1));
      result = t.translate_batch_result(r);
    });
    ASSERT_TRUE(eventually([&] { return server_.chat_requests().size() == 1; }));
    if (wait == Wait::request_spacing) {
      ASSERT_TRUE(eventually([&] { return logged_containing("INFO", "开始翻译批次 1"); }));
    }
    token_->cancel();
    worker.join();
    const int w = static_cast<int>(wait);
    EXPECT_EQ(result.stop, StopReason::cancelled) << w;
    EXPECT_EQ(result.results, std::vector<TextResult>{TextResult::not_sent}) << w;
    EXPECT_EQ(server_.chat_requests().size(), 1u) << w;
  }
}

}  // namespace
}  // namespace varnel
