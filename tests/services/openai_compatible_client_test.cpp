/*
 * Runs the translation client and its helpers against a fake HTTP server and checks three things:
 * the requests that arrive, the values returned and the log lines written. A fixture points the
 * process-wide official base address at that server, captures the log and replaces the client's
 * sleep with a recorder, so retry tests take no real time. Tests queue answers or install a
 * handler, call the client, then compare the server's recorded requests with a short token trace
 * made from the log. A derived fixture puts real sleeping back for tests that measure arrival
 * times. After a fixture test, teardown searches the log for the keys it used.
 */
#include "services/ai/openai_compatible_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include "core/format_codes.h"
#include "fake_ai_server.h"
#include "services/ai/endpoint_policy.h"
#include "services/ai/redaction.h"
#include "services/ai/request_builder.h"
#include "log_capture.h"
#include "utils/json.h"
#include "utils/logger_setup.h"

using namespace varnel;
using namespace varnel::ai;
using varnel::testing::FakeAiServer;
using varnel::testing::FakeResponse;
using varnel::testing::RecordedRequest;

namespace {

// Realistic-looking keys with distinct last four characters.
const std::string kKey1 = "AIzaSyTest-key-alpha-00001111";
const std::string kKey2 = "AIzaSyTest-key-bravo-00002222";
// The last four characters of the three keys, 1111, 2222 and 3333, are what rotation lines show.
// They must stay distinct, or a test could not tell from the log which key the client moved to.
const std::string kKey3 = "AIzaSyTest-key-charlie-0003333";

using Record = varnel::testing::LogLine;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }
// substr clamps its length, so a string shorter than the prefix simply compares unequal and needs
// no size check here.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test has to come first: with a longer suffix the unsigned subtraction would wrap
  // round and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Log lines carry the id of the thread that made the call, so expected texts built from this value
// match only calls made on the test's own thread.
std::string this_thread_id() { return std::to_string(spdlog::details::os::thread_id()); }

// True for "线程 <decimal id> 正在轮换到下一个密钥: ...<last4>".
bool is_rotation_line(std::string_view m, std::string_view last4) {
  constexpr std::string_view head = "线程 ";
  const std::string tail = std::string(" 正在轮换到下一个密钥: ...") + std::string(last4);
  // The strict size comparison demands at least one character between head and tail. It also keeps
  // the subtraction below from wrapping when the two would overlap in a short line.
  if (!starts_with(m, head) || !ends_with(m, tail) || m.size() <= head.size() + tail.size())
    return false;
  const std::string_view id = m.substr(head.size(), m.size() - head.size() - tail.size());
  return id.find_first_not_of("0123456789") == id.npos;
}

// The prompt text and the tools flag of a recorded chat request.
struct ChatBody {
  // The whole parsed body is kept beside the extracted values so that a test can also check the
  // order of its members.
  json::Object object;
  std::string model;
  std::string prompt;
  bool has_tools = false;
};

ChatBody chat_body(const RecordedRequest& r) {
  ChatBody b;
  b.object = json::parse(r.body).as_object();
  b.model = b.object.at("model").as_string();
  // The prompt is read from the first message; a request with several messages would have the
  // others ignored here.
  b.prompt = b.object.at("messages").as_array().at(0).as_object().at("content").as_string();
  // Either member counts, so a plain request must have dropped both tools and tool_choice to pass
  // as one without tools.
  b.has_tools = b.object.contains("tools") || b.object.contains("tool_choice");
  return b;
}

// The texts of the JSON array that follows the first "[" of a prompt.
std::vector<std::string> batch_of(const ChatBody& b) {
  std::vector<std::string> out;
  // Relies on the template having no "[" before the filled-in array and no text after it, as in
  // the template that request() sets. For "翻译以下文本: [\"cat\"]" the parse starts at the bracket and
  // gives cat. A prompt without a bracket makes substr throw.
  const json::Value parsed = json::parse(b.prompt.substr(b.prompt.find('[')));
  for (const auto& v : parsed.as_array()) out.push_back(v.as_string());
  return out;
}

// An answer translating every text t as "译" + t.
FakeResponse translate_all(const std::vector<std::string>& texts) {
  // The answer keeps the order and number of the texts, because the client matches translations to
  // originals by position and rejects a list of another length.
  json::Array a;
  for (const auto& t : texts) a.push_back("译" + t);
  return FakeResponse::chat_content(json::to_compact_text(a));
}

// Common ground for the client tests: one fake server, one log capture and one list of secrets per
// test. Clients made through make() hold a callback into the fixture, so they must not outlive it;
// as locals of the test body they are gone before teardown.
class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old address has to be saved before it is replaced. It is process-wide state, so a test
    // that failed to put it back would send later official-endpoint clients to a server that no
    // longer exists.
    saved_official_ = official_base_url();
    set_official_base_url(server_.base_url("/v1beta/openai"));
  }

  void TearDown() override {
    set_official_base_url(saved_official_);
    // Whatever a test did, no whole key may reach any log line.
    for (const Record& r : log_.lines())
      for (const std::string& key : secrets_)
        EXPECT_FALSE(contains(r.message, key)) << "key in log line: " << r.message;
  }

  // Builds a client whose keys are watched by TearDown and whose waits are recorded instead of
  // slept. Without an endpoint the client uses the official address, which SetUp has pointed at
  // the fake server.
  std::unique_ptr<OpenAiCompatibleClient> make(std::vector<std::string> keys,
                                         std::optional<std::string> endpoint = std::nullopt) {
    // An empty key must not be registered: an empty string is found in any text, so TearDown would
    // report every log line as a leak.
    for (const auto& k : keys)
      if (!k.empty()) secrets_.push_back(k);
    auto t = std::make_unique<OpenAiCompatibleClient>(keys, endpoint);
    // Waits go to two places: waits_ keeps the exact seconds, and the "<wait" line gives trace()
    // their position among the client's own messages. The lock is needed because several worker
    // threads may wait at the same moment.
    t->set_sleep_function([this](double s) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(s);
      log::info(fmt::format("<wait {}>", s));
    });
    return t;
  }

  std::vector<Record> records() { return log_.lines(); }

  // Returns the messages of one level in log order. Tests use back() on the result to reach the
  // newest line when several clients have written to the same capture.
  std::vector<std::string> messages(std::string_view level) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }

  // Compares the whole message, so a changed word, number or punctuation mark in a log text fails
  // the test. Use contains() on messages() where part of the text varies.
  bool logged(std::string_view level, std::string_view message) {
    for (const auto& r : records())
      if (r.level == level && r.message == message) return true;
    return false;
  }

  // Counts rotations from the log, not from the key position, since the position returns to its
  // start after a full circle and would hide them.
  int rotations() {
    int n = 0;
    for (const auto& m : messages("WARNING")) n += contains(m, "正在轮换到下一个密钥") ? 1 : 0;
    return n;
  }

  // The course of translate_batch calls as tokens, in log order.
  std::vector<std::string> trace() {
    // Reduces the log to one token per known message, with the first matching branch winning. "线程
    // 7 开始翻译批次 1 (尝试 1/3)..." becomes "start (尝试 1/3)...". Messages that match no branch are
    // dropped, so a new kind of log line stays invisible to these tests until a token is added for
    // it.
    std::vector<std::string> out;
    for (const auto& [level, m] : records()) {
      if (contains(m, "开始翻译批次")) out.push_back("start " + m.substr(m.find('(')));
      else if (contains(m, "正在轮换到下一个密钥")) out.push_back("rotate");
      else if (starts_with(m, "<wait")) out.push_back("wait");
      else if (contains(m, "已启用接地翻译模式")) out.push_back("grounding");
      else if (contains(m, "不支持工具")) out.push_back("fallback");
      else if (contains(m, "已用完每批最多尝试次数")) out.push_back("limit");
      else if (contains(m, "成功完成批次")) out.push_back("done");
      else if (starts_with(m, "批次") && contains(m, "失败: ")) out.push_back("fail");
      else if (m == "AI未返回任何文本内容") out.push_back("no-text");
      else if (starts_with(m, "解析AI的JSON响应失败")) out.push_back("bad-json");
      else if (starts_with(m, "无法解析的响应内容")) out.push_back("debug-text");
      else if (starts_with(m, "AI响应JSON中找不到列表")) out.push_back("no-list");
      else if (m == "AI响应列表中的元素不全是字符串") out.push_back("not-text");
      else if (starts_with(m, "AI响应长度不匹配")) out.push_back("length");
    }
    return out;
  }

  std::vector<std::string> failure_texts() {
    std::vector<std::string> out;
    // The offset 8 counts bytes: two Chinese characters of three bytes each in UTF-8, plus the
    // colon and the space. What remains is the bare reason, without the batch and attempt numbers.
    for (const auto& m : messages("WARNING"))
      if (starts_with(m, "批次") && contains(m, "失败: ")) out.push_back(m.substr(m.find("失败: ") + 8));
    return out;
  }

  // The standard batch of these tests. It has the format code check switched on, so answers must
  // preserve codes such as %s. The half second between attempts is nonzero on purpose of the
  // traces: it makes each ordinary retry show up as a "wait" token.
  BatchRequest request(std::vector<std::string> batch, int max_retries = 3) {
    BatchRequest r;
    r.batch = std::move(batch);
    r.model_name = "gemini-1.5-flash";
    r.prompt_template = "翻译以下文本: {input_texts}";
    r.max_retries = max_retries;
    r.retry_interval = 0.5;
    r.check_text = format_code_difference;
    return r;
  }

  FakeAiServer server_;
  varnel::testing::LogCapture log_;
  std::string saved_official_;
  // Tests may add further spellings of a key here, such as its URL-encoded form, and TearDown then
  // searches the log for those too.
  std::vector<std::string> secrets_;
  // Guards waits_ while workers run. Tests read the vector without the lock, which is sound
  // because they have joined their threads by then.
  std::mutex waits_mutex_;
  std::vector<double> waits_;
};

