// The add-link form: registers a planet by name and link, keeping what was typed when it is refused.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <string>

#include "ui/widget/grabbing_window.h"

namespace tarnwick {

// Registers a planet by name and link. A 400 × 250 window over the centre of the main window that holds the
// application's input grab while it is open. Closing it destroys it; its opener keeps it in a QPointer.
class AddLinkWindow : public GrabbingWindow {
  Q_OBJECT

 public:
  // `on_added` receives the stored name once the link is saved; the window then closes.
  AddLinkWindow(QWidget* main_window, std::function<void(const std::string& name)> on_added);

  // Stores the typed planet. On any failure a box tells why and the window stays open with what was typed.
  void _on_add();

  QLineEdit* name_entry = nullptr;
  QLineEdit* link_entry = nullptr;
  QPushButton* add_button = nullptr;
  QPushButton* cancel_button = nullptr;

 private:
  std::function<void(const std::string&)> _on_added;
};

// The box text for a name or link that is not valid, with an example link of the installation's community.
std::string planet_link_hint();

}  // namespace tarnwick
