// Whole runs started from the window: a generated Mods folder (jars built on
// the fly), a loopback AI server, the pack on disk, the pane's finished look;
// and the real `varnel` program closed while a run is under way.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QFile>
#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>
#include <QXmlStreamReader>

#include "fake_ai_server.h"
#include "services/translation_memory.h"
#include "gui/tab_pack_settings.h"
#include "utils/config_manager.h"
#include "utils/json.h"
#include "window_fixture.h"
#include "zip_builder.h"

#include "gui_test_support.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using varnel::gui::testing::start_driven_program;
using namespace std::chrono_literals;

// Two mods: one with a JSON table, one with a .lang table.
void make_mods(const fs::path& mods) {
  ZipBuilder()
      .add("assets/alpha/lang/en_us.json", R"({"item.alpha.apple": "Apple", "item.alpha.bread": "Bread"})")
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .write(mods / "alpha-1.0.jar");
  ZipBuilder()
      .add("assets/beta/lang/en_us.lang", "tile.beta.stone.name=Stone\n")
      .write(mods / "nested" / "beta-2.0.jar");
}

// The prompt is "{input_texts}" alone, so a request's user message is the
// JSON array of the batch; the answer puts "译" before each text.
FakeResponse translate_all(const RecordedRequest& request) {
  std::vector<std::string> texts = FakeAiServer::batch_of(request);
  for (auto& t : texts) t = "译" + t;
  return FakeResponse::chat_texts(texts);
}

void store_run_settings(const fs::path& mods, const fs::path& out, const std::string& endpoint) {
  AppConfig c = load_config();
  c.set("api_keys", json::Array{"test-key-1"});
  c.set("api_endpoint", endpoint);
  c.set("model", "test-model");
  c.set("prompt", "{input_texts}");
  c.set("ai_max_retries", 1);
  c.set("ai_retry_interval", 0);
  c.set("mods_dir", mods.string());
  c.set("output_dir", out.string());
  save_config(c);
}

// Presses the start button and answers the run dialog with "current".
void start_run(gui::TabMainControl& tab) {
  QTimer::singleShot(0, [] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->objectName(), "PackSettingsDialog");
    d->findChild<QPushButton*>("ok_button")->click();
  });
  tab.start_button->click();
}

using RunThroughWindowTest = WindowTest;

