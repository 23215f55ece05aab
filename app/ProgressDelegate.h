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
// Item data role of a running cell's time left in milliseconds; no value until it is known.
inline constexpr int kTimeLeftRole = Qt::UserRole + 2;

// current x 100 / total, within 0..100; no value when the total is 0 or unknown.
std::optional<int> ProgressPercent(int64_t current, int64_t total);

// The time left at the speed measured so far: `doneMs` of the media converted in `elapsedMs` of
// wall time, `remainingMs` of media to go. No value before a second of measurement or progress.
std::optional<int64_t> TimeLeftMs(int64_t doneMs, int64_t elapsedMs, int64_t remainingMs);

// Whole seconds as M:SS, or H:MM:SS from an hour on.
QString ClockText(int64_t seconds);

// What a running cell shows from its roles: "34 %", "34 %  0:42 left" once the time left is
// known, or "Converting..." when the length is unknown.
QString ProgressText(int percent, const QVariant& leftMs);

class TProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace app
