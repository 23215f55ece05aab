/*
 * Turns a task's position into a percent and an estimated time left, formats both as text, and
 * paints the status cell as a bar. SetRowProgress stores the percent under kProgressRole and the
 * time left under kTimeLeftRole, and paint reads them back. Cells without a percent are drawn as
 * plain text, and kIndeterminate draws a hatched bar. RowText uses the same ProgressText, so the
 * text read back matches what is painted.
 */
#include "ProgressDelegate.h"

#include <QLinearGradient>
#include <QPainter>

namespace app {

// A total of zero or less gives no percent. For example, 30000 of 120000 gives 25; positions past
// the total clamp to 100, and negative ones to 0.
std::optional<int> ProgressPercent(int64_t current, int64_t total) {
  if (total <= 0) return std::nullopt;
  int64_t percent = current * 100 / total;
  return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

// The remaining length is scaled by elapsed over done. For example, 20000 ms of media done in 5000
// ms, with 60000 left, gives 15000 ms. Under one second elapsed, no estimate is given.
std::optional<int64_t> TimeLeftMs(int64_t doneMs, int64_t elapsedMs, int64_t remainingMs) {
  if (elapsedMs < 1000 || doneMs <= 0) return std::nullopt;
  return std::max<int64_t>(remainingMs, 0) * elapsedMs / doneMs;
}

// Under an hour the format is m:ss; otherwise it is h:mm:ss. For example, 65 gives "1:05" and 3725
// gives "1:02:05".
QString ClockText(int64_t seconds) {
  const auto two = [](int64_t n) { return QString::number(n).rightJustified(2, '0'); };
  if (seconds < 3600) return QString::number(seconds / 60) + ":" + two(seconds % 60);
  return QString::number(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
}

QString ProgressText(int percent, const QVariant& leftMs) {
  if (percent == kIndeterminate) return "Converting...";
  QString text = QString::number(percent) + " %";
  // Rounded up: a file still converting never claims to have no time left.
  if (leftMs.isValid()) text += "  " + ClockText((leftMs.toLongLong() + 999) / 1000) + " left";
  return text;
}

namespace {

QColor Blend(const QColor& from, const QColor& to, double t) {
  return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t,
                          from.greenF() + (to.greenF() - from.greenF()) * t,
                          from.blueF() + (to.blueF() - from.blueF()) * t);
}

}  // namespace

void TProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  const QVariant progress = index.data(kProgressRole);
  if (!progress.isValid()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const int percent = progress.toInt();
  const QColor sky(0x87, 0xce, 0xeb), navy(0x00, 0x00, 0x80);
  // The frame is inset 2 px, and the border is drawn one pixel short so it stays inside the cell.
  const QRect frame = option.rect.adjusted(2, 2, -2, -2);
  painter->save();
  painter->fillRect(option.rect, option.palette.base());
  painter->setPen(QColor(0xa0, 0xa0, 0xa0));
  painter->drawRect(frame.adjusted(0, 0, -1, -1));
  const QString text = ProgressText(percent, index.data(kTimeLeftRole));
  QColor ink = Qt::black;
  if (percent == kIndeterminate) {
    // The length is unknown: a hatched bar says "working" without a number that would lie.
    painter->fillRect(frame.adjusted(1, 1, -1, -1), QBrush(sky, Qt::BDiagPattern));
  } else {
    const QRect bar = frame.adjusted(1, 1, -1, -1);
    QRect filled = bar;
    // For example, a 200 px bar at 42 % fills 84 px. The gradient spans the whole bar, so the
    // filled part shows only its sky-toward-white start.
    filled.setWidth(bar.width() * percent / 100);
    QLinearGradient fill(bar.topLeft(), bar.topRight());
    fill.setColorAt(0, sky);
    fill.setColorAt(1, Qt::white);
    painter->fillRect(filled, fill);
    // The text color moves from black at 0 % to navy at 100 %.
    ink = Blend(Qt::black, navy, percent / 100.0);
  }
  painter->setPen(ink);
  painter->drawText(frame, Qt::AlignCenter, text);
  painter->restore();
}

}  // namespace app