// ============================================== construction and rotation ====

TEST_F(TranslatorTest, ConstructorRefusesListsWithoutANonEmptyKey) {
  // An empty list and lists holding nothing but empty strings are refused alike. One real key
  // beside an empty one is accepted, as the next test shows.
  const std::vector<std::vector<std::string>> refused = {{}, {""}, {"", ""}};
  for (const auto& keys : refused) {
    try {
      OpenAiCompatibleClient t(keys);
      ADD_FAILURE() << "accepted " << keys.size() << " empty keys";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "至少需要一个有效的API密钥");
      // The handler catches the base type, and the cast then proves the concrete one. Callers may
      // therefore catch either std::runtime_error or ApiKeyError.
      EXPECT_NE(dynamic_cast<const ApiKeyError*>(&e), nullptr);
    }
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(TranslatorTest, EmptyEntryBesideARealKeyStaysInTheRotation) {
  auto t = make({"", kKey1});
  EXPECT_EQ(t->api_keys_iterable, (std::vector<std::string>{"", kKey1}));
  EXPECT_EQ(t->current_key(), "");
  EXPECT_TRUE(logged("INFO", "翻译器已初始化 (OpenAI 兼容模式)。API服务器: Google官方, 密钥数量: 2"));
  // The model list tries the empty entry too, then the real key, and ends
  // where it began.
  EXPECT_TRUE(t->fetch_models().empty());
  std::vector<std::string> used;
  for (const auto& r : server_.requests()) used.push_back(r.query_value("key").value_or("<none>"));
  EXPECT_EQ(used, (std::vector<std::string>{"", kKey1}));
  EXPECT_EQ(rotations(), 2);
  EXPECT_EQ(t->current_key(), "");
}

TEST_F(TranslatorTest, EndpointIsTrimmedAndBlankSelectsTheOfficialOne) {
  // given is what the caller passes, stored what api_endpoint holds afterwards, shown what the
  // start-up line names. An empty string is stored as no endpoint, while a string of blanks is
  // stored as an empty one; both still select the official address.
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Google官方"},
      {"", std::nullopt, "Google官方"},
      {" \t\u3000\n", "", "Google官方"},  // U+3000 is whitespace too
      {"  https://api.example.com/v1/ \r\n", "https://api.example.com/v1/",
       "https://api.example.com/v1/"},
  };
  for (const auto& c : cases) {
    auto t = make({kKey1}, c.given);
    EXPECT_EQ(t->api_endpoint, c.stored);
    EXPECT_EQ(t->has_custom_endpoint(), c.shown != "Google官方");
    // The clients of this loop log to the same capture, so the last INFO line belongs to the one
    // just made.
    EXPECT_EQ(messages("INFO").back(),
              "翻译器已初始化 (OpenAI 兼容模式)。API服务器: " + c.shown + ", 密钥数量: 1");
  }
}

TEST_F(TranslatorTest, RotationIsCircularAndShowsOnlyTheLastFourCharacters) {
  // This key ends in characters of three bytes each. Taking the last four bytes instead of the
  // last four characters would cut one of them in the middle and give invalid UTF-8; the expected
  // tail is 甲乙丙丁, twelve bytes long.
  const std::string han_key = "测试密钥甲乙丙丁";
  auto t = make({kKey1, kKey2, han_key});
  // Every models request fails: each call tries every key once, rotating
  // after each failure, and ends where it began.
  EXPECT_TRUE(t->fetch_models().empty());
  // The second call begins at the first key again, because three rotations over three keys come
  // back to position 0. Two calls therefore give six requests and six rotation lines.
  EXPECT_TRUE(t->fetch_models().empty());
  std::vector<std::string> used;
  for (const auto& r : server_.requests()) used.push_back(r.query_value("key").value_or("<none>"));
  EXPECT_EQ(used, (std::vector<std::string>{kKey1, kKey2, han_key, kKey1, kKey2, han_key}));
  EXPECT_EQ(t->current_key(), kKey1);
  const auto lines = messages("WARNING");
  ASSERT_EQ(lines.size(), 6u);
  // The line names the key being moved to, not the one that failed: the first failure belongs to
  // the key ending in 1111, yet 2222 is shown.
  EXPECT_EQ(lines[0], "线程 " + this_thread_id() + " 正在轮换到下一个密钥: ...2222");
  EXPECT_EQ(lines[1], "线程 " + this_thread_id() + " 正在轮换到下一个密钥: ...甲乙丙丁");
  EXPECT_TRUE(is_rotation_line(lines[2], "1111"));

  // With one entry the rotation leads back to the same key, so a failing call still ends after a
  // single round instead of looping.
  auto single = make({kKey3});
  EXPECT_TRUE(single->fetch_models().empty());
  EXPECT_EQ(single->current_key(), kKey3);
}

TEST_F(TranslatorTest, ConcurrentRotationsAdvanceOneEntryEach) {
  // Threads listing models at once, every request failing: each failure
  // moves the shared position by exactly one, none is lost.
  auto t = make({kKey1, kKey2, kKey3});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) (void)t->fetch_models();
    });
  for (auto& th : threads) th.join();
  const std::size_t failures = server_.request_count();
  // Twenty calls make at least one request each. The exact number varies, because a call stops on
  // seeing its initial key again and rotations by other threads change when that happens.
  EXPECT_GE(failures, 20u);
  EXPECT_EQ(static_cast<std::size_t>(rotations()), failures);
  // From position 0, n single steps over three keys end at n modulo 3; 20 failures, for example,
  // give 2. A lost or doubled step would break either this or the count above.
  EXPECT_EQ(t->key_position(), failures % 3);
}

TEST_F(TranslatorTest, EachRequestCarriesTheKeyCurrentWhenItIsMade) {
  // The queued failure makes the client rotate between the two requests, so the second must be
  // built with the new key and not with one remembered from the start of the call.
  server_.enqueue(FakeResponse::error(500, "busy"));
  server_.enqueue(FakeResponse::models({"m"}));
  auto official = make({kKey1, kKey2});
  EXPECT_EQ(official->fetch_models(), std::vector<std::string>{"m"});
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1beta/openai/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + std::string(kOfficialBearerPlaceholder));
  EXPECT_EQ(reqs[0].query_value("key"), kKey1);
  EXPECT_EQ(reqs[1].query_value("key"), kKey2);

  server_.clear_requests();
  server_.enqueue(FakeResponse::models({"m"}));
  // Against a custom endpoint the real key travels in the Authorization header and the query stays
  // empty. The official endpoint does the reverse: a fixed placeholder in the header and the key
  // in the query.
  auto custom = make({kKey1}, server_.base_url("/v1"));
  EXPECT_EQ(custom->fetch_models(), std::vector<std::string>{"m"});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer " + kKey1);
  EXPECT_TRUE(server_.requests()[0].query.empty());
}

TEST_F(TranslatorTest, RequestsWaitTenSecondsForTheModelListAndTwoMinutesForAChatAnswer) {
  auto t = make({kKey1});
  EXPECT_EQ(t->models_timeout(), 10);
  EXPECT_EQ(t->chat_timeout(), 120);
  // The first argument sets the model list limit, the second the chat limit. Both are in seconds,
  // and later tests pass fractions.
  t->set_timeouts(1, 2);
  EXPECT_EQ(t->models_timeout(), 1);
  EXPECT_EQ(t->chat_timeout(), 2);
}

// Deliberately a plain TEST: the fixture would have replaced the address. It also notices when an
// earlier test left its own address behind.
TEST(DefaultOfficialEndpoint, IsGooglesOpenAiCompatibleBase) {
  EXPECT_EQ(official_base_url(), "https://generativelanguage.googleapis.com/v1beta/openai");
}

// ============================================================ addresses ====

