/*
 * Builds a fixed-size notice whose wrapped message sits at the top, then shows it and takes the
 * grab last, when the label is already in its layout.
 */
#include "ui/widget/modal_window.h"

#include <QVBoxLayout>

namespace tarnwick {

ModalWindow::ModalWindow(QWidget* master, const std::string& title, const std::string& message)
    : GrabbingWindow(master, QString::fromStdString(title), 300, 150) {
  setAttribute(Qt::WA_DeleteOnClose);

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 20, 0, 20);
  label = new QLabel(QString::fromStdString(message), this);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setWordWrap(true);
  rows->addWidget(label);
  rows->addStretch(1);

  show_and_grab();
}

}  // namespace tarnwick
