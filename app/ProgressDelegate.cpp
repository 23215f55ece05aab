#include "ProgressDelegate.h"

#include <QLinearGradient>
#include <QPainter>

namespace app {

std::optional<int> ProgressPercent(int64_t current, int64_t total) {
  if (total <= 0) return std::nullopt;
  int64_t percent = current * 100 / total;
  return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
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
  const QRect frame = option.rect.adjusted(2, 2, -2, -2);
  painter->save();
  painter->fillRect(option.rect, option.palette.base());
  painter->setPen(QColor(0xa0, 0xa0, 0xa0));
  painter->drawRect(frame.adjusted(0, 0, -1, -1));
  QString text;
  QColor ink = Qt::black;
  if (percent == kIndeterminate) {
    // The length is unknown: a hatched bar says "working" without a number that would lie.
    painter->fillRect(frame.adjusted(1, 1, -1, -1), QBrush(sky, Qt::BDiagPattern));
    text = "Converting...";
  } else {
    const QRect bar = frame.adjusted(1, 1, -1, -1);
    QRect filled = bar;
    filled.setWidth(bar.width() * percent / 100);
    QLinearGradient fill(bar.topLeft(), bar.topRight());
    fill.setColorAt(0, sky);
    fill.setColorAt(1, Qt::white);
    painter->fillRect(filled, fill);
    ink = Blend(Qt::black, navy, percent / 100.0);
    text = QString::number(percent) + "%";
  }
  painter->setPen(ink);
  painter->drawText(frame, Qt::AlignCenter, text);
  painter->restore();
}

}  // namespace app