TEST(HttpClientUrls, JoinWithOneSlashAndRefusePlainHttpOffLoopback) {
  struct Case {
    std::string base;
    std::optional<std::string> key;
    std::string expected;  // empty: refused
  };
  // Besides the joining of slashes, the table fixes that a query in the base address ends up
  // behind the added path, and that reserved characters in a key are percent-encoded with
  // lowercase hex: "a/b+c=d" becomes a%2fb%2bc%3dd. The host 127.example.com is refused although
  // it begins like a loopback address, so matching on the prefix is not enough.
  const Case cases[] = {
      {"https://api.example.com/v1", std::nullopt, "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/", std::nullopt, "https://api.example.com/v1/models"},
      {"https://api.example.com/v1//", std::nullopt, "https://api.example.com/v1/models"},
      {"https://api.example.com", std::nullopt, "https://api.example.com/models"},
      {"https://api.example.com/v1?tenant=7", std::nullopt,
       "https://api.example.com/v1/models?tenant=7"},
      {"https://h.example/v1beta/openai", "k-1", "https://h.example/v1beta/openai/models?key=k-1"},
      {"https://h.example/v1beta/openai/", "a/b+c=d", "https://h.example/v1beta/openai/models?key=a%2fb%2bc%3dd"},
      {"http://127.0.0.1:8080/v1", std::nullopt, "http://127.0.0.1:8080/v1/models"},
      {"http://localhost:11434/v1/", std::nullopt, "http://localhost:11434/v1/models"},
      {"http://[::1]:8000/v1", std::nullopt, "http://[::1]:8000/v1/models"},
      {"http://api.example.com/v1", std::nullopt, ""},  // the key would travel in the clear
      {"http://127.example.com/v1", std::nullopt, ""},
      {"ftp://127.0.0.1/v1", std::nullopt, ""},
      {"api.example.com/v1", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Constructing the client with a bad address does not throw; the refusal comes from url_for,
    // before any connection is tried.
    HttpClient client(c.base, "bearer", c.key, 10);
    if (c.expected.empty()) {
      EXPECT_THROW(client.url_for("models"), HttpError) << c.base;
    } else {
      EXPECT_EQ(client.url_for("models"), c.expected) << c.base;
    }
  }
}

TEST(HttpClientUrls, PlainHttpIsAcceptedOnLoopbackAndTheLocalNetworkOnly) {
  // The pairs sit on both sides of the range borders: 172.16/12 ends at 172.31 and 100.64/10 at
  // 100.127. An IPv4 address mapped into IPv6 is judged by its inner address. Names are compared
  // without regard to case or a final dot, and ".local" has to be the last label. A dotless name
  // passes, but a dotless number does not, since it is an address in another notation.
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.0.0.2:8080/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://10.0.0.5/v1", true},
      {"http://10.255.255.255/v1", true},
      {"http://172.16.0.1/v1", true},
      {"http://172.31.255.254:1234/v1", true},
      {"http://172.15.0.1/v1", false},  // just outside 172.16/12
      {"http://172.32.0.1/v1", false},
      {"http://192.168.1.20:11434/v1", true},
      {"http://192.169.1.20/v1", false},
      {"http://169.254.10.1/v1", true},
      {"http://100.64.0.1/v1", true},
      {"http://100.127.255.1/v1", true},
      {"http://100.128.0.1/v1", false},  // just outside 100.64/10
      {"http://[fd12:3456::1]:8080/v1", true},
      {"http://[fc00::1]/v1", true},
      {"http://[fe80::1%25eth0]:8080/v1", true},
      {"http://[FEBF::1]/v1", true},
      {"http://[fec0::1]/v1", false},  // just outside fe80::/10
      {"http://[2001:db8::1]/v1", false},
      {"http://[::ffff:192.168.1.2]/v1", true},
      {"http://[::ffff:8.8.8.8]/v1", false},
      {"http://gpu-box.local:1234/v1", true},
      {"http://GPU-BOX.LOCAL./v1", true},
      {"http://nas.lan/v1", true},
      {"http://server.home.arpa/v1", true},
      {"http://gpubox:1234/v1", true},  // a dotless name
      {"http://8.8.8.8/v1", false},
      {"http://134744072/v1", false},  // 8.8.8.8 written as one number
      {"http://0x08080808/v1", false},
      {"http://api.openai.com/v1", false},
      {"http://local.example.com/v1", false},
      {"http://example.local.com/v1", false},
      {"https://8.8.8.8/v1", true},
  };
  for (const auto& [base, accepted] : cases) {
    HttpClient client(base, "bearer", std::nullopt, 10);
    if (accepted) {
      EXPECT_NO_THROW(client.url_for("models")) << base;
    } else {
      // Written out instead of using EXPECT_THROW because the message matters too: it must open
      // with the text that tells the user the address was refused.
      try {
        client.url_for("models");
        ADD_FAILURE() << "accepted " << base;
      } catch (const HttpError& e) {
        EXPECT_TRUE(starts_with(e.what(), "不安全或不支持的API地址: ")) << e.what();
      }
    }
  }
}

TEST_F(TranslatorTest, RunAgainstASecondLoopbackAddressWorksWithoutTheClearTextWarning) {
  FakeAiServer second("127.0.0.2");
  second.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  // Confirms that the server really listens on the second address; otherwise the rest would only
  // repeat the tests on 127.0.0.1.
  ASSERT_TRUE(starts_with(second.base_url(), "http://127.0.0.2:"));
  auto t = make({kKey1}, second.base_url());
  EXPECT_EQ(t->translate_batch(request({"Apple", "Pear"})), (std::vector<std::string>{"译Apple", "译Pear"}));
  ASSERT_EQ(second.chat_requests().size(), 1u);
  EXPECT_EQ(second.chat_requests()[0].header("authorization"), "Bearer " + kKey1);
  EXPECT_FALSE(log_.contains("明文"));
}

TEST_F(TranslatorTest, LocalNetworkHttpWarnsOncePerRunWithoutTheKey) {
  // Nothing listens there; every attempt fails fast, but each one makes a client.
  const std::string endpoint = "http://10.255.255.1:9/v1";
  // Counts the clear-text warnings and checks the wording of each on the way. The line names the
  // host alone, without port, path or key.
  auto count_warnings = [this] {
    int n = 0;
    for (const auto& m : messages("WARNING")) {
      if (!contains(m, "明文")) continue;
      ++n;
      EXPECT_EQ(m, "API 密钥将以明文在局域网中传输：10.255.255.1");
    }
    return n;
  };
  {
    auto t = make({kKey1, kKey2}, endpoint);
    t->set_timeouts(0.3, 0.3);
    t->fetch_models();
    BatchRequest r = request({"Apple"}, 3);
    r.retry_interval = 0;
    t->translate_batch(r);
    // The model list fails once per key, giving two rotations, and three batch attempts have two
    // rotations between them. That makes the expected minimum of four.
    EXPECT_GE(rotations(), 4);  // both keys were used
    EXPECT_EQ(count_warnings(), 1);
  }
  {
    // The warning is remembered per client and not per process, so a second client for the same
    // host adds one more to the count.
    auto again = make({kKey3}, endpoint);  // the next run says it again
    again->set_timeouts(0.3, 0.3);
    again->fetch_models();
    EXPECT_EQ(count_warnings(), 2);
  }
  // An empty key travels nowhere, so there is nothing to warn about.
  log_.clear();
  // The empty entry is current first, and a batch limited to one attempt never rotates. The real
  // key beside it is therefore not used, and no warning may appear on its account.
  auto keyless = make({"", kKey1}, endpoint);
  keyless->set_timeouts(0.3, 0.3);
  BatchRequest r = request({"Apple"}, 1);
  keyless->translate_batch(r);
  EXPECT_EQ(count_warnings(), 0);
  // The TearDown check covers the keys: none reached any log line.
}

// ============================================================ model list ====

TEST_F(TranslatorTest, FetchModelsOnOfficialEndpointSendsKeyAsQueryAndSortsByWeight) {
  // The input mixes what the cleaning and sorting must handle. Each "models/" is removed wherever
  // it stands, so "models/tuned-models/x" gives "tuned-x". Known model families come first, with
  // pro before flash and case ignored for the ranking; names of equal weight follow in byte order,
  // which puts "Zulu" before "alpha".
  server_.enqueue(FakeResponse::models({"models/gemini-1.5-flash-latest", "models/zeta",
                                        "models/alpha", "models/gemini-1.5-pro", "Zulu",
                                        "models/Gemini-1.5-PRO-002", "models/tuned-models/x",
                                        "modmodels/els/y"}));  // one pass: "models/y" stays
  auto t = make({kKey1, kKey2});
  const auto names = t->fetch_models();
  EXPECT_EQ(names, (std::vector<std::string>{"Gemini-1.5-PRO-002", "gemini-1.5-pro",
                                             "gemini-1.5-flash-latest", "Zulu", "alpha",
                                             "models/y", "tuned-x", "zeta"}));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1beta/openai/models");
  EXPECT_EQ(reqs[0].query.count("key"), 1u);
  EXPECT_EQ(reqs[0].query_value("key"), kKey1);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(kOfficialBearerPlaceholder));
  EXPECT_TRUE(logged("INFO", "正在获取模型列表..."));
  EXPECT_TRUE(logged("INFO", "成功获取并排序了 8 个模型"));
  EXPECT_EQ(rotations(), 0);
}

TEST_F(TranslatorTest, FetchModelsOnCustomEndpointUsesBearerKeyAndNoQuery) {
  // Three spellings of one address: plain, with a trailing slash, and surrounded by blanks. All
  // must lead to the same path, /v1/models.
  const std::string bases[] = {server_.base_url("/v1"), server_.base_url("/v1/"),
                               "  " + server_.base_url("/v1") + "\t"};
  for (const auto& base : bases) {
    server_.clear_requests();
    // This answer holds its list under "models" instead of "data"; the client must accept that
    // member name as well.
    server_.enqueue(FakeResponse::raw(200, R"({"models":[{"id":"models/b"},{"id":"a"}]})"));
    auto t = make({kKey1}, base);
    EXPECT_EQ(t->fetch_models(), (std::vector<std::string>{"a", "b"})) << base;
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/models") << base;
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kKey1);
    EXPECT_TRUE(reqs[0].query.empty());
  }
}

