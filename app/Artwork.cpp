/*
 * Paints the program's pictures with QPainter from two shared colours. Backdrop fills a diagonal
 * gradient. DrawMark scales the film-and-arrow mark to any box it is given. The banner and
 * farewell pictures lay text beside or below that mark, and the icon puts it on a rounded square
 * at several sizes.
 */
#include "Artwork.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace app {

namespace {

const QColor kDeep(0x12, 0x3a, 0x6b);
const QColor kSky(0x87, 0xce, 0xeb);

// A film frame with an arrow through it: what the program does, in one mark.
void DrawMark(QPainter& p, const QRectF& box) {
  // Save and restore give the caller back its pen, brush and hints, so callers can draw their own
  // text or shapes after the mark.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(box, box.width() * 0.18, box.width() * 0.18);
  // The film is inset by 14% of the width and 20% of the height; a 100×100 box gives a 72×60 film
  // at (14, 20).
  QRectF film = box.adjusted(box.width() * 0.14, box.height() * 0.2, -box.width() * 0.14, -box.height() * 0.2);
  p.setBrush(kDeep);
  p.drawRect(film);
  p.setBrush(Qt::white);
  // The holes are a ninth of the film's width, and each starts 2.1 holes after the last, 0.6 in
  // from the left; the fourth ends at 0.6 + 3×2.1 + 1 = 7.9 ninths, inside the film.
  const double hole = film.width() / 9;
  for (int i = 0; i < 4; ++i) {
    double x = film.left() + hole * (0.6 + i * 2.1);
    p.drawRect(QRectF(x, film.top() + hole * 0.35, hole, hole * 0.7));
    p.drawRect(QRectF(x, film.bottom() - hole * 1.05, hole, hole * 0.7));
  }
  QPainterPath arrow;
  const QPointF c = film.center();
  // The shaft is 0.9h tall and runs from -w to 0.2w. The head widens to 2h and its tip lies at +w,
  // so the arrow spans 64% of the film's width.
  const double w = film.width() * 0.32, h = film.height() * 0.2;
  arrow.moveTo(c.x() - w, c.y() - h * 0.45);
  arrow.lineTo(c.x() + w * 0.2, c.y() - h * 0.45);
  arrow.lineTo(c.x() + w * 0.2, c.y() - h);
  arrow.lineTo(c.x() + w, c.y());
  arrow.lineTo(c.x() + w * 0.2, c.y() + h);
  arrow.lineTo(c.x() + w * 0.2, c.y() + h * 0.45);
  arrow.lineTo(c.x() - w, c.y() + h * 0.45);
  arrow.closeSubpath();
  p.setBrush(kSky);
  p.drawPath(arrow);
  p.restore();
}

QPixmap Backdrop(int width, int height) {
  QPixmap picture(width, height);
  QPainter p(&picture);
  QLinearGradient sky(0, 0, width, height);
  sky.setColorAt(0, kDeep);
  sky.setColorAt(1, QColor(0x2f, 0x7f, 0xc1));
  p.fillRect(picture.rect(), sky);
  return picture;
}

}  // namespace

QPixmap BannerPicture(int width, int height) {
  QPixmap picture = Backdrop(width, height);
  QPainter p(&picture);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The mark fills the height less 12 pixels above and below. With height 80 the mark is 56 pixels
  // at (16, 12), and the text starts at x = 88.
  const int mark = height - 24;
  DrawMark(p, QRectF(16, 12, mark, mark));
  QFont title = p.font();
  // The title sits at the bottom of the upper three fifths, and the tagline at the top of the
  // lower two. With height 80 they are 32 and 13 pixels tall.
  title.setPixelSize(height * 2 / 5);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  const int textLeft = 16 + mark + 16;
  p.drawText(QRect(textLeft, 8, width - textLeft, height * 3 / 5), Qt::AlignLeft | Qt::AlignBottom,
             "Quorvendale");
  QFont line = p.font();
  line.setPixelSize(height / 6);
  line.setBold(false);
  p.setFont(line);
  p.setPen(kSky);
  p.drawText(QRect(textLeft, height * 3 / 5 + 8, width - textLeft, height * 2 / 5 - 8),
             Qt::AlignLeft | Qt::AlignTop, "Phone videos to AVI, MP4, MKV or MP3, file after file");
  return picture;
}

QPixmap FarewellPicture(int width, int height) {
  QPixmap picture = Backdrop(width, height);
  QPainter p(&picture);
  const int mark = height / 3;
  DrawMark(p, QRectF((width - mark) / 2.0, height / 8.0, mark, mark));
  QFont font = p.font();
  font.setBold(true);
  const QString text = "Thank you for using Quorvendale";
  // The largest size that leaves a margin on both sides.
  for (int size = height / 11; size > 8; --size) {
    font.setPixelSize(size);
    if (QFontMetrics(font).horizontalAdvance(text) < width * 7 / 8) break;
  }
  p.setFont(font);
  p.setPen(Qt::white);
  // The text band starts 12 pixels below the mark, which itself begins at height/8.
  p.drawText(QRect(0, height / 8 + mark + 12, width, height / 6), Qt::AlignCenter,
             text);
  return picture;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128}) {
    QPixmap picture(size, size);
    // The pixmap is cleared to transparent first so that the corners outside the rounded square
    // show through.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kDeep);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
    DrawMark(p, QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84));
    // Painting is finished before the pixmap is handed to the icon, since the painter would
    // otherwise stay open on it until the iteration ends.
    p.end();
    icon.addPixmap(picture);
  }
  return icon;
}

}  // namespace app