TEST_F(RunThroughWindowTest, WholeRunEndsInTheSuccessLookWithThePackOnDisk) {
  FakeAiServer server;
  server.set_handler(translate_all);
  const fs::path mods = work_.path() / "Mods", out = work_.path() / "输出 pack";
  make_mods(mods);
  store_run_settings(mods, out, server.base_url());
  open_window();
  root_->show();

  start_run(tab());
  EXPECT_FALSE(tab().start_button->isEnabled());
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s))
      << tab().status_label->text().toStdString();
  ASSERT_TRUE(spin_until([&] {
    return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "流程执行完毕！资源包已生成";
  }));

  EXPECT_EQ(tab().status_label->text(), "流程执行完毕！");
  EXPECT_EQ(tab().progress_var, 100.0);
  EXPECT_EQ(tab().progress_bar->value(), tab().progress_bar->maximum());
  EXPECT_EQ(tab().bar_role, gui::theme::Role::kSuccess);
  EXPECT_TRUE(tab().open_output_button->isEnabled());
  const PaneLine last = pane_lines(tab()).back();
  EXPECT_EQ(last.colour, QColor("green"));
  EXPECT_GE(server.chat_requests().size(), 1u);

  const std::string alpha = read_file(out / "assets/alpha/lang/zh_cn.json");
  EXPECT_NE(alpha.find("\"item.alpha.apple\": \"译Apple\""), std::string::npos) << alpha;
  EXPECT_NE(alpha.find("\"item.alpha.bread\": \"译Bread\""), std::string::npos) << alpha;
  const std::string beta = read_file(out / "assets/beta/lang/zh_cn.lang");
  EXPECT_NE(beta.find("tile.beta.stone.name=译Stone"), std::string::npos) << beta;
  const json::Value meta = json::parse(read_file(out / "pack.mcmeta"));
  EXPECT_EQ(meta.as_object().at("pack").as_object().at("pack_format").as_integer(), 15);

  // The coverage tab comes to the front: one row per mod, fully translated here.
  ASSERT_TRUE(spin_until([&] { return coverage().coverage_group->isVisible(); }));
  EXPECT_EQ(window_->notebook->currentWidget(), coverage().frame);
  QTableWidget* table = coverage().coverage_table;
  ASSERT_EQ(table->rowCount(), 2);
  QStringList names;
  for (int r = 0; r < table->rowCount(); ++r) {
    names << table->item(r, gui::TabCoverage::kCoverageName)->text();
    EXPECT_EQ(table->item(r, gui::TabCoverage::kCoveragePercent)->text(), "100.0%");
  }
  names.sort();
  EXPECT_EQ(names, (QStringList{"alpha", "beta"}));
  EXPECT_TRUE(table->isSortingEnabled());
  EXPECT_TRUE(coverage().open_report_button->isEnabled());
  EXPECT_EQ(coverage().report_html_path.toStdString(), (out / "varnel-report.html").string());

  // The page beside pack.mcmeta is well-formed XHTML with one row per namespace.
  QFile page(coverage().report_html_path);
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&page);
  int rows = 0, scripts = 0;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("script")) ++scripts;
    if (xml.name() == QLatin1String("tr") &&
        xml.attributes().value("class").toString().split(' ').contains("ns"))
      ++rows;
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(scripts, 0);

  // A new run empties and hides the view until it has finished.
  tab()._prepare_ui_for_workflow();
  EXPECT_FALSE(coverage().coverage_group->isVisible());
  EXPECT_TRUE(coverage().empty_label->isVisible());
  EXPECT_EQ(table->rowCount(), 0);
}

// A run whose AI stage stops early (here: a model the service does not know)
// still writes the pack, and the status line says why, in the warning colour.
TEST_F(RunThroughWindowTest, AnEarlyStopOfTheAiStageIsShownNotReportedAsPlainSuccess) {
  FakeAiServer server;
  server.set_handler([](const RecordedRequest&) {
    return FakeResponse::error(404, "models/test-model is not found for API version v1beta");
  });
  const fs::path mods = work_.path() / "Mods", out = work_.path() / "out";
  make_mods(mods);
  store_run_settings(mods, out, server.base_url());
  open_window();
  root_->show();

  start_run(tab());
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s))
      << tab().status_label->text().toStdString();
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text().startsWith("资源包已生成，但 AI 翻译提前停止"); }))
      << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(),
            "资源包已生成，但 AI 翻译提前停止：AI 服务不认识模型 'test-model'。未翻译的文本保留英文，下次运行会从这里继续。");
  EXPECT_EQ(tab().status_label->property("varnelRole").toString(), "warning");
  EXPECT_TRUE(fs::exists(out / "pack.mcmeta"));
  EXPECT_TRUE(tab().open_output_button->isEnabled());

  // The next run starts with the ordinary colour again.
  tab()._prepare_ui_for_workflow();
  EXPECT_EQ(tab().status_label->property("varnelRole").toString(), "");
}

// A run whose batches fail (the service answers, with an error) writes the
// pack and says how many texts a later run sends again.
TEST_F(RunThroughWindowTest, TextsLeftInEnglishByFailedBatchesAreShown) {
  FakeAiServer server;
  server.set_handler([](const RecordedRequest&) { return FakeResponse::error(500, "overloaded"); });
  const fs::path mods = work_.path() / "Mods", out = work_.path() / "out";
  make_mods(mods);
  store_run_settings(mods, out, server.base_url());
  open_window();
  root_->show();

  start_run(tab());
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s))
      << tab().status_label->text().toStdString();
  ASSERT_TRUE(spin_until([&] { return tab().status_label->text().startsWith("资源包已生成，但有"); }))
      << tab().status_label->text().toStdString();
  EXPECT_EQ(tab().status_label->text(), "资源包已生成，但有 3 条文本的翻译批次失败，保留英文；下次运行会再次翻译它们。");
  EXPECT_EQ(tab().status_label->property("varnelRole").toString(), "warning");
  EXPECT_TRUE(fs::exists(out / "pack.mcmeta"));
}