TEST_F(TranslatorTest, FetchModelsWithAnEmptyListSucceedsWithoutRotation) {
  server_.enqueue(FakeResponse::models({}));
  auto t = make({kKey1, kKey2});
  EXPECT_TRUE(t->fetch_models().empty());
  // An empty list and a complete failure both return an empty vector. The success line and the
  // missing rotation are what tells them apart.
  EXPECT_TRUE(logged("INFO", "成功获取并排序了 0 个模型"));
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(t->current_key(), kKey1);
}

TEST_F(TranslatorTest, FetchModelsWithOneFailingKeyMakesOneAttemptAndRedactsTheEchoedKey) {
  // The server repeats the key in its error text, as a real service might. The client has to
  // replace it before logging, so the expected line shows *** in its place.
  server_.enqueue(FakeResponse::error(500, "internal failure for key " + kKey1));
  auto t = make({kKey1});
  EXPECT_TRUE(t->fetch_models().empty());
  EXPECT_EQ(server_.request_count(), 1u);
  const auto errors = messages("ERROR");
  // One line reports the failed attempt, the other sums up that no key worked. The summary appears
  // even when there was just one key to try.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(starts_with(errors[0], "获取模型列表失败: HTTP 500 错误: ")) << errors[0];
  EXPECT_TRUE(contains(errors[0], "internal failure for key ***")) << errors[0];
  EXPECT_EQ(errors[1], "所有API密钥均无法获取模型列表");
  ASSERT_EQ(rotations(), 1);
  EXPECT_TRUE(is_rotation_line(messages("WARNING")[0], "1111"));
  EXPECT_EQ(t->current_key(), kKey1);
}

TEST_F(TranslatorTest, FetchModelsTriesThreeFailingKeysOnceEachAndEndsAtTheFirst) {
  server_.set_handler([](const RecordedRequest&) { return FakeResponse::error(401, "bad key"); });
  // The custom endpoint puts the key into the header, so the order of the keys is read from there
  // instead of from the query.
  auto t = make({kKey1, kKey2, kKey3}, server_.base_url());
  EXPECT_TRUE(t->fetch_models().empty());
  std::vector<std::string> used;
  for (const auto& r : server_.requests()) used.push_back(r.header("authorization").value_or(""));
  EXPECT_EQ(used, (std::vector<std::string>{"Bearer " + kKey1, "Bearer " + kKey2, "Bearer " + kKey3}));
  const auto warnings = messages("WARNING");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(is_rotation_line(warnings[0], "2222"));
  EXPECT_TRUE(is_rotation_line(warnings[1], "3333"));
  EXPECT_TRUE(is_rotation_line(warnings[2], "1111"));
  EXPECT_EQ(t->current_key(), kKey1);
  EXPECT_EQ(messages("ERROR").back(), "所有API密钥均无法获取模型列表");
}

TEST_F(TranslatorTest, FetchModelsWithKeysABAStopsWhenTheRotationReachesTheInitialKey) {
  server_.set_handler([](const RecordedRequest&) { return FakeResponse::error(403, "denied"); });
  // The end of the round is found by comparing key values, not positions. Position 0 fails,
  // position 1 fails, and position 2 holds the initial value again, so the third entry is never
  // tried and the position stays at 2 instead of returning to 0.
  auto t = make({kKey1, kKey2, kKey1});
  EXPECT_TRUE(t->fetch_models().empty());
  std::vector<std::string> used;
  for (const auto& r : server_.requests()) used.push_back(r.query_value("key").value_or(""));
  EXPECT_EQ(used, (std::vector<std::string>{kKey1, kKey2}));
  EXPECT_EQ(rotations(), 2);
  EXPECT_EQ(t->key_position(), 2u);
}

TEST_F(TranslatorTest, FetchModelsAnswerWithoutTheExpectedMembersIsAFailedAttempt) {
  // All five arrive with status 200, so the failure must come from reading the body: no JSON, no
  // list member, a list member that is an object, an entry without an id, and an array at the top
  // level.
  const FakeResponse answers[] = {
      FakeResponse::raw(200, "<html>gateway</html>", "text/html"),
      FakeResponse::raw(200, R"({"object":"list"})"),
      FakeResponse::raw(200, R"({"data":{"id":"x"}})"),
      FakeResponse::raw(200, R"({"data":[{"name":"x"}]})"),
      FakeResponse::raw(200, R"([{"id":"x"}])"),
  };
  auto t = make({kKey1});
  for (const auto& a : answers) {
    server_.enqueue(a);
    EXPECT_TRUE(t->fetch_models().empty()) << a.body;
  }
  int failures = 0;
  for (const auto& m : messages("ERROR")) failures += starts_with(m, "获取模型列表失败: ") ? 1 : 0;
  // A single key means one attempt per call, so five answers give five failure lines and five
  // rotations. Fewer would mean that a malformed answer was taken for an empty list.
  EXPECT_EQ(failures, 5);
  EXPECT_EQ(rotations(), 5);
}

TEST_F(TranslatorTest, TimeoutIsAFailedRequest) {
  // The answer is valid but comes after 30 seconds, far past the limit of 0.2, so the returned
  // list can be empty only because of the timeout. The message repeats the limit that was in
  // force.
  server_.enqueue(FakeResponse::models({"x"}).after(std::chrono::seconds(30)));
  auto t = make({kKey1});
  t->set_timeouts(0.2, 0.3);
  EXPECT_TRUE(t->fetch_models().empty());
  const auto errors = messages("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(starts_with(errors[0], "获取模型列表失败: 请求超时 (超过 0.2 秒)")) << errors[0];

  server_.enqueue(FakeResponse::chat_content(R"(["x"])").after(std::chrono::seconds(30)));
  // The late answer would have given "x"; getting "a" back shows that the original text is kept
  // when the single attempt times out.
  EXPECT_EQ(t->translate_batch(request({"a"}, 1)), (std::vector<std::string>{"a"}));
  ASSERT_EQ(failure_texts().size(), 1u);
  EXPECT_TRUE(starts_with(failure_texts()[0], "请求超时 (超过 0.3 秒)")) << failure_texts()[0];
}

TEST_F(TranslatorTest, RefusedConnectionWithTheKeyInTheUrlKeepsKeysOutOfErrorsAndLogs) {
  int closed_port;
  {
    // Starting a server and destroying it at the end of the block yields a port on which nothing
    // listens any more, so the connection is refused at once.
    FakeAiServer gone;
    closed_port = gone.port();
  }
  const std::string odd_key = "AIza/odd+key=with-slash-9999";
  // The odd key contains characters that change when it is put into a URL. Both hex spellings are
  // registered by hand, because make() only adds the key as given and an error text may quote the
  // encoded address.
  secrets_.push_back("AIza%2Fodd%2Bkey%3Dwith-slash-9999");
  secrets_.push_back("AIza%2fodd%2bkey%3dwith-slash-9999");
  // Changes the process-wide address a second time within the test; TearDown still restores the
  // value saved before SetUp.
  set_official_base_url("http://127.0.0.1:" + std::to_string(closed_port) + "/v1beta/openai");
  auto t = make({kKey1, odd_key});
  EXPECT_TRUE(t->fetch_models().empty());
  EXPECT_EQ(t->translate_batch(request({"a", "b"}, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(failure_texts().size(), 2u);
  for (const auto& e : failure_texts()) EXPECT_TRUE(starts_with(e, "连接被拒绝: ")) << e;
  // The transport's own error text holds no key either, in any spelling.
  try {
    // Goes past the translator and calls the transport directly, handing it the spellings to be
    // hidden. Status 0 stands for a failure without any HTTP answer, which lets callers tell it
    // from a refusal by the server.
    HttpClient(official_base_url(), std::string(kOfficialBearerPlaceholder), odd_key, 10,
               secret_forms({kKey1, odd_key}))
        .get_json("models");
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 0);
    for (const auto& s : secrets_) EXPECT_FALSE(contains(e.what(), s)) << e.what();
  }
}

// ===================================================== batch translation ====

TEST_F(TranslatorTest, TranslateBatchSendsTheBodyMembersInOrderOnACustomEndpoint) {
  server_.enqueue(FakeResponse::chat_content(R"(["你好 \"世界\"", "一\n二", "中文", "控制"])"));
  auto t = make({kKey1}, server_.base_url("/v1/"));
  // The control character is built separately from "ctl" because a hex escape takes as many hex
  // digits as follow: in "\x01ctl" the c would become part of the number.
  BatchRequest r = request({"Hello \"world\"", "line1\nline2", "中文", std::string("\x01", 1) + "ctl"});
  r.model_name = "gpt-x";
  r.prompt_template = "Translate {{as JSON}}: {input_texts}";
  EXPECT_EQ(t->translate_batch(r),
            (std::vector<std::string>{"你好 \"世界\"", "一\n二", "中文", "控制"}));

  const auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kKey1);
  EXPECT_TRUE(reqs[0].query.empty());
  // The doubled braces of the template come out as single ones, and the texts go in as a JSON
  // array with a space after each comma. The control character is escaped while Chinese stays
  // readable.
  const std::string prompt =
      R"(Translate {as JSON}: ["Hello \"world\"", "line1\nline2", "中文", "\u0001ctl"])";
  const json::Object expected{
      {"model", "gpt-x"},
      {"messages", json::Array{json::Object{{"role", "user"}, {"content", prompt}}}},
      {"response_format", json::Object{{"type", "json_object"}}}};
  // Compares the body as text and not as parsed JSON, so the order of the members and the absence
  // of extra blanks are checked as well.
  EXPECT_EQ(reqs[0].body, json::to_compact_text(expected));
  EXPECT_TRUE(starts_with(reqs[0].body, R"({"model":"gpt-x","messages":[{"role":"user","content":")"));
  EXPECT_TRUE(ends_with(reqs[0].body, R"("}],"response_format":{"type":"json_object"}})"));

  const std::string tid = this_thread_id();
  // batch_index counts from 0, but log lines count from 1, so the default index appears as batch
  // 1.
  EXPECT_TRUE(logged("INFO", "线程 " + tid + " 开始翻译批次 1 (尝试 1/3)..."));
  EXPECT_TRUE(logged("INFO", "线程 " + tid + " 成功完成批次 1"));
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/3)...", "done"}));
}

