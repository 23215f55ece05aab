/*
 * Builds two dialogs: a borderless modal one that shows a picture drawn at its fixed size, with a
 * Close button, and one that lists links, each made of kWebSite plus a path. A clicked link goes
 * to the caller's open function, and neither dialog opens a URL itself.
 */
#include "PromoWindows.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Artwork.h"

namespace app {

TfrmExit::TfrmExit(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("frmExit");
  setModal(true);
  // The picture is drawn at the window's fixed size, so the Close button, placed 96 and 40 pixels
  // in from the right and bottom edges, sits inside it at x 324, y 220.
  constexpr int kWidth = 420, kHeight = 260;
  auto* picture = new QLabel(this);
  picture->setPixmap(FarewellPicture(kWidth, kHeight));
  picture->setGeometry(0, 0, kWidth, kHeight);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("btnClose");
  close->setDefault(true);
  close->setGeometry(kWidth - 96, kHeight - 40, 84, 28);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(kWidth, kHeight);
}

TfrmLinks::TfrmLinks(QWidget* parent, std::function<void(const QUrl&)> open) : QDialog(parent) {
  setObjectName("frmLinks");
  setWindowTitle("Quorvendale - More Software");
  auto* layout = new QVBoxLayout(this);
  struct TLink {
    const char* Text;
    const char* Path;
  };
  // Addresses only: nothing is fetched until the user follows one.
  const TLink links[] = {
      {"Quorvendale - phone videos to AVI", ""},
      {"quorvendale-cli - the same conversions from a terminal", "cli/"},
      {"Help and questions", "help/"},
  };
  for (const TLink& link : links) {
    const QString address = QString(kWebSite) + link.Path;
    // Only the link text is HTML-escaped; the address is the constant plus one of the fixed paths
    // above.
    auto* label = new QLabel(QString("<a href=\"%1\">%2</a>").arg(address, QString(link.Text).toHtmlEscaped()), this);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // open is copied into each label's lambda, so it can still be called after the constructor
    // returns.
    connect(label, &QLabel::linkActivated, this, [open](const QString& url) { open(QUrl(url)); });
    layout->addWidget(label);
  }
  auto* close = new QPushButton("Close", this);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
}

}  // namespace app