TEST_F(RunThroughWindowTest, RunThatFailsShowsTheFailureLook) {
  const fs::path mods = work_.path() / "empty Mods", out = work_.path() / "out";
  fs::create_directories(mods);
  store_run_settings(mods, out, "http://127.0.0.1:9/v1");
  open_window();
  root_->show();

  start_run(tab());
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s));
  ASSERT_TRUE(spin_until(
      [&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "流程因错误中断"; }));
  EXPECT_EQ(tab().status_label->text(),
            "错误: 未能从Mods文件夹提取任何有效原文。请确保Mods文件夹内有.jar模组文件。");
  EXPECT_EQ(tab().bar_role, gui::theme::Role::kDanger);
  EXPECT_LT(tab().progress_var, 100.0);
  EXPECT_FALSE(tab().open_output_button->isEnabled());
  const PaneLine last = pane_lines(tab()).back();
  EXPECT_EQ(last.colour, QColor("red"));
  EXPECT_TRUE(last.bold);
  // The orchestrator's own CRITICAL line reached the pane before it.
  bool critical_seen = false;
  for (const PaneLine& l : pane_lines(tab()))
    critical_seen |= l.text.startsWith("工作流执行出错: ") && l.bold;
  EXPECT_TRUE(critical_seen);
  EXPECT_FALSE(fs::exists(out / "pack.mcmeta"));
}

// A run started with a preset: the cleared log opens with the line naming it,
// the pack gets the preset's stored record as it is (its number, not its
// label), and the pack settings tab keeps its fields. No API keys, so the run
// needs no server.
TEST_F(RunThroughWindowTest, RunWithAPresetUsesItsStoredRecord) {
  const fs::path mods = work_.path() / "Mods", out = work_.path() / "out";
  make_mods(mods);
  {
    AppConfig c = load_config();
    c.set("mods_dir", mods.string());
    c.set("output_dir", out.string());
    c.set("pack_settings_presets",
          json::Object{{"默认预案", c.at("last_pack_settings")},
                       {"旧格式", PackSettings{{"pack_format_key", "1.20 - 1.20.1 (Format 15)"},
                                              {"pack_format", 6},
                                              {"pack_description", "预案描述"},
                                              {"pack_icon_path", ""}}}});
    save_config(c);
  }
  open_window();
  root_->show();
  const QString description_before = window_->pack_settings_tab->pack_desc_entry->text();
  tab().log_message("上一次的行", "INFO");
  ASSERT_TRUE(spin_until([&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "上一次的行"; }));

  QTimer::singleShot(0, [] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_NE(d, nullptr);
    d->findChild<QRadioButton*>("preset_radio")->click();
    d->findChild<QComboBox*>("preset_combo")->setCurrentIndex(1);
    d->findChild<QPushButton*>("ok_button")->click();
  });
  tab().start_button->click();
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s))
      << tab().status_label->text().toStdString();
  ASSERT_TRUE(spin_until([&] {
    return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "流程执行完毕！资源包已生成";
  }));

  const std::vector<QString> lines = pane_texts(tab());
  EXPECT_EQ(lines.front(), "已选择预案 '旧格式' 的资源包设置");
  EXPECT_EQ(pane_lines(tab()).front().colour, QColor("gray"));
  const json::Object pack =
      json::parse(read_file(out / "pack.mcmeta")).as_object().at("pack").as_object();
  EXPECT_EQ(pack.at("pack_format").as_integer(), 6);
  EXPECT_EQ(pack.at("description").as_string(), "预案描述");
  EXPECT_EQ(window_->pack_settings_tab->pack_desc_entry->text(), description_before);
}