TEST_F(TranslatorTest, OfficialEndpointPrefixesTheModelAndGroundingAddsToolsLast) {
  server_.enqueue(FakeResponse::chat_content(R"(["甲"])"));
  auto t = make({kKey1});
  BatchRequest r = request({"a"});
  r.batch_index = 2;
  r.use_grounding = true;
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"甲"}));
  const auto req = server_.chat_requests().at(0);
  EXPECT_EQ(req.path, "/v1beta/openai/chat/completions");
  EXPECT_EQ(req.query_value("key"), kKey1);
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kOfficialBearerPlaceholder));
  const ChatBody body = chat_body(req);
  // Collects the member names in the order in which they were sent. The two tool members must come
  // last, behind those that a plain request has as well.
  std::vector<std::string> members;
  for (const auto& [name, value] : body.object) members.emplace_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "response_format", "tools",
                                               "tool_choice"}));
  // Only the official address gets the "models/" prefix; the previous test sends "gpt-x" unchanged
  // to a custom one.
  EXPECT_EQ(body.model, "models/gemini-1.5-flash");
  EXPECT_EQ(json::to_compact_text(body.object.at("tools")), R"([{"type":"google_search_retrieval"}])");
  EXPECT_EQ(body.object.at("tool_choice").as_string(), "auto");
  EXPECT_TRUE(logged("INFO", "批次 3 已启用接地翻译模式 (Grounding via Google Search)"));
}

TEST_F(TranslatorTest, EveryAttemptFailingEndsWithTheBatchAfterMaxRetries) {
  server_.set_handler([](const RecordedRequest&) { return FakeResponse::error(500, "overloaded"); });
  auto t = make({kKey1, kKey2, kKey3}, server_.base_url());
  BatchRequest r = request({"one", "two"}, 3);
  r.retry_interval = 1.5;
  // A batch that fails for good returns its own texts, so the caller always has one entry per
  // input.
  EXPECT_EQ(t->translate_batch(r), r.batch);
  // Rotation and waiting happen between attempts, not after the last one: three attempts have two
  // gaps, hence two waits and the keys 1, 2 and 3 used once each.
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/3)...", "fail", "rotate", "wait",
                                               "start (尝试 2/3)...", "fail", "rotate", "wait",
                                               "start (尝试 3/3)...", "fail", "limit"}));
  EXPECT_EQ(waits_, (std::vector<double>{1.5, 1.5}));
  std::vector<std::string> used;
  for (const auto& req : server_.chat_requests()) used.push_back(req.header("authorization").value());
  EXPECT_EQ(used, (std::vector<std::string>{"Bearer " + kKey1, "Bearer " + kKey2, "Bearer " + kKey3}));
  EXPECT_TRUE(logged("WARNING", R"(批次 1 (尝试 2/3) 失败: HTTP 500 错误: {"error":{"code":500,"message":"overloaded"}})"));
  EXPECT_TRUE(logged("ERROR", "批次 1 已用完每批最多尝试次数 (3)，将使用原文填充"));
}

TEST_F(TranslatorTest, MaxRetriesOneMakesOneAttemptWithoutRotationOrWait) {
  server_.enqueue(FakeResponse::error(503, "busy"));
  auto t = make({kKey1, kKey2});
  EXPECT_EQ(t->translate_batch(request({"x"}, 1)), (std::vector<std::string>{"x"}));
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/1)...", "fail", "limit"}));
  // A final failure leaves the current key alone, so the next batch starts with the key that has
  // just failed.
  EXPECT_EQ(t->current_key(), kKey1);
  EXPECT_TRUE(logged("ERROR", "批次 1 已用完每批最多尝试次数 (1)，将使用原文填充"));
}

TEST_F(TranslatorTest, MaxRetriesZeroGoesOnUntilSuccessAndIntervalZeroOnlyRotates) {
  for (int i = 0; i < 3; ++i) server_.enqueue(FakeResponse::error(500, "again"));
  server_.enqueue(FakeResponse::chat_content(R"(["好"])"));
  auto t = make({kKey1, kKey2});
  // A limit of 0 means no limit. The attempt number is then logged without a total, as "尝试 1"
  // instead of "尝试 1/3".
  BatchRequest r = request({"ok"}, 0);
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"好"}));
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1)...", "fail", "rotate", "wait",
                                               "start (尝试 2)...", "fail", "rotate", "wait",
                                               "start (尝试 3)...", "fail", "rotate", "wait",
                                               "start (尝试 4)...", "done"}));
  EXPECT_TRUE(logged("WARNING", R"(批次 1 (尝试 3) 失败: HTTP 500 错误: {"error":{"code":500,"message":"again"}})"));

  // The log is not cleared along with the waits, so the count at the end covers both halves of the
  // test.
  waits_.clear();
  server_.enqueue(FakeResponse::error(500, "again"));
  server_.enqueue(FakeResponse::chat_content(R"(["好"])"));
  r.retry_interval = 0;
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"好"}));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(rotations(), 4);  // 3 above, then one without a wait
}

TEST_F(TranslatorTest, ToolRefusalWhileGroundingFallsBackAtOnceWithoutRotationOrWait) {
  // The capitals show that the refusal is recognised without regard to case. The client then
  // repeats the request without tools on the same key, since neither another key nor a pause would
  // help against a missing feature.
  server_.enqueue(FakeResponse::error(400, "Tool use is NOT SUPPORTED for this model"));
  server_.enqueue(FakeResponse::chat_content(R"(["好"])"));
  auto t = make({kKey1, kKey2});
  BatchRequest r = request({"ok"}, 3);
  r.use_grounding = true;
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"好"}));
  // The fallback still uses up an attempt number: the plain request runs as 2/3. Its cause is
  // logged as a failure first, and the fallback line follows.
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/3)...", "grounding", "fail",
                                               "fallback", "start (尝试 2/3)...", "done"}));
  EXPECT_TRUE(logged("ERROR",
                     "模型 'gemini-1.5-flash' 或当前API端点不支持工具（接地翻译），请尝试更换模型或关闭接地翻译功能。本次将自动回退到普通模式。"));
  EXPECT_TRUE(contains(failure_texts().at(0), "HTTP 400")) << failure_texts().at(0);
  const auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(chat_body(reqs[0]).has_tools);
  EXPECT_FALSE(chat_body(reqs[1]).has_tools);
  EXPECT_EQ(reqs[1].query_value("key"), kKey1);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(TranslatorTest, ToolRefusalWithoutGroundingIsAnOrdinaryFailure) {
  server_.enqueue(FakeResponse::error(400, "tool use is not supported"));
  server_.enqueue(FakeResponse::chat_content(R"(["好"])"));
  auto t = make({kKey1, kKey2});
  // The same refusal text must not trigger the fallback here: the request carried no tools, so
  // repeating it without them would change nothing.
  EXPECT_EQ(t->translate_batch(request({"ok"}, 3)), (std::vector<std::string>{"好"}));
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/3)...", "fail", "rotate", "wait",
                                               "start (尝试 2/3)...", "done"}));
}

TEST_F(TranslatorTest, FallbackOnTheLastAttemptStillAllowsOneMoreThenGivesUp) {
  server_.enqueue(FakeResponse::error(400, "Tool use is not supported"));
  server_.enqueue(FakeResponse::error(500, "down"));
  auto t = make({kKey1, kKey2});
  BatchRequest r = request({"a", "b"}, 1);
  r.use_grounding = true;
  EXPECT_EQ(t->translate_batch(r), r.batch);
  // The fallback skips the limit check once, which is why the log shows attempt 2 of 1. The plain
  // request then fails in the ordinary way and meets the limit, so a batch cannot go on for ever
  // through this path.
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/1)...", "grounding", "fail", "fallback",
                                               "start (尝试 2/1)...", "fail", "limit"}));
  EXPECT_EQ(server_.chat_requests().size(), 2u);
}

