// Key rotation when several workers fail at once, and keys set aside for the
// rest of a run: the key ring on its own, then whole batches on many threads
// against the loopback server, which records the key of every request.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_ai_server.h"
#include "log_capture.h"
#include "services/ai/key_ring.h"
#include "services/ai/openai_compatible_client.h"
#include "utils/json.h"

namespace varnel {
namespace {

using ai::ApiKeyError;
using ai::BatchRequest;
using ai::BatchResult;
using ai::KeyRing;
using ai::OpenAiCompatibleClient;
using ai::StopReason;
using ai::TextResult;
using testing::FakeAiServer;
using testing::FakeResponse;
using testing::RecordedRequest;

TEST(KeyRing, WorkersFailingOnOneKeyBothMoveToTheKeyAfterIt) {
  KeyRing ring({"k1", "k2", "k3"});
  // Two workers on k1 fail at the same time: both go to k2, and the shared
  // position follows once instead of stepping twice and back onto k1.
  EXPECT_EQ(ring.rotate_after(0), 1u);
  EXPECT_EQ(ring.rotate_after(0), 1u);
  EXPECT_EQ(ring.position(), 1u);
  // A worker still on k3 failing moves on from k3, and the shared position
  // (on k2 now) is left where it is.
  EXPECT_EQ(ring.rotate_after(2), 0u);
  EXPECT_EQ(ring.position(), 1u);
}

TEST(KeyRing, SetAsideKeysAreSkippedAndTheLastOneLeftIsKept) {
  KeyRing ring({"k1", "k2", "k1", "k3"});
  EXPECT_TRUE(ring.set_aside(0));
  EXPECT_FALSE(ring.set_aside(2));  // the same key: set aside already
  EXPECT_TRUE(ring.is_set_aside(2));
  EXPECT_EQ(ring.usable_from(0), 1u);
  EXPECT_EQ(ring.rotate_after(1), 3u);
  EXPECT_TRUE(ring.set_aside(1));
  EXPECT_EQ(ring.rotate_after(3), 3u);  // the only key left
  EXPECT_FALSE(ring.all_set_aside());
  EXPECT_TRUE(ring.set_aside(3));
  EXPECT_TRUE(ring.all_set_aside());
  EXPECT_EQ(ring.usable_from(0), KeyRing::npos);
  EXPECT_EQ(ring.rotate_after(3), KeyRing::npos);
}

TEST(KeyRing, EmptyEntriesCountOnlyForAServerThatTakesNoKey) {
  KeyRing with_key({"", "k1"});
  EXPECT_TRUE(with_key.set_aside(1));
  EXPECT_TRUE(with_key.all_set_aside());  // nothing usable is left
  KeyRing keyless({""}, true);
  EXPECT_FALSE(keyless.all_set_aside());
}

// ---------------------------------------------------- whole batches ----

enum class Pattern { kOneSpent, kAllSpent, kOneInvalid, kAllInvalid, kTransient500 };

const char* name_of(Pattern p) {
  switch (p) {
    case Pattern::kOneSpent: return "one key's daily quota used up";
    case Pattern::kAllSpent: return "every key's daily quota used up";
    case Pattern::kOneInvalid: return "one key invalid";
    case Pattern::kAllInvalid: return "every key invalid";
    case Pattern::kTransient500: return "first attempt of every batch gets a 500";
  }
  return "";
}

const std::string kDayQuota =
    R"({"error":{"code":429,"message":"You exceeded your current quota.","details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";

struct Sent {
  std::string key;
  std::string batch;  // the batch's first text names it
};

class RotationRun {
 public:
  RotationRun(Pattern pattern, std::size_t key_count, std::size_t workers) : workers_(workers) {
    for (std::size_t i = 0; i < key_count; ++i) keys_.push_back("sk-test-key-" + std::to_string(i) + "abc" + char('A' + i));
    server_.set_handler([this, pattern](const RecordedRequest& r) {
      const std::string key = r.header("authorization").value_or("").substr(7);  // "Bearer "
      const std::vector<std::string> texts = FakeAiServer::batch_of(r);
      bool first_of_batch = false;
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({key, texts.at(0)});
        first_of_batch = batches_seen_.insert(texts.at(0)).second;
      }
      const bool bad_key = key == keys_[0] || pattern == Pattern::kAllSpent || pattern == Pattern::kAllInvalid;
      switch (pattern) {
        case Pattern::kOneSpent:
        case Pattern::kAllSpent:
          if (bad_key) return FakeResponse::raw(429, kDayQuota, "application/json");
          break;
        case Pattern::kOneInvalid:
        case Pattern::kAllInvalid:
          if (bad_key) return FakeResponse::error(400, "API key not valid. Please pass a valid API key.");
          break;
        case Pattern::kTransient500:
          if (first_of_batch) return FakeResponse::error(500, "internal error");
          break;
      }
      json::Array a;
      for (const auto& t : texts) a.push_back("译" + t);
      return FakeResponse::chat_content(json::to_compact_text(a));
    });
  }