// A Prism Launcher instance root is all the window is given: the run finds
// the game's files in its .minecraft (the Mods folder and the pack author's
// KubeJS texts there) and writes the pack to the proposed output folder.
TEST_F(RunThroughWindowTest, APrismInstanceRootAloneRunsOnItsMinecraftFolder) {
  ScopedHome home(work_.path() / "home");
  FakeAiServer server;
  server.set_handler(translate_all);
  const fs::path root = work_.path() / "PrismLauncher/instances/Steel Pack";
  const fs::path game = root / ".minecraft";
  make_mods(game / "mods");
  write_file(root / "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","version":"1.20.1"}]})");
  write_file(game / "kubejs/assets/kubejs/lang/en_us.json", R"({"item.kubejs.steel_backpack": "Steel Backpack"})");
  store_run_settings({}, {}, server.base_url());
  {
    AppConfig c = load_config();
    c.set("mods_dir", "");
    c.set("output_dir", "");
    c.set("instance_dir", root.string());
    save_config(c);
  }
  open_window();
  root_->show();

  start_run(tab());
  ASSERT_TRUE(spin_until([&] { return tab().start_button->isEnabled(); }, 120s))
      << tab().status_label->text().toStdString();
  ASSERT_TRUE(spin_until([&] {
    return !pane_texts(tab()).empty() && pane_texts(tab()).back() == "流程执行完毕！资源包已生成";
  })) << tab().status_label->text().toStdString();

  EXPECT_EQ(tab().mods_dir_var->text().toStdString(), (game / "mods").string());
  EXPECT_EQ(tab().instance_dir_var->text().toStdString(), root.string());  // as the user gave it
  const fs::path out = work_.path() / "home/Documents/Varnel/Steel Pack 汉化";
  EXPECT_EQ(tab().output_dir_var->text().toStdString(), out.string());
  const std::string kubejs = read_file(out / "assets/kubejs/lang/zh_cn.json");
  EXPECT_NE(kubejs.find("\"item.kubejs.steel_backpack\": \"译Steel Backpack\""), std::string::npos) << kubejs;
  EXPECT_NE(read_file(out / "assets/alpha/lang/zh_cn.json").find("译Apple"), std::string::npos);
  ASSERT_TRUE(spin_until([&] { return coverage().instance_label->isVisible(); }));
  EXPECT_TRUE(coverage().instance_label->text().startsWith("KubeJS：英文 1 条"))
      << coverage().instance_label->text().toStdString();
}

#ifdef VARNEL_GUI_EXE