TEST_F(TranslatorTest, RejectedAnswersAreFailedAttemptsWithTheirReasons) {
  // The queue order decides which attempt meets which defect: no JSON, too few entries, an entry
  // that is not text, null content, and no choices. The sixth answer is good although its list
  // sits inside an object next to a second list of the wrong length.
  server_.enqueue(FakeResponse::chat_content("这不是JSON"));
  server_.enqueue(FakeResponse::chat_content(R"(["只有一个"])"));
  server_.enqueue(FakeResponse::chat_content(R"(["一", 2])"));
  server_.enqueue(FakeResponse::chat_null_content());
  server_.enqueue(FakeResponse::raw(200, R"({"choices":[]})"));
  server_.enqueue(FakeResponse::chat_content(R"({"note":"x","translations":["一","二"],"extra":["z"]})"));
  auto t = make({kKey1});
  BatchRequest r = request({"one", "two"}, 0);
  r.retry_interval = 0;
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(trace(),
            (std::vector<std::string>{
                "start (尝试 1)...", "bad-json", "debug-text", "fail", "rotate",
                "start (尝试 2)...", "length", "fail", "rotate",
                "start (尝试 3)...", "not-text", "fail", "rotate",
                "start (尝试 4)...", "no-text", "fail", "rotate",
                "start (尝试 5)...", "fail", "rotate",
                "start (尝试 6)...", "done"}));
  const auto errors = failure_texts();
  ASSERT_EQ(errors.size(), 5u);
  // The first four defects are found in the answer text and share one general reason, with the
  // detail in a line of its own before it. An answer without choices has no text to check and
  // reports a different reason.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "AI响应解析或验证失败");
  EXPECT_NE(errors[4], "AI响应解析或验证失败");
  EXPECT_TRUE(logged("WARNING", "AI响应长度不匹配！预期: 2, 得到: 1"));
  EXPECT_TRUE(logged("DEBUG", "无法解析的响应内容: 这不是JSON"));
}

TEST_F(TranslatorTest, TemplateThatCannotBeFilledSendsNothingAndEndsWithTheBatch) {
  auto t = make({kKey1, kKey2});
  BatchRequest r = request({"a"}, 3);
  // The single brace at the end makes the template invalid. Filling happens inside the attempt, so
  // the error is counted, logged and retried like a failed request, though nothing reaches the
  // server.
  r.prompt_template = "翻译 {input_texts} {";
  r.retry_interval = 0;
  EXPECT_EQ(t->translate_batch(r), (std::vector<std::string>{"a"}));
  EXPECT_EQ(server_.request_count(), 0u);
  const auto errors = failure_texts();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(starts_with(errors[0], "提示词模板格式错误")) << errors[0];
  // Three attempts have two gaps, so there are two rotations even for an error that has nothing to
  // do with the key.
  EXPECT_EQ(rotations(), 2);
}

TEST_F(TranslatorTest, AnAnswerEchoingAKeyIsRejectedWithTheKeyRedactedInItsLogLine) {
  // The client hands its own keys to the answer reader: a model that echoes
  // one never puts it into the log, not even cut in half.
  const std::string cut_here(495, 'x');
  server_.enqueue(FakeResponse::chat_content("{\"k\": \"" + kKey2 + "\"}"));
  // The key of 29 characters begins after 495 fillers. The expected line holds the fillers and
  // ***, so the key must be replaced while it is still whole; shortening the text first could
  // leave a piece that no longer matches.
  server_.enqueue(FakeResponse::chat_content(cut_here + kKey2));
  auto t = make({kKey1, kKey2});
  EXPECT_EQ(t->translate_batch(request({"a"}, 1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(t->translate_batch(request({"b"}, 1)), (std::vector<std::string>{"b"}));
  // The first answer is valid JSON and fails for lack of a list, the second is no JSON at all. The
  // two defects are logged by different lines, and the key must be hidden in both.
  EXPECT_TRUE(logged("WARNING", "AI响应JSON中找不到列表。响应内容: {\"k\": \"***\"}..."));
  EXPECT_TRUE(logged("DEBUG", "无法解析的响应内容: " + cut_here + "***"));
}

// ===================================================== prompt filling ====

TEST(PromptFilling, FillsFieldsAndEscapedBracesOrFails) {
  const std::vector<std::string> batch = {"a", "b"};
  const std::string arr = R"(["a", "b"])";
  // Doubled braces are read from left to right before a field is looked for. "{{{input_texts}}}"
  // is thus an escaped brace, the field, and another escaped brace, while "{{input_texts}}"
  // contains no field and gives the bare name.
  const std::pair<std::string, std::string> filled[] = {
      {"{input_texts}", arr},
      {"翻译: {input_texts}\n只输出JSON", "翻译: " + arr + "\n只输出JSON"},
      {"A {{x}} B", "A {x} B"},
      {"{{input_texts}}", "{input_texts}"},
      {"{{{input_texts}}}", "{" + arr + "}"},
      {"{input_texts}{input_texts}", arr + arr},
      {"no field at all", "no field at all"},
      {"}}{{", "}{"},
      {"", ""},
  };
  for (const auto& [tmpl, expected] : filled) EXPECT_EQ(fill_prompt(tmpl, batch), expected) << tmpl;

  // Anything but the exact field name is refused, including blanks around it, conversions and
  // format widths. "{input_texts}}" fails on the single brace left over after the field, and
  // "{{input_texts}" on the unpaired one that follows an escaped opening.
  const std::string refused[] = {"{name}",          "{}",          "{input_texts",
                                 "abc {",           "a } b",       "{input_texts}}",
                                 "{input_texts!r}", "{input_texts:>5}", "{ input_texts }",
                                 "{0}",             "{input{texts}", "{{input_texts}"};
  for (const auto& tmpl : refused) EXPECT_THROW(fill_prompt(tmpl, batch), PromptTemplateError) << tmpl;
}

TEST(PromptFilling, BatchArrayTextEscapesLikeJsonAndKeepsChinese) {
  EXPECT_EQ(json_array_text({}), "[]");
  EXPECT_EQ(json_array_text({"only"}), R"(["only"])");
  const std::vector<std::string> batch = {"q\"b\\", "\n\r\t\b\f", std::string("\x01\x1f\x7f", 3),
                                          "中文 ✓ 𝄞", "\xED\xA0\x80"};
  EXPECT_EQ(json_array_text(batch),
            "[\"q\\\"b\\\\\", \"\\n\\r\\t\\b\\f\", \"\\u0001\\u001f\x7f\", \"中文 ✓ 𝄞\", \"\\ud800\"]");
}

// ============================================ many batches on many threads ====

TEST_F(TranslatorTest, ThreeBatchesOnFourThreadsTranslateRetryRotateAndFallBack) {
  // Atomic because the handler may serve several workers at once. The increment stands behind the
  // comparison with "cat", so only requests of the second batch are counted.
  std::atomic<int> dog_attempts{0};
  server_.set_handler([&](const RecordedRequest& req) {
    const ChatBody body = chat_body(req);
    const auto texts = batch_of(body);
    if (texts.at(0) == "cat" && dog_attempts++ == 0)  // the second batch fails once
      return FakeResponse::error(429, "quota exceeded for API key " + req.query_value("key").value_or(""));
    if (texts.at(0) == "fig" && body.has_tools)  // the third batch asks for tools
      return FakeResponse::error(400, "Tool use is not supported with this model");
    return translate_all(texts);
  });
  auto t = make({kKey1, kKey2, kKey3});
  std::vector<BatchRequest> batches = {request({"apple", "banana"}), request({"cat", "dog", "egg"}),
                                       request({"fig"})};
  for (int i = 0; i < 3; ++i) batches[i].batch_index = i;
  // Without an interval the second batch retries at once, and its refusal names no delay either.
  // That is why no wait at all is expected below.
  batches[1].retry_interval = 0;
  batches[2].use_grounding = true;

  // Sized before the threads start; a worker writes only the slot of the batch it has taken, so
  // the results need no lock.
  std::vector<std::vector<std::string>> results(batches.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < 4; ++w)
    pool.emplace_back([&] {
      // The atomic counter hands each index to one worker. With four workers and three batches, at
      // least one index drawn lies past the end and merely stops its worker.
      for (std::size_t i; (i = next++) < batches.size();) results[i] = t->translate_batch(batches[i]);
    });
  for (auto& th : pool) th.join();

  EXPECT_EQ(results[0], (std::vector<std::string>{"译apple", "译banana"}));
  EXPECT_EQ(results[1], (std::vector<std::string>{"译cat", "译dog", "译egg"}));
  EXPECT_EQ(results[2], (std::vector<std::string>{"译fig"}));

  const auto reqs = server_.chat_requests();
  // Three first attempts, one repeat after the quota refusal and one after the tool refusal.
  EXPECT_EQ(reqs.size(), 5u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.path, "/v1beta/openai/chat/completions");
    EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kOfficialBearerPlaceholder));
    EXPECT_EQ(chat_body(req).model, "models/gemini-1.5-flash");
    const auto key = req.query_value("key");
    // Which of the two keys a request carries depends on whether it was made before or after the
    // single rotation. The third key can never appear.
    EXPECT_TRUE(key == kKey1 || key == kKey2);
  }
  EXPECT_EQ(rotations(), 1);  // only the quota failure rotates; the fallback does not
  EXPECT_EQ(t->current_key(), kKey2);
  EXPECT_TRUE(waits_.empty());

  // Threads interleave in the log, so the lines are picked out by batch number. The blank after
  // the number keeps batch 2 from matching 20, and the second test catches lines that end with the
  // number, such as the success line.
  auto batch_lines = [&](int number) {
    std::vector<std::string> out;
    const std::string mid = "批次 " + std::to_string(number) + " ";
    const std::string end = "批次 " + std::to_string(number);
    for (const auto& r : records())
      if (contains(r.message, mid) || ends_with(r.message, end)) out.push_back(r.message);
    return out;
  };
  const auto second = batch_lines(2);
  // The rotation line is missing from these four because it names the thread and not the batch. In
  // the same way the third batch has five lines without the fallback message, which names the
  // model instead.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_TRUE(contains(second[0], "开始翻译批次 2 (尝试 1/3)"));
  EXPECT_TRUE(starts_with(second[1], "批次 2 (尝试 1/3) 失败: HTTP 429 错误: ")) << second[1];
  EXPECT_TRUE(contains(second[1], "quota exceeded for API key ***")) << second[1];
  EXPECT_TRUE(contains(second[2], "开始翻译批次 2 (尝试 2/3)"));
  EXPECT_TRUE(contains(second[3], "成功完成批次 2"));
  const auto third = batch_lines(3);
  ASSERT_EQ(third.size(), 5u);
  EXPECT_TRUE(contains(third[0], "开始翻译批次 3 (尝试 1/3)"));
  EXPECT_EQ(third[1], "批次 3 已启用接地翻译模式 (Grounding via Google Search)");
  EXPECT_TRUE(starts_with(third[2], "批次 3 (尝试 1/3) 失败: HTTP 400 错误: ")) << third[2];
  EXPECT_TRUE(contains(third[3], "开始翻译批次 3 (尝试 2/3)"));
  EXPECT_TRUE(contains(third[4], "成功完成批次 3"));
  EXPECT_EQ(batch_lines(1).size(), 2u);
  int fallbacks = 0;
  for (const auto& m : messages("ERROR")) fallbacks += contains(m, "不支持工具") ? 1 : 0;
  EXPECT_EQ(fallbacks, 1);
}

}  // namespace

