#include "gui/tab_coverage.h"

#include <cmath>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/custom_widgets.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"

namespace varnel::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Sorts by the number kept under Qt::UserRole instead of the shown text.
// Role of a row's place in the report's worst-first order, which breaks ties
// of every sort key: Qt's sort keeps whatever order the rows had before, and
// that is the header's previous sort, not the report's.
constexpr int kRankRole = Qt::UserRole + 2;

class NumberItem : public QTableWidgetItem {
 public:
  NumberItem(const QString& text, double key, int rank) : QTableWidgetItem(text) {
    setData(Qt::UserRole, key);
    setData(kRankRole, rank);
    setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  bool operator<(const QTableWidgetItem& other) const override {
    const double a = data(Qt::UserRole).toDouble(), b = other.data(Qt::UserRole).toDouble();
    if (a != b) return a < b;
    return data(kRankRole).toInt() < other.data(kRankRole).toInt();
  }
};

// Role of the bar cell's segment counts (a list of kCoverageSegmentCount numbers).
constexpr int kSegmentsRole = Qt::UserRole + 1;

// Draws a cell's segment counts as one small stacked bar.
class CoverageBarDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    QStyledItemDelegate::paint(painter, plain, index);  // background and selection
    const QVariantList counts = index.data(kSegmentsRole).toList();
    double total = 0;
    for (const QVariant& c : counts) total += c.toDouble();
    const QRect bar = option.rect.adjusted(4, option.rect.height() / 2 - 5, -4, -(option.rect.height() / 2 - 5));
    painter->save();
    painter->fillRect(bar, QColor("#f1f3f5"));
    if (total > 0) {
      double x = bar.left();
      for (int i = 0; i < counts.size() && i < static_cast<int>(kCoverageSegmentCount); ++i) {
        const double w = bar.width() * counts[i].toDouble() / total;
        painter->fillRect(QRectF(x, bar.top(), w, bar.height()), QColor(kCoverageSegments[i].colour));
        x += w;
      }
    }
    painter->restore();
  }
};

QString percent_text(double p) {
  // Only a complete mod shows 100%.
  return QString::number(std::floor(p * 10.0) / 10.0, 'f', 1) + "%";
}

}  // namespace

TabCoverage::TabCoverage(QTabWidget* parent) {
  frame = new QWidget(parent);
  frame->setObjectName("coverage_page");
  setParent(frame);
  auto* page_layout = new QVBoxLayout(frame);
  page_layout->setContentsMargins(10, 10, 10, 10);
  page_layout->setSpacing(0);

  empty_label = new QLabel(kEmptyText, frame);
  empty_label->setObjectName("coverage_empty_label");
  empty_label->setAlignment(Qt::AlignCenter);
  empty_label->setWordWrap(true);
  theme::style_label_text(empty_label, theme::Role::kSecondary);
  page_layout->addWidget(empty_label, 1);

  coverage_group = new QGroupBox("覆盖率", frame);
  coverage_group->setObjectName("coverage_group");
  auto* layout = new QVBoxLayout(coverage_group);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(5);

  auto* top = new QHBoxLayout();
  top->setSpacing(5);
  coverage_filter = new QLineEdit(coverage_group);
  coverage_filter->setObjectName("coverage_filter");
  coverage_filter->setPlaceholderText("筛选模组…");
  coverage_filter->setClearButtonEnabled(true);
  top->addWidget(coverage_filter, 1);
  open_report_button = new QPushButton("打开报告", coverage_group);
  open_report_button->setObjectName("open_report_button");
  theme::style_button(open_report_button, theme::Role::kInfo, theme::Variant::kOutline);
  new ToolTip(open_report_button, "用浏览器打开 varnel-report.html");
  top->addWidget(open_report_button);
  layout->addLayout(top);

  coverage_table = new QTableWidget(0, 5, coverage_group);
  coverage_table->setObjectName("coverage_table");
  coverage_table->setHorizontalHeaderLabels({"模组", "条目", "汉化率", "指南书", "来源"});
  coverage_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  coverage_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  coverage_table->setSelectionMode(QAbstractItemView::SingleSelection);
  coverage_table->verticalHeader()->hide();
  coverage_table->verticalHeader()->setDefaultSectionSize(coverage_table->fontMetrics().height() + 8);
  coverage_table->setItemDelegateForColumn(kCoverageSources, new CoverageBarDelegate(coverage_table));
  QHeaderView* header = coverage_table->horizontalHeader();
  header->setSectionResizeMode(kCoverageName, QHeaderView::Stretch);
  header->setSectionResizeMode(kCoverageKeys, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kCoveragePercent, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kCoverageBooks, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kCoverageSources, QHeaderView::Fixed);
  header->resizeSection(kCoverageSources, theme::char_width(coverage_table) * 24);
  header->setSortIndicatorShown(true);
  coverage_table->setSortingEnabled(true);
  // At least three rows, whatever the window gives the page.
  coverage_table->setMinimumHeight(coverage_table->verticalHeader()->defaultSectionSize() * 3 +
                                   header->sizeHint().height() + 2 * coverage_table->frameWidth());
  layout->addWidget(coverage_table, 1);

  instance_label = new QLabel(coverage_group);
  instance_label->setObjectName("coverage_instance_label");
  instance_label->setWordWrap(true);
  instance_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  instance_label->hide();
  layout->addWidget(instance_label);

  page_layout->addWidget(coverage_group, 1);
  coverage_group->hide();

  connect(coverage_filter, &QLineEdit::textChanged, this, [this](const QString& t) { _filter_coverage(t); });
  connect(open_report_button, &QPushButton::clicked, this, [this] { _open_report(); });
}

