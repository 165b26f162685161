/*
 * Shows a finished run's RunReport as a sortable, filterable table with a text block below it.
 * show_coverage turns the report into cells: the visible text, a numeric sort key and a rank go
 * into NumberItem, and the segment counts go into an item role that CoverageBarDelegate paints.
 * The static text functions build the lines under the table and the content cells from the report
 * alone. The page shows either the hint or the table group, and clear and show_coverage switch
 * between them. Cells hold copies, so the report is needed only during the call.
 */
#include "gui/tab_coverage.h"

#include "core/content/coverage.h"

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
  // Compares the numbers, then the ranks: two mods at 50 with ranks 3 and 7 come in the order 3,
  // 7. For a descending sort Qt swaps the operands, which reverses ties as well. That is why the
  // keys column stores negated ranks: with equal key counts, -3 is greater than -7, so row 3 still
  // comes before row 7 when the largest counts are on top.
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
    // Leaves 4 px at each side and centres a bar of about 10 px: a cell 30 px high loses 10 above
    // and 10 below, one 29 px high loses 9 and 9 and gets an 11 px bar.
    const QRect bar = option.rect.adjusted(4, option.rect.height() / 2 - 5, -4, -(option.rect.height() / 2 - 5));
    painter->save();
    painter->fillRect(bar, QColor("#f1f3f5"));
    // With no counts only the grey track stays, and the division by total is never reached.
    if (total > 0) {
      double x = bar.left();
      for (int i = 0; i < counts.size() && i < static_cast<int>(kCoverageSegmentCount); ++i) {
        // Each segment gets its part of the width: counts 30 and 10 on a 200 px bar give 150 and
        // 50. Positions stay fractional, so rounding errors do not add up along the bar.
        const double w = bar.width() * counts[i].toDouble() / total;
        painter->fillRect(QRectF(x, bar.top(), w, bar.height()), QColor(kCoverageSegments[i].colour));
        x += w;
      }
    }
    painter->restore();
  }
};

// Cuts to one decimal instead of rounding: 99.97 becomes 999.7, then 999, and is shown as 99.9%,
// where rounding would give 100.0%.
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

  // The hint and coverage_group share the page layout with the same stretch. A hidden widget takes
  // no room there, so whichever is shown fills the page.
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
  // These labels also create the header items; show_coverage later replaces the text of the
  // content column's item.
  coverage_table->setHorizontalHeaderLabels({"模组", "条目", "汉化率", kContentColumnText, "来源"});
  coverage_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  coverage_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  coverage_table->setSelectionMode(QAbstractItemView::SingleSelection);
  coverage_table->verticalHeader()->hide();
  coverage_table->verticalHeader()->setDefaultSectionSize(coverage_table->fontMetrics().height() + 8);
  // The view does not take ownership of a delegate, so the table is passed as its parent to have
  // it deleted along with the table.
  coverage_table->setItemDelegateForColumn(kCoverageSources, new CoverageBarDelegate(coverage_table));
  QHeaderView* header = coverage_table->horizontalHeader();
  header->setSectionResizeMode(kCoverageName, QHeaderView::Stretch);
  header->setSectionResizeMode(kCoverageKeys, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kCoveragePercent, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(kCoverageContent, QHeaderView::ResizeToContents);
  // The bar cells have no text to measure, so this column gets a fixed width of 24 characters.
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

// The filter text is left as it is, and show_coverage applies it to the next run's rows.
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
  // Either number is enough for the line: a run with no English KubeJS texts but some taken from
  // the author's translation is still reported.
  if (kubejs_english || total.from_kubejs)
    lines << QString("KubeJS：英文 %1 条（替换模组原文或新增），其中 %2 条用整合包作者的汉化")
                 .arg(kubejs_english)
                 .arg(total.from_kubejs);
  return lines.join("\n");
}

QString TabCoverage::content_text(const RunReport& report) {
  QStringList lines;
  for (const ContentCoverage& c : report.content)
    for (const std::string& line : c.window_lines) lines << qs(line);
  return lines.join("\n");
}