  // Runs `batches` batches of two texts on the workers; returns their results by batch.
  std::vector<BatchResult> run(std::size_t batches) {
    OpenAiCompatibleClient t(keys_, server_.base_url());
    t.set_sleep_function([](double) {});
    std::vector<BatchResult> results(batches);
    std::mutex next_mutex;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers_; ++w) {
      threads.emplace_back([&] {
        while (true) {
          std::size_t b;
          {
            std::lock_guard lock(next_mutex);
            if (next == batches) return;
            b = next++;
          }
          BatchRequest req;
          req.batch_index = static_cast<int>(b);
          req.batch = {"batch" + std::to_string(b), "text" + std::to_string(b)};
          req.model_name = "m";
          req.prompt_template = "{input_texts}";
          req.max_retries = 3;
          req.retry_interval = 0;
          results[b] = t.translate_batch_result(req);
        }
      });
    }
    for (auto& th : threads) th.join();
    stop_ = t.stop_reason();
    return results;
  }

  std::size_t requests_with(std::size_t key) const {
    std::size_t n = 0;
    for (const Sent& s : sent_) n += s.key == keys_[key] ? 1 : 0;
    return n;
  }
  // The keys a batch's requests used, in order.
  std::vector<std::size_t> keys_of(const std::string& batch) const {
    std::vector<std::size_t> out;
    for (const Sent& s : sent_)
      if (s.batch == batch)
        for (std::size_t k = 0; k < keys_.size(); ++k)
          if (keys_[k] == s.key) out.push_back(k);
    return out;
  }

  std::vector<std::string> keys_;
  std::size_t workers_;
  FakeAiServer server_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::set<std::string> batches_seen_;
  StopReason stop_ = StopReason::none;
};

TEST(KeyRotation, WorkersMoveFromTheKeyTheyUsedAndSpentOrInvalidKeysAreSetAside) {
  constexpr std::size_t kBatches = 6;
  for (Pattern pattern : {Pattern::kOneSpent, Pattern::kAllSpent, Pattern::kOneInvalid, Pattern::kAllInvalid,
                          Pattern::kTransient500}) {
    for (std::size_t keys = 1; keys <= 4; ++keys) {
      for (std::size_t workers = 1; workers <= 4; ++workers) {
        SCOPED_TRACE(std::string(name_of(pattern)) + ", " + std::to_string(keys) + " keys, " +
                     std::to_string(workers) + " workers");
        testing::LogCapture log;
        RotationRun run(pattern, keys, workers);
        const std::vector<BatchResult> results = run.run(kBatches);
        const bool one_bad = pattern == Pattern::kOneSpent || pattern == Pattern::kOneInvalid;
        const bool all_bad = pattern == Pattern::kAllSpent || pattern == Pattern::kAllInvalid ||
                             (one_bad && keys == 1);
        const bool invalid = pattern == Pattern::kOneInvalid || pattern == Pattern::kAllInvalid;

        if (all_bad) {
          // Every key is tried at most once per worker, then the run stops.
          EXPECT_EQ(run.stop_, invalid ? StopReason::keys_rejected : StopReason::quota_exhausted);
          for (std::size_t k = 0; k < keys; ++k) EXPECT_LE(run.requests_with(k), workers) << "key " << k;
          for (const BatchResult& r : results) {
            EXPECT_EQ(r.stop, run.stop_);
            EXPECT_EQ(r.results, std::vector<TextResult>(2, TextResult::not_sent));
          }
        } else {
          // The good keys translate every batch.
          EXPECT_EQ(run.stop_, StopReason::none);
          for (const BatchResult& r : results)
            EXPECT_EQ(r.results, std::vector<TextResult>(2, TextResult::translated));
          if (one_bad) EXPECT_LE(run.requests_with(0), workers);
        }
        if (one_bad || all_bad) {
          // One WARNING per key set aside, naming its last four characters only.
          const std::size_t set_aside = all_bad ? keys : 1;
          std::size_t warnings = 0;
          for (const std::string& m : log.messages("WARNING"))
            if (m.find(invalid ? "被 AI 服务拒绝" : "今日的配额已用完") != std::string::npos) ++warnings;
          EXPECT_EQ(warnings, set_aside);
          for (std::size_t k = 0; k < set_aside; ++k)
            EXPECT_TRUE(log.has("WARNING", "API 密钥 ..." + run.keys_[k].substr(run.keys_[k].size() - 4) +
                                               (invalid ? " 被 AI 服务拒绝（无效或没有权限），本次运行不再使用。"
                                                        : " 今日的配额已用完，本次运行不再使用。")));
        }
        if (pattern == Pattern::kTransient500) {
          // A batch whose request failed goes on with the key after the one
          // it used, whatever the other workers did meanwhile.
          for (std::size_t b = 0; b < kBatches; ++b) {
            const std::vector<std::size_t> used = run.keys_of("batch" + std::to_string(b));
            ASSERT_EQ(used.size(), 2u) << "batch " << b;
            EXPECT_EQ(used[1], (used[0] + 1) % keys) << "batch " << b;
          }
        }
      }
    }
  }
}