void TabCoverage::clear() {
  coverage_group->hide();
  empty_label->show();
  coverage_table->setRowCount(0);
  instance_label->clear();
  instance_label->hide();
  report_html_path.clear();
}

QString TabCoverage::instance_text(const RunReport& report) {
  if (report.instance_dir.empty()) return {};
  QStringList lines;
  KeyCounts total = report.totals();
  std::size_t kubejs_english = 0;
  for (const NamespaceCoverage& ns : report.namespaces) kubejs_english += ns.kubejs_english;
  if (kubejs_english || total.from_kubejs)
    lines << QString("KubeJS：英文 %1 条（替换模组原文或新增），其中 %2 条用整合包作者的汉化")
                 .arg(kubejs_english)
                 .arg(total.from_kubejs);
  const QuestCoverage& q = report.quests;
  if (q.layout.empty()) {
    lines << "任务书：实例中没有任务书";
  } else if (q.layout == "inline" && q.left_alone > 0) {
    lines << QString("任务书（旧版，文本在任务文件中）：%1 个文本字段未改写（未开启“改写内嵌任务文本”）").arg(q.left_alone);
  } else {
    lines << QString("任务书（%1）：%2 个%3；作者自带汉化 %4，翻译记忆 %5，AI 翻译 %6，保留英文 %7")
                 .arg(q.layout == "inline" ? "旧版，文本在任务文件中" : "语言文件")
                 .arg(q.fields)
                 .arg(q.layout == "inline" ? "文本字段" : "条目")
                 .arg(q.from_author)
                 .arg(q.from_memory)
                 .arg(q.from_ai)
                 .arg(q.english);
  }
  if (!q.unreadable.empty()) lines << QString("无法解析的任务文件 %1 个（见日志）").arg(q.unreadable.size());
  if (!report.instance_files_written.empty())
    lines << QString("已写入实例文件 %1 个，可用“还原实例”撤销").arg(report.instance_files_written.size());
  return lines.join("\n");
}

namespace {

// "label n" for each count that is not zero, joined by "，".
QString counts_text(std::initializer_list<std::pair<const char*, std::size_t>> counts) {
  QStringList parts;
  for (const auto& [label, n] : counts)
    if (n) parts << QString("%1 %2").arg(label).arg(n);
  return parts.join("，");
}

QString book_counts_text(const BookCounts& c) {
  const QString parts = counts_text({{"模组自带", c.from_mod},
                                     {"社区汉化", c.from_community},
                                     {"AI 翻译", c.from_ai},
                                     {"保持英文", c.english},
                                     {"无法由资源包替换", c.not_replaceable},
                                     {"使用语言键", c.language_keys},
                                     {"社区汉化已过时", c.stale}});
  return QString("%1 个文件").arg(c.files) + (parts.isEmpty() ? QString() : "：" + parts);
}

std::size_t chinese_files(const BookCounts& c) { return c.from_mod + c.from_community + c.from_ai; }
// Files of language-key books and contents only the mod can give are not
// the pack's to translate: they do not count against a mod.
std::size_t replaceable_files(const BookCounts& c) { return c.files - c.language_keys - c.not_replaceable; }

}  // namespace

TabCoverage::BooksCell TabCoverage::books_cell(const std::vector<const BookCoverage*>& books) {
  BooksCell cell;
  if (books.empty()) return cell;
  BookCounts total;
  QStringList tip;
  for (const BookCoverage* b : books) {
    total.add(b->counts);
    tip << QString("%1 (%2)：%3")
               .arg(qs(b->ns + ":" + b->book), QString(b->kind == "guideme" ? "GuideME" : "Patchouli"),
                    book_counts_text(b->counts));
  }
  cell.tooltip = tip.join("\n");
  const std::size_t replaceable = replaceable_files(total);
  if (replaceable == 0) {
    cell.text = total.language_keys ? "语言键" : "无法替换";
  } else {
    cell.text = QString("%1/%2").arg(chinese_files(total)).arg(replaceable);
    cell.share = static_cast<double>(chinese_files(total)) / static_cast<double>(replaceable);
  }
  return cell;
}

QString TabCoverage::books_text(const RunReport& report) {
  if (report.books.empty()) return {};
  const BookCounts t = report.book_totals();
  const QString parts = counts_text({{"模组自带", t.from_mod},
                                     {"社区汉化", t.from_community},
                                     {"AI 翻译", t.from_ai},
                                     {"保持英文", t.english},
                                     {"社区汉化已过时", t.stale}});
  QString line = QString("指南书 %1 本：%2/%3 个文件有中文").arg(report.books.size()).arg(chinese_files(t)).arg(
      replaceable_files(t));
  if (!parts.isEmpty()) line += "（" + parts + "）";
  QStringList others;
  if (t.language_keys) others << QString("%1 个使用语言键").arg(t.language_keys);
  if (t.not_replaceable) others << QString("%1 个无法由资源包替换").arg(t.not_replaceable);
  if (!others.isEmpty()) line += "；另有 " + others.join("、");
  return line;
}

