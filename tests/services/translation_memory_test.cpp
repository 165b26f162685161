// The translation memory on real SQLite files in temporary folders.
#include "services/translation_memory.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"
#include "utils/file_utils.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

const TranslationOrigin kOrigin{"model-a", "https://example.com/v1", prompt_hash("{input_texts}")};

TEST(TranslationMemoryTest, StoresAndFindsTextsAsTheyAreAcrossReopening) {
  TempDir dir;
  const fs::path path = dir / "memory.db";
  // Quotes, SQL and non-ASCII text go in and come out byte for byte.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Copper Ingot", "铜锭"},
      {"It's \"quoted\"; DROP TABLE translations; --", "引号'\"；"},
      {"%s of %d\n§aGreen", "%s 的 %d\n§a绿色"},
      {"TNT", "TNT"},
  };
  {
    auto memory = TranslationMemory::open(path);
    memory->store_batch(entries, kOrigin);
    EXPECT_EQ(memory->count(), 4u);
  }
  auto memory = TranslationMemory::open(path);
  std::vector<std::string_view> texts = {"Unknown", "TNT"};
  for (const auto& [source, translation] : entries) texts.push_back(source);
  const auto found = memory->lookup_many(texts);
  ASSERT_EQ(found.size(), texts.size());
  EXPECT_FALSE(found[0]);
  EXPECT_EQ(found[1], "TNT");
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(found[i + 2], entries[i].second) << entries[i].first;

  // A text stored again replaces its row; there is still one row per text.
  memory->store_batch({{"Copper Ingot", "紫铜锭"}}, kOrigin);
  EXPECT_EQ(memory->lookup_many({"Copper Ingot"})[0], "紫铜锭");
  EXPECT_EQ(memory->count(), 4u);

  memory->clear();
  EXPECT_EQ(memory->count(), 0u);
  EXPECT_FALSE(memory->lookup_many({"TNT"})[0]);
}

TEST(TranslationMemoryTest, SameModelLookupsTakeOnlyRowsOfThatModelAndPrompt) {
  TempDir dir;
  auto memory = TranslationMemory::open(dir / "memory.db");
  memory->store_batch({{"Stone", "石头"}}, kOrigin);
  struct Case {
    std::string model;
    std::string prompt;
    bool found;
  };
  const Case cases[] = {
      {"model-a", "{input_texts}", true},
      {"model-b", "{input_texts}", false},
      {"model-a", "Translate: {input_texts}", false},
  };
  for (const auto& c : cases) {
    const TranslationOrigin only{c.model, "", prompt_hash(c.prompt)};
    EXPECT_EQ(memory->lookup_many({"Stone"}, &only)[0].has_value(), c.found) << c.model << " " << c.prompt;
    EXPECT_TRUE(memory->lookup_many({"Stone"})[0].has_value());  // any model
  }
}

// A list much longer than the memory is matched against the memory read
// whole, a shorter one searched text by text: both find the same answers,
// with repeated texts, other languages' rows and other models' rows in the
// file.
TEST(TranslationMemoryTest, ListsLongerAndShorterThanTheMemoryFindTheSameTexts) {
  TempDir dir;
  const fs::path path = dir / "memory.db";
  TranslationMemory::open(path, "ja_jp")->store_batch({{"Stone", "石"}, {"Only Japanese", "日本語"}}, kOrigin);
  auto memory = TranslationMemory::open(path);
  memory->store_batch({{"Stone", "石头"}, {"Dirt", "泥土"}}, kOrigin);
  memory->store_batch({{"Sand", "沙子"}}, TranslationOrigin{"model-b", "", kOrigin.prompt_hash});
  ASSERT_EQ(memory->count(), 5u);

  using Found = std::vector<std::optional<std::string>>;
  std::vector<std::string> padding;
  for (int i = 0; i < 24; ++i) padding.push_back("Missing " + std::to_string(i));
  std::vector<std::string_view> texts = {"Stone", "Only Japanese", "Sand", "Dirt", "Stone", "Missing"};
  texts.insert(texts.end(), padding.begin(), padding.end());
  const TranslationOrigin model_a{"model-a", "", kOrigin.prompt_hash};
  struct {
    const TranslationOrigin* only_from;
    Found expected;
  } cases[] = {
      {nullptr, {"石头", std::nullopt, "沙子", "泥土", "石头", std::nullopt}},
      {&model_a, {"石头", std::nullopt, std::nullopt, "泥土", "石头", std::nullopt}},
  };
  for (auto& c : cases) c.expected.resize(texts.size());
  for (const auto& c : cases) {
    EXPECT_EQ(memory->lookup_many(texts, c.only_from), c.expected);  // 30 texts, 5 rows
    Found one_by_one;
    for (const std::string_view text : texts) one_by_one.push_back(memory->lookup_many({text}, c.only_from)[0]);
    EXPECT_EQ(one_by_one, c.expected);
  }
  EXPECT_EQ(TranslationMemory::open(dir / "new.db")->lookup_many(texts), Found(texts.size()));
}