TEST(KeyRotation, ASpentKeyDoesNotCostTheBatchAnAttempt) {
  // One attempt per batch: the spent first key must not use it up.
  testing::LogCapture log;
  RotationRun run(Pattern::kOneSpent, 2, 1);
  OpenAiCompatibleClient t(run.keys_, run.server_.base_url());
  t.set_sleep_function([](double) {});
  BatchRequest req;
  req.batch = {"batch0", "text0"};
  req.model_name = "m";
  req.prompt_template = "{input_texts}";
  req.max_retries = 1;
  const BatchResult r = t.translate_batch_result(req);
  EXPECT_EQ(r.results, std::vector<TextResult>(2, TextResult::translated));
  EXPECT_EQ(run.keys_of("batch0"), (std::vector<std::size_t>{0, 1}));
}

TEST(KeylessEndpoint, ALocalModelServerRunsWithoutAKeyAndGetsNoAuthorizationHeader) {
  FakeAiServer server;
  server.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  OpenAiCompatibleClient t({}, server.base_url());
  BatchRequest req;
  req.batch = {"Apple"};
  req.model_name = "llama3";
  req.prompt_template = "{input_texts}";
  EXPECT_EQ(t.translate_batch(req), std::vector<std::string>{"译Apple"});
  ASSERT_EQ(server.chat_requests().size(), 1u);
  EXPECT_FALSE(server.chat_requests()[0].header("authorization"));

  // Any other endpoint still needs a key.
  for (const char* endpoint : {"", "https://api.example.com/v1", "http://8.8.8.8/v1"})
    EXPECT_THROW(OpenAiCompatibleClient({}, std::string(endpoint)), ApiKeyError) << endpoint;
}

// The one rule the window, the stages and the client share: which endpoints
// take no key, and whether keys and endpoint together can translate at all.
TEST(KeylessEndpoint, OnlyLocalModelServersNeedNoKey) {
  struct Case {
    std::optional<std::string> endpoint;
    bool keyless;
  };
  const Case cases[] = {
      {std::nullopt, false},  // the official endpoint
      {"", false},            // blank selects the official one too
      {"   ", false},
      {"https://api.example.com/v1", false},
      {"http://8.8.8.8/v1", false},
      {"not a url", false},
      {"ftp://localhost/v1", false},
      {"http://localhost:11434/v1", true},
      {"  http://127.0.0.1:8080/v1  ", true},  // trimmed, as the client keeps it
      {"http://192.168.1.20:11434/v1", true},
      {"https://gpu-box.local/v1", true},
      {"http://[::1]:8080/v1", true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.endpoint.value_or("<none>");
    EXPECT_EQ(ai::can_send_without_key(c.endpoint), c.keyless) << shown;
    EXPECT_EQ(ai::can_translate({}, c.endpoint), c.keyless) << shown;
    EXPECT_EQ(ai::can_translate({"", ""}, c.endpoint), c.keyless) << shown;  // empty entries are no keys
    EXPECT_TRUE(ai::can_translate({"", "sk-key"}, c.endpoint)) << shown;
    if (c.keyless) {
      EXPECT_NO_THROW(ai::require_api_key({}, c.endpoint)) << shown;
    } else {
      EXPECT_THROW(ai::require_api_key({""}, c.endpoint), ApiKeyError) << shown;
    }
  }
}

TEST(EndpointProblem, IsFoundWithoutSendingAnything) {
  OpenAiCompatibleClient refused({"sk-key"}, std::string("http://8.8.8.8/v1"));
  const std::optional<std::string> why = refused.endpoint_problem();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("不安全或不支持的API地址"), std::string::npos) << *why;
  EXPECT_EQ(refused.requests_sent(), 0u);
  EXPECT_FALSE(OpenAiCompatibleClient({"sk-key"}, std::string("https://api.example.com/v1")).endpoint_problem());
  EXPECT_TRUE(OpenAiCompatibleClient({"sk-key"}, std::string("not a url")).endpoint_problem());
}

}  // namespace
}  // namespace varnel