void TabCoverage::show_coverage(const RunReport& report, const QString& html_path) {
  report_html_path = html_path;
  coverage_table->setSortingEnabled(false);  // rows stay where they are put while filling
  coverage_table->setRowCount(0);
  const std::vector<const NamespaceCoverage*> rows = worst_first(report);
  coverage_table->setRowCount(static_cast<int>(rows.size()));
  auto causes_text = [](const NamespaceCoverage& ns) {
    const KeyCounts& c = ns.counts;
    return counts_text({{"未提供 API 密钥", c.no_ai_key},
                        {"AI 批次失败", c.ai_batch_failed},
                        {"格式检查未通过", c.format_check_failed},
                        {"AI 阶段提前停止", c.ai_stopped},
                        {"AI 保留原文", c.ai_unchanged},
                        {"空文本", c.empty_text},
                        {"回答被截断", c.ai_cut_off}});
  };
  // Each mod's books, found once.
  std::unordered_map<std::string_view, std::vector<const BookCoverage*>> books_of;
  for (const BookCoverage& b : report.books) books_of[b.ns].push_back(&b);
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const NamespaceCoverage& ns = *rows[static_cast<std::size_t>(r)];
    const KeyCounts& c = ns.counts;
    // Unreadable English files sort before every share.
    const double share = ns.english_unreadable ? -1.0 : c.percent_chinese();

    auto* name = new QTableWidgetItem(qs(ns.name));
    QStringList tip{qs(ns.name) + " (" + qs(ns.format) + ")"};
    for (const std::string& a : ns.archives) tip << qs(a);
    if (ns.english_unreadable) {
      tip << "英文语言文件无法读取";
      name->setForeground(QColor("#c62828"));
    }
    name->setToolTip(tip.join("\n"));
    coverage_table->setItem(r, kCoverageName, name);
    // More keys first among equals when sorting by keys; the report's order otherwise.
    coverage_table->setItem(r, kCoverageKeys,
                            new NumberItem(QString::number(c.keys), static_cast<double>(c.keys), -r));
    coverage_table->setItem(r, kCoveragePercent,
                            new NumberItem(ns.english_unreadable ? "—" : percent_text(share), share, r));
    const auto found = books_of.find(ns.name);
    const BooksCell books = books_cell(found == books_of.end() ? std::vector<const BookCoverage*>{} : found->second);
    auto* books_item = new NumberItem(books.text, books.share, r);
    books_item->setToolTip(books.tooltip);
    coverage_table->setItem(r, kCoverageBooks, books_item);

    auto* bar = new NumberItem(QString(), share, r);
    QVariantList counts;
    QStringList bar_tip;
    const auto seg = segment_counts(c);
    for (std::size_t i = 0; i < seg.size(); ++i) {
      counts << QVariant::fromValue<qulonglong>(seg[i]);
      if (seg[i]) bar_tip << QString("%1 %2").arg(kCoverageSegments[i].label).arg(seg[i]);
    }
    bar->setData(kSegmentsRole, counts);
    const QString why = causes_text(ns);
    bar->setToolTip(bar_tip.join("，") + (why.isEmpty() ? QString() : "\n保留英文：" + why));
    coverage_table->setItem(r, kCoverageSources, bar);
  }
  coverage_table->setSortingEnabled(true);
  coverage_table->sortItems(kCoveragePercent, Qt::AscendingOrder);
  // Equal shares keep the report's order (more keys first, then the name) by their rank.
  _filter_coverage(coverage_filter->text());
  open_report_button->setEnabled(!report_html_path.isEmpty());
  QStringList below;
  for (const QString& part : {books_text(report), instance_text(report)})
    if (!part.isEmpty()) below << part;
  instance_label->setText(below.join("\n"));
  instance_label->setVisible(!below.isEmpty());
  empty_label->hide();
  coverage_group->show();
}

void TabCoverage::_filter_coverage(const QString& text) {
  const QString needle = text.trimmed();
  for (int r = 0; r < coverage_table->rowCount(); ++r) {
    const QTableWidgetItem* name = coverage_table->item(r, kCoverageName);
    const bool match = needle.isEmpty() || (name && name->text().contains(needle, Qt::CaseInsensitive));
    coverage_table->setRowHidden(r, !match);
  }
}

void TabCoverage::_open_report() {
  if (report_html_path.isEmpty() || !QFileInfo(report_html_path).isFile()) {
    show_error("打开失败", "找不到覆盖率报告：" + report_html_path, frame->window());
    return;
  }
  const QString failure = open_with_desktop(report_html_path);
  if (!failure.isEmpty()) show_error("打开失败", "无法打开覆盖率报告：" + failure, frame->window());
}

}  // namespace varnel::gui