QString TabCoverage::files_written_text(const RunReport& report) {
  if (report.instance_dir.empty() || report.instance_files_written.empty()) return {};
  return QString("已写入实例文件 %1 个，可用“还原实例”撤销").arg(report.instance_files_written.size());
}

// Adds up the counts of all rows before dividing, so big rows weigh more: 3/4 and 1/6 give "4/10"
// and a share of 0.4, not the mean of the two shares. Without rows, or with a total of 0, the
// share keeps its default 2.0, which sorts after a full share of 1.0.
TabCoverage::ContentCell TabCoverage::content_cell(const std::vector<const CoverageRow*>& rows) {
  ContentCell cell;
  if (rows.empty()) return cell;
  std::size_t total = 0, chinese = 0;
  QStringList tip, no_share;
  for (const CoverageRow* r : rows) {
    total += r->share_total;
    chinese += r->share_chinese;
    // The arg call with several strings fills all places in one pass, so a "%1" inside a name or
    // detail is not replaced again.
    tip << (r->kind.empty() ? QString("%1：%2").arg(qs(r->display_name()), qs(r->detail))
                            : QString("%1 (%2)：%3").arg(qs(r->display_name()), qs(r->kind), qs(r->detail)));
    // Reasons are gathered once each, but they are shown only if the total of all rows is 0; one
    // row that does count makes the cell a fraction.
    if (r->share_total == 0 && !r->no_share_text.empty() && !no_share.contains(qs(r->no_share_text)))
      no_share << qs(r->no_share_text);
  }
  cell.tooltip = tip.join("\n");
  if (total == 0) {
    // Nothing of it a pack can give in Chinese: say why instead of a share.
    if (!no_share.isEmpty()) cell.text = no_share.join("、");
  } else {
    cell.text = QString("%1/%2").arg(chinese).arg(total);
    cell.share = static_cast<double>(chinese) / static_cast<double>(total);
  }
  return cell;
}