namespace {

TEST(RateLimitDelay, ComesFromTheHeaderOrTheBody) {
  // A returned 0.0 and an empty result differ: a date in the past names a delay that is already
  // over, while text that cannot be read names none. When header and body both give a delay the
  // longer one counts, so 3 and 10 seconds give 10.
  EXPECT_EQ(server_retry_delay(std::string("2"), ""), 2.0);
  EXPECT_EQ(server_retry_delay(std::string(" 17 "), ""), 17.0);
  EXPECT_EQ(server_retry_delay(std::nullopt, R"({"details":[{"retryDelay": "17s"}]})"), 17.0);
  EXPECT_EQ(server_retry_delay(std::nullopt, "Quota exceeded. Please retry in 17.3s."), 17.3);
  EXPECT_EQ(server_retry_delay(std::nullopt, "Please retry in 500ms"), 0.5);
  EXPECT_EQ(server_retry_delay(std::string("3"), R"("retryDelay": "10s")"), 10.0);  // the longer one
  EXPECT_EQ(server_retry_delay(std::string("Thu, 01 Jan 1970 00:00:00 GMT"), ""), 0.0);  // past date
  EXPECT_FALSE(server_retry_delay(std::nullopt, "rate limited"));
  EXPECT_FALSE(server_retry_delay(std::string("soon"), ""));
}

}  // namespace

// The fixture's translator with real sleeping, for tests that measure waits at the server.
class TranslatorTimingTest : public TranslatorTest {
 protected:
  // Replaces the recorder that make() installed, so waits_ stays empty and trace() shows no "wait"
  // tokens in these tests.
  std::unique_ptr<OpenAiCompatibleClient> make_real(std::vector<std::string> keys) {
    auto t = make(std::move(keys), server_.base_url());
    t->set_sleep_function([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
    return t;
  }

  // Runs the batches on `threads` threads of the one translator.
  std::vector<BatchResult> run_batches(OpenAiCompatibleClient& t, std::vector<BatchRequest> batches, int threads) {
    // One slot per batch, filled by the worker that draws its index; results therefore come back
    // in batch order whatever the order of completion.
    std::vector<BatchResult> results(batches.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < batches.size();) results[i] = t.translate_batch_result(batches[i]);
      });
    for (auto& th : pool) th.join();
    return results;
  }

  // Each batch holds one text with its own number, so that a request at the server can be traced
  // to its batch. The index is set too, which keeps the batch numbers in the log distinct.
  std::vector<BatchRequest> numbered(int count, double retry_interval) {
    std::vector<BatchRequest> out;
    for (int i = 0; i < count; ++i) {
      BatchRequest r = request({"text " + std::to_string(i)});
      r.batch_index = i;
      r.retry_interval = retry_interval;
      out.push_back(std::move(r));
    }
    return out;
  }
};

TEST_F(TranslatorTest, GoodItemsAreKeptAndOnlyTheBrokenOneIsSentAgain) {
  std::atomic<int> calls{0};
  server_.set_handler([&](const RecordedRequest& req) {
    const auto texts = FakeAiServer::batch_of(req);
    std::vector<std::string> out;
    for (const auto& t : texts) {
      // calls is raised only after the whole answer is built, so the test for 0 holds throughout
      // the first request and fails from the second one on.
      if (t == "Hello %s" && calls == 0) out.push_back("你好");  // drops the %s the first time
      else out.push_back("译" + t);
    }
    ++calls;
    return FakeResponse::chat_texts(out);
  });
  auto t = make({kKey1}, server_.base_url());
  const BatchResult r = t->translate_batch_result(request({"Apple", "Hello %s", "§6Gold"}));
  EXPECT_EQ(r.texts, (std::vector<std::string>{"译Apple", "译Hello %s", "译§6Gold"}));
  EXPECT_EQ(r.results, std::vector<TextResult>(3, TextResult::translated));
  const auto reqs = server_.chat_requests();
  // The second request holds the one broken text alone. Its answer has a single entry, which the
  // client must put back at the middle position instead of the first.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(FakeAiServer::batch_of(reqs[0]), (std::vector<std::string>{"Apple", "Hello %s", "§6Gold"}));
  EXPECT_EQ(FakeAiServer::batch_of(reqs[1]), (std::vector<std::string>{"Hello %s"}));
  // An answer that is good in part still counts as a failed attempt, with the usual rotation and
  // wait, although the good entries are already kept.
  EXPECT_EQ(trace(), (std::vector<std::string>{"start (尝试 1/3)...", "fail", "rotate", "wait",
                                               "start (尝试 2/3)...", "done"}));
  EXPECT_EQ(failure_texts(), (std::vector<std::string>{"1 条译文的格式代码与原文不符，只重新发送这些条目"}));
}

TEST_F(TranslatorTest, AnItemThatKeepsBreakingItsCodesKeepsItsEnglishAfterItsAttempts) {
  server_.set_handler(FakeAiServer::translating([](const std::string& t) {
    return t == "§cDanger %d" ? std::string("危险") : "译" + t;
  }));
  auto t = make({kKey1}, server_.base_url());
  const BatchResult r = t->translate_batch_result(request({"Apple", "§cDanger %d"}, 3));
  EXPECT_EQ(r.texts, (std::vector<std::string>{"译Apple", "§cDanger %d"}));
  // Results are given per text: one broken entry does not spoil the translation beside it. The
  // problem text names what was expected and what was found, and it stays empty for a good entry.
  EXPECT_EQ(r.results, (std::vector<TextResult>{TextResult::translated, TextResult::format_mismatch}));
  EXPECT_EQ(r.problems[0], "");
  EXPECT_TRUE(contains(r.problems[1], "格式说明符: 原文 [%d]，译文 [无]")) << r.problems[1];
  EXPECT_TRUE(contains(r.problems[1], "§ 格式代码: 原文 [§c]，译文 [无]")) << r.problems[1];
  // Broken codes concern one text and say nothing about the service, so later batches must still
  // be sent.
  EXPECT_EQ(r.stop, StopReason::none);
  const auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 3u);  // the re-sends count against max_retries
  EXPECT_EQ(FakeAiServer::batch_of(reqs[2]), (std::vector<std::string>{"§cDanger %d"}));
  // The last attempt's line says the item stays English, not that it is sent again.
  EXPECT_EQ(failure_texts().back(), "1 条译文的格式代码与原文不符，这些条目保留英文原文");

  // Without the check the answer is taken as it is.
  server_.clear_requests();
  BatchRequest unchecked = request({"Apple", "§cDanger %d"}, 3);
  // Without a check function the shortened answer that was refused before is accepted on the first
  // attempt.
  unchecked.check_text = nullptr;
  EXPECT_EQ(t->translate_batch(unchecked), (std::vector<std::string>{"译Apple", "危险"}));
  EXPECT_EQ(server_.chat_requests().size(), 1u);
}

