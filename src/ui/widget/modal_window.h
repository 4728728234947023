#pragma once

#include <QLabel>
#include <QWidget>

#include <string>

namespace tarnwick {

// A plain modal notice over a master window, holding the input grab until it is closed. Closing it destroys it.
class ModalWindow : public QWidget {
  Q_OBJECT

 public:
  ModalWindow(QWidget* master, const std::string& title, const std::string& message);
  ~ModalWindow() override;

  // Releases the input grab and destroys the window.
  void close();

  QLabel* label = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace tarnwick