void TabCoverage::show_coverage(const RunReport& report, const QString& html_path) {
  report_html_path = html_path;
  // With sorting on, setting an item in the sorted column could move its row at once, and the next
  // setItem for the same r would then land in another mod's row.
  coverage_table->setSortingEnabled(false);  // rows stay where they are put while filling
  coverage_table->setRowCount(0);
  // These pointers lead into the report, as do the keys and rows of content_of below, so none of
  // them may be kept after this call.
  const std::vector<const NamespaceCoverage*> rows = worst_first(report);
  coverage_table->setRowCount(static_cast<int>(rows.size()));
  auto causes_text = [](const NamespaceCoverage& ns) {
    const KeyCounts& c = ns.counts;
    return qs(counts_text({{"未提供 API 密钥", c.no_ai_key},
                           {"AI 批次失败", c.ai_batch_failed},
                           {"格式检查未通过", c.format_check_failed},
                           {"AI 阶段提前停止", c.ai_stopped},
                           {"AI 保留原文", c.ai_unchanged},
                           {"空文本", c.empty_text},
                           {"回答被截断", c.ai_cut_off}}));
  };
  // Each mod's rows of every content source, found once; the column is
  // headed by the sources that have any.
  std::unordered_map<std::string_view, std::vector<const CoverageRow*>> content_of;
  QStringList content_titles;
  for (const ContentCoverage& c : report.content)
    for (const CoverageRow& row : c.rows) {
      // A row without a namespace fits no line of the table, so it also does not bring its
      // source's title into the heading.
      if (row.ns.empty()) continue;
      content_of[row.ns].push_back(&row);
      if (!content_titles.contains(qs(c.title))) content_titles << qs(c.title);
    }
  // Set on every call, so a heading from an earlier report does not stay when this one has no such
  // rows.
  coverage_table->horizontalHeaderItem(kCoverageContent)
      ->setText(content_titles.isEmpty() ? QString(kContentColumnText) : content_titles.join("、"));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const NamespaceCoverage& ns = *rows[static_cast<std::size_t>(r)];
    const KeyCounts& c = ns.counts;
    // Unreadable English files sort before every share.
    const double share = ns.english_unreadable ? -1.0 : c.percent_chinese();

    // A plain item, so this column sorts by its text; _filter_coverage searches the same text.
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
    // The key is the uncut share: 99.92 and 99.97 both read 99.9% but still sort in their true
    // order. An unreadable mod shows a dash in place of its -1.
    coverage_table->setItem(r, kCoveragePercent,
                            new NumberItem(ns.english_unreadable ? "—" : percent_text(share), share, r));
    const auto found = content_of.find(ns.name);
    const ContentCell content =
        content_cell(found == content_of.end() ? std::vector<const CoverageRow*>{} : found->second);
    auto* content_item = new NumberItem(content.text, content.share, r);
    content_item->setToolTip(content.tooltip);
    coverage_table->setItem(r, kCoverageContent, content_item);

    // Has the same key and rank as the percent cell, so sorting by the bar column gives the same
    // order.
    auto* bar = new NumberItem(QString(), share, r);
    QVariantList counts;
    QStringList bar_tip;
    const auto seg = segment_counts(c);
    // Position i means the same segment here, in kCoverageSegments and in the delegate. Zero
    // counts therefore stay in the list, or later segments would get the wrong colour; only the
    // tooltip leaves them out.
    for (std::size_t i = 0; i < seg.size(); ++i) {
      counts << QVariant::fromValue<qulonglong>(seg[i]);
      if (seg[i]) bar_tip << QString("%1 %2").arg(kCoverageSegments[i].label).arg(seg[i]);
    }
    bar->setData(kSegmentsRole, counts);
    const QString why = causes_text(ns);
    // The second line, with the reasons for texts left in English, appears only when there are
    // any.
    bar->setToolTip(bar_tip.join("，") + (why.isEmpty() ? QString() : "\n保留英文：" + why));
    coverage_table->setItem(r, kCoverageSources, bar);
  }
  coverage_table->setSortingEnabled(true);
  // Turning sorting on has just sorted by the column the header last pointed to; this sets it
  // back, so each new report opens with the lowest shares on top.
  coverage_table->sortItems(kCoveragePercent, Qt::AscendingOrder);
  // Equal shares keep the report's order (more keys first, then the name) by their rank.
  _filter_coverage(coverage_filter->text());
  // An empty path means that no report page was written for this run.
  open_report_button->setEnabled(!report_html_path.isEmpty());
  QStringList below;
  // Empty parts are skipped, so the label has no blank lines, and it is hidden when nothing is
  // left.
  for (const QString& part : {instance_text(report), content_text(report), files_written_text(report)})
    if (!part.isEmpty()) below << part;
  instance_label->setText(below.join("\n"));
  instance_label->setVisible(!below.isEmpty());
  empty_label->hide();
  coverage_group->show();
}

// Sets the hidden flag of every row anew, so a shorter or emptied filter brings rows back. The
// text is trimmed and case is ignored: " crea " finds "Create". Newly filled rows start out
// visible, which is why show_coverage calls this too.
void TabCoverage::_filter_coverage(const QString& text) {
  const QString needle = text.trimmed();
  for (int r = 0; r < coverage_table->rowCount(); ++r) {
    const QTableWidgetItem* name = coverage_table->item(r, kCoverageName);
    const bool match = needle.isEmpty() || (name && name->text().contains(needle, Qt::CaseInsensitive));
    coverage_table->setRowHidden(r, !match);
  }
}

void TabCoverage::_open_report() {
  // The file may have been moved or deleted since the run, so it is looked up at each click.
  if (report_html_path.isEmpty() || !QFileInfo(report_html_path).isFile()) {
    show_error("打开失败", "找不到覆盖率报告：" + report_html_path, frame->window());
    return;
  }
  // An empty result means success; otherwise it is the reason shown to the user.
  const QString failure = open_with_desktop(report_html_path);
  if (!failure.isEmpty()) show_error("打开失败", "无法打开覆盖率报告：" + failure, frame->window());
}

}  // namespace varnel::gui
