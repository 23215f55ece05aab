// The job list's "Status" cell: a progress bar with its percentage while a file converts, plain
// text otherwise.
#pragma once

#include <QStyledItemDelegate>
#include <optional>

namespace app {

// Item data role of a cell's progress: an int from 0 to 100, kIndeterminate when the length is
// unknown, no value when the cell shows its text.
inline constexpr int kProgressRole = Qt::UserRole + 1;
inline constexpr int kIndeterminate = -1;

// current x 100 / total, within 0..100; no value when the total is 0 or unknown.
std::optional<int> ProgressPercent(int64_t current, int64_t total);

class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace app