TEST_F(TranslatorTimingTest, RetryAfterHoldsBackEveryWorkerOnThatKeyAndOnlyOneWaitsOnItsOwn) {
  // The first request is refused with Retry-After: 2 once all four workers
  // have a request in flight; the others are answered after 300 ms, when
  // their workers would go on with the next batches at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_at;
  // The handler runs for several requests at once; m guards the counter and the refusal time. The
  // others answer late through after(), so the delay is not spent while holding the lock.
  server_.set_handler([&](const RecordedRequest& req) {
    std::unique_lock lock(m);
    const bool first = arrived++ == 0;
    cv.notify_all();
    if (first) {
      // Waiting on the condition releases the lock, which lets the other three requests be
      // counted. The limit of five seconds keeps the test from hanging if fewer arrive.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 4; });
      // Taken after all four are in, so that comparing with this moment cleanly separates requests
      // already under way from those sent afterwards.
      refused_at = std::chrono::steady_clock::now();
      FakeResponse r = FakeResponse::error(429, "Resource has been exhausted (e.g. check quota).");
      r.headers.emplace_back("Retry-After", "2");
      return r;
    }
    return FakeResponse::chat_texts({"译" + FakeAiServer::batch_of(req).at(0)})
        .after(std::chrono::milliseconds(300));
  });
  // With a single key the rotation after the refusal cannot lead anywhere else, so any worker that
  // ignored the delay would show up as an early request.
  auto t = make_real({kKey1});
  const auto results = run_batches(*t, numbered(8, 0.1), 4);
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].results, std::vector<TextResult>{TextResult::translated}) << i;

  const auto reqs = server_.chat_requests();
  ASSERT_TRUE(refused_at);
  EXPECT_EQ(reqs.size(), 9u);  // 8 batches and the refused one's second attempt
  int after_refusal = 0;
  for (const auto& r : reqs) {
    if (r.received <= *refused_at) continue;  // the first four
    ++after_refusal;
    EXPECT_GE(r.received - *refused_at, std::chrono::seconds(2));
  }
  // Nine requests less the first four leave five: the four remaining batches and the repeat of the
  // refused one.
  EXPECT_EQ(after_refusal, 5);
  // Only the refused worker waited on its own; the others were held back
  // before they sent anything.
  std::vector<std::string> waits;
  for (const auto& w : messages("WARNING"))
    if (contains(w, "遇到速率限制")) waits.push_back(w);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_TRUE(ends_with(waits[0], " 遇到速率限制 (HTTP 429)，等待 2 秒后重试")) << waits[0];
}

TEST_F(TranslatorTimingTest, ServerNamedDelaysAreCappedAndNeverBelowTheRetryInterval) {
  server_.enqueue(FakeResponse::raw(
      503, R"({"error":{"code":503,"message":"overloaded","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"17s"}]}})",
      "application/json"));
  server_.enqueue(FakeResponse::error(429, "Please retry in 0.01s"));
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  auto t = make_real({kKey1});
  // The first value caps a delay named by the server, in seconds; the second limits requests per
  // minute, with 0 for no limit. The 17 seconds of the first refusal are thus cut to 0.3, and the
  // 0.01 seconds of the second are raised to the batch's own 0.2.
  t->set_rate_limits({0.3, 0});
  BatchRequest r = request({"Apple"}, 3);
  r.retry_interval = 0.2;
  EXPECT_EQ(t->translate_batch(r), std::vector<std::string>{"译Apple"});
  std::vector<std::string> waits;
  for (const auto& w : messages("WARNING"))
    if (contains(w, "遇到速率限制")) waits.push_back(w);
  EXPECT_EQ(waits, (std::vector<std::string>{"批次 1 遇到速率限制 (HTTP 503)，等待 0.3 秒后重试",
                                             "批次 1 遇到速率限制 (HTTP 429)，等待 0.2 秒后重试"}));
  const auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Measured at the server, so the test proves that the waits took place and were not merely
  // logged. Only lower bounds are checked, since a busy machine can add time.
  EXPECT_GE(reqs[1].received - reqs[0].received, std::chrono::milliseconds(300));
  EXPECT_GE(reqs[2].received - reqs[1].received, std::chrono::milliseconds(200));
}

TEST_F(TranslatorTimingTest, RequestsPerMinuteSpacesEveryRequestOfTheRunAcrossThreads) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a connection's set-up varies by most of a second, more than the arrival times "
                  "measured here allow";
#endif
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  auto t = make_real({kKey1, kKey2});
  // 120 requests a minute are one every 0.5 seconds. Ten requests have nine gaps, 4.5 seconds in
  // all, of which the check at the end asks for 3.
  t->set_rate_limits({60, 120});
  const auto results = run_batches(*t, numbered(10, 0), 4);
  for (const auto& r : results) EXPECT_EQ(r.results, std::vector<TextResult>{TextResult::translated});
  auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 10u);
  // The recorded order need not be the order of arrival when several connections are open, and the
  // span below is taken between the first and the last entry.
  std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.received < b.received; });
  // The client starts requests exactly 0.5 s apart (the rate limiter's own
  // test checks the slots exactly); what the server sees may be late by the
  // time that waking a thread and connecting take on a busy machine, so only
  // the span is checked here, with room for that. Without spacing, four
  // threads send four requests at once and ten requests arrive within a
  // fraction of a second.
  EXPECT_GE(reqs.back().received - reqs.front().received, std::chrono::milliseconds(3000));
}

TEST_F(TranslatorTest, ADailyQuotaUsedUpOnEveryKeyStopsAllFurtherRequests) {
  // The quota's name says that it counts per day. That separates this refusal from a short-term
  // limit with the same status 429, for which waiting would help.
  const std::string day_quota =
      R"({"error":{"code":429,"message":"You exceeded your current quota.","details":[{"violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})";
  server_.set_handler([&](const RecordedRequest&) { return FakeResponse::raw(429, day_quota, "application/json"); });
  auto t = make({kKey1, kKey2}, server_.base_url());

  // One key's day is used up: an ordinary failure, the next key is tried.
  BatchResult r = t->translate_batch_result(request({"Apple", "Pear"}, 5));
  EXPECT_EQ(server_.chat_requests().size(), 2u);  // key 1, then key 2, then the stop
  EXPECT_EQ(r.stop, StopReason::quota_exhausted);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"Apple", "Pear"}));
  // The texts count as not sent, although two requests were made, so a caller can tell them from
  // texts whose attempts were used up.
  EXPECT_EQ(r.results, std::vector<TextResult>(2, TextResult::not_sent));
  EXPECT_EQ(t->stop_reason(), StopReason::quota_exhausted);

  // Later batches return at once without a request.
  log_.clear();
  // The stop belongs to the client and not to the batch: a new batch reads it first, returns its
  // own texts and writes nothing to the log.
  const BatchResult later = t->translate_batch_result(request({"Plum"}));
  EXPECT_EQ(later.stop, StopReason::quota_exhausted);
  EXPECT_EQ(later.texts, std::vector<std::string>{"Plum"});
  EXPECT_EQ(server_.chat_requests().size(), 2u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(TranslatorTest, APerMinuteQuotaDoesNotStop) {
  // The status is the same as in the test before, and the only key is affected, yet the client
  // carries on: a limit per minute passes by itself, so the next attempt may succeed.
  server_.enqueue(FakeResponse::error(429, "Quota exceeded for quota metric 'GenerateRequestsPerMinutePerProject'"));
  server_.set_handler(FakeAiServer::translating([](const std::string& t) { return "译" + t; }));
  auto t = make({kKey1}, server_.base_url());
  EXPECT_EQ(t->translate_batch(request({"Apple"})), std::vector<std::string>{"译Apple"});
  EXPECT_EQ(t->stop_reason(), StopReason::none);
}

TEST_F(TranslatorTest, AnUnknownModelStopsAtOnceWithoutRetries) {
  // The same fact in three forms. The body of the second is not valid JSON because of its inner
  // quotes, so the recognition must work on the text as it came. The third has status 400, so the
  // status alone cannot decide either.
  const std::vector<FakeResponse> refusals = {
      FakeResponse::error(404, "models/gemini-1.5-flash is not found for API version v1beta, or is not supported "
                               "for generateContent."),
      FakeResponse::raw(404, R"({"error":"model "gemini-1.5-flash" not found, try pulling it first"})"),
      FakeResponse::error(400, "The model `x` does not exist: model_not_found"),
  };
  for (const FakeResponse& refusal : refusals) {
    server_.clear_requests();
    // The refusal is copied into the handler because the server keeps the handler longer than the
    // loop variable lives.
    server_.set_handler([refusal](const RecordedRequest&) { return refusal; });
    auto t = make({kKey1, kKey2}, server_.base_url());
    const BatchResult r = t->translate_batch_result(request({"Apple"}, 5));
    EXPECT_EQ(r.stop, StopReason::unknown_model) << refusal.body;
    EXPECT_EQ(r.results, std::vector<TextResult>{TextResult::not_sent});
    EXPECT_EQ(t->translate_batch_result(request({"Pear"})).stop, StopReason::unknown_model);
    // The one request covers both batches: the first stopped despite its limit of five attempts,
    // and the second was never sent.
    EXPECT_EQ(server_.chat_requests().size(), 1u) << refusal.body;
  }
  // A 404 for another reason (a wrong path) is no unknown model: the batch
  // uses its attempts; as the service never answered a chat request, the
  // address is what is wrong, and nothing more is sent.
  server_.clear_requests();
  server_.set_handler([](const RecordedRequest&) { return FakeResponse::error(404, "no route for POST /x"); });
  auto t = make({kKey1}, server_.base_url());
  const BatchResult wrong_path = t->translate_batch_result(request({"Apple"}, 2));
  EXPECT_EQ(wrong_path.stop, StopReason::service_failing);
  EXPECT_EQ(wrong_path.stop_detail, "服务器上没有这个接口 (HTTP 404)，请检查 API 地址");
  // These texts were sent and refused until the attempts ran out, so they are marked as failed,
  // unlike those of an unknown model. The stop is set at the end of the batch, which is why both
  // attempts still reach the server.
  EXPECT_EQ(wrong_path.results, std::vector<TextResult>{TextResult::batch_failed});
  EXPECT_EQ(server_.chat_requests().size(), 2u);
}