TEST(TranslationMemoryTest, AFileThatIsNoDatabaseIsMovedAsideAndANewOneStarted) {
  TempDir dir;
  const fs::path path = dir / "translation_memory.db";
  testing::write_file(dir / "translation_memory.db.bak", "an older damaged memory");
  const std::string garbage(8192, 'x');
  testing::write_file(path, garbage);
  LogCapture log;
  auto memory = TranslationMemory::open(path);
  EXPECT_EQ(memory->count(), 0u);
  memory->store_batch({{"Stone", "石头"}}, kOrigin);
  EXPECT_EQ(memory->lookup_many({"Stone"})[0], "石头");

  EXPECT_EQ(testing::read_file(dir / "translation_memory.db.bak"), "an older damaged memory");
  EXPECT_EQ(testing::read_file(dir / "translation_memory.db.bak.1"), garbage);
  ASSERT_EQ(log.messages("WARNING").size(), 1u);
  EXPECT_NE(log.messages("WARNING")[0].find(path_text(fs::absolute(dir / "translation_memory.db.bak.1"))),
            std::string::npos);
}

TEST(TranslationMemoryTest, AFileThatCannotBeCreatedIsAnErrorNotDamage) {
  TempDir dir;
  testing::write_file(dir / "not-a-folder", "a file");
  try {
    TranslationMemory::open(dir / "not-a-folder" / "memory.db");
    FAIL() << "opened";
  } catch (const TranslationMemoryError& e) {
    EXPECT_FALSE(e.damaged());
  }
  EXPECT_EQ(testing::read_file(dir / "not-a-folder"), "a file");
}

TEST(TranslationMemoryTest, TwoProgramsUseOneFileAtOnce) {
  TempDir dir;
  auto window = TranslationMemory::open(dir / "memory.db");
  auto cli = TranslationMemory::open(dir / "memory.db");
  cli->store_batch({{"Stone", "石头"}}, kOrigin);
  EXPECT_EQ(window->lookup_many({"Stone"})[0], "石头");
  window->store_batch({{"Dirt", "泥土"}}, kOrigin);
  EXPECT_EQ(cli->count(), 2u);
  window->clear();
  EXPECT_EQ(cli->count(), 0u);
}

TEST(TranslationMemoryTest, ModesAndEndpointsAsRecorded) {
  for (auto mode : {TranslationMemoryMode::reuse, TranslationMemoryMode::reuse_same_model, TranslationMemoryMode::off})
    EXPECT_EQ(parse_translation_memory_mode(translation_memory_mode_name(mode)), mode);
  EXPECT_FALSE(parse_translation_memory_mode("Reuse"));
  EXPECT_EQ(translation_memory_path(""), fs::path("translation_memory.db"));

  const std::pair<std::string, std::string> endpoints[] = {
      {"https://proxy.example.com/v1", "https://proxy.example.com/v1"},
      {"https://user:secret@proxy.example.com/v1?key=abc#frag", "https://proxy.example.com/v1"},
      {"http://127.0.0.1:8080/a@b/v1", "http://127.0.0.1:8080/a@b/v1"},
      {"https://token@host?x", "https://host"},
  };
  for (const auto& [in, out] : endpoints) EXPECT_EQ(endpoint_without_credentials(in), out) << in;
  EXPECT_NE(prompt_hash("a"), prompt_hash("b"));
  EXPECT_EQ(prompt_hash("{input_texts}").size(), 16u);
}

}  // namespace
}  // namespace varnel
