// The window shown when the program closes, and the window of links behind "More Software".
#pragma once

#include <QDialog>
#include <functional>

class QUrl;

namespace app {

inline constexpr const char* kWebSite = "https://quorvendale.org/";

// Borderless, modal: a picture and a close button.
class TfrmExit : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmExit(QWidget* parent = nullptr);
};

class TfrmLinks : public QDialog {
  Q_OBJECT
 public:
  TfrmLinks(QWidget* parent, std::function<void(const QUrl&)> open);
};

}  // namespace app