// The real program, closed in the middle of stage 3: its translation workers
// are stuck in requests that the server holds for minutes. The program must
// end at once with status 0, without waiting for them and without crashing.
TEST(VarnelProgram, ClosingTheWindowDuringARunEndsTheProgramAtOnce) {
  TempDir dir;
  FakeAiServer server;
  std::atomic<int> held{0};
  server.set_handler([&](const RecordedRequest& r) {
    if (r.is_chat()) ++held;
    return FakeResponse::chat_content("[]").after(10min);  // cut short when the server stops
  });
  make_mods(dir / "Mods");
  // Stored as an old config file would hold them; the driver also types the
  // key into the keys box in case the credential store has an older entry.
  write_file(dir / "config.json",
             "{\"api_keys\": [\"test-key-1\"], \"api_endpoint\": \"" + server.base_url() +
                 "\", \"prompt\": \"{input_texts}\", \"ai_batch_size\": 1, \"ai_max_threads\": 2,"
                 " \"mods_dir\": \"" + (dir / "Mods").string() + "\", \"output_dir\": \"" +
                 (dir / "out").string() + "\"}");
  write_file(dir / "driver.txt",
             "wait-window\nset-keys test-key-1\nstart\ndialog-current\n"
             "wait-status 翻译记忆命中 0 条，需要 AI 翻译 3 条（3 批）。\nwait-file close-now\nclose\n");

  QProcess program;
  start_driven_program(program, dir.path());
  ASSERT_TRUE(program.waitForStarted(30000));

  // Both workers are inside a request now.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (held < 2 && program.state() == QProcess::Running &&
         std::chrono::steady_clock::now() < deadline)
    program.waitForFinished(50);
  ASSERT_EQ(held, 2) << program.readAll().toStdString();

  write_file(dir / "close-now", "");
  // Far less than the time the server holds the requests: a program that
  // waited for its workers would still be running when this gives up.
  const bool ended = program.waitForFinished(60000);
  const std::string output = program.readAll().toStdString();
  if (!ended) program.kill();
  ASSERT_TRUE(ended) << output;
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(program.exitCode(), 0) << output;
  EXPECT_NE(output.find("done: close"), std::string::npos) << output;
  // The log was written out before the fast exit, and no run ended.
  const std::string log = read_file(dir / "Varnel.log");
  EXPECT_NE(log.find("应用程序启动成功，主窗口已显示。"), std::string::npos);
  EXPECT_EQ(log.find("流程执行完毕"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out" / "pack.mcmeta"));
}

// The real program, stopped with its stop button half-way through stage 3:
// nothing more is sent, the answers in flight arrive and are kept in the
// translation memory, no pack is written, and the status line says so.
TEST(VarnelProgram, TheStopButtonStopsARunWithoutAPackAndKeepsWhatArrived) {
  TempDir dir;
  FakeAiServer server;
  std::atomic<int> chats{0};
  server.set_handler([&](const RecordedRequest& r) {
    if (r.is_chat()) ++chats;
    return translate_all(r).after(300ms);
  });
  for (int i = 0; i < 3; ++i) {
    json::Object en;
    for (int k = 0; k < 20; ++k) en.set("k" + std::to_string(k), "Text " + std::to_string(i * 20 + k));
    ZipBuilder().add("assets/m" + std::to_string(i) + "/lang/en_us.json", json::to_compact_text(en))
        .write(dir / "Mods" / ("m" + std::to_string(i) + ".jar"));
  }
  write_file(dir / "config.json",
             "{\"api_keys\": [\"test-key-1\"], \"api_endpoint\": \"" + server.base_url() +
                 "\", \"prompt\": \"{input_texts}\", \"ai_batch_size\": 2, \"ai_max_threads\": 1,"
                 " \"mods_dir\": \"" + (dir / "Mods").string() + "\", \"output_dir\": \"" +
                 (dir / "out").string() + "\"}");
  write_file(dir / "driver.txt",
             "wait-window\nset-keys test-key-1\nstart\ndialog-current\n"
             "wait-status 已完成翻译批次 3/30\nstop\nwait-idle\nwait-status 已停止\nclose\n");

  QProcess program;
  start_driven_program(program, dir.path());
  ASSERT_TRUE(program.waitForStarted(30000));
  const bool ended = program.waitForFinished(120000);
  const std::string output = program.readAll().toStdString();
  if (!ended) program.kill();
  ASSERT_TRUE(ended) << output;
  EXPECT_EQ(program.exitCode(), 0) << output;
  EXPECT_NE(output.find("done: close"), std::string::npos) << output;

  const std::string log = read_file(dir / "Varnel.log");
  EXPECT_NE(log.find("已停止：已完成的译文已保存到翻译记忆，下次运行将从这里继续。"), std::string::npos) << log;
  EXPECT_EQ(log.find("流程执行完毕"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out" / "pack.mcmeta"));
  // Far fewer than the 30 batches were sent, and each answer that came is kept.
  EXPECT_LT(chats.load(), 10);
  EXPECT_EQ(TranslationMemory::open(dir / "translation_memory.db")->count(), 2u * static_cast<std::size_t>(chats.load()));
}

#endif  // VARNEL_GUI_EXE

}  // namespace
}  // namespace varnel::testing
