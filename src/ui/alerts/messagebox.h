// Message boxes: a modal question or notice with a fixed set of buttons, answered with the mouse; callable from
// any thread, the box always shows on the window thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui/widget/grabbing_window.h"

// Windows headers define these names as macros; the constants and the class below need them as plain names.
#if defined(_WIN32)
#undef ERROR
#undef MessageBox
#endif

namespace tarnwick::alerts {

// Icons: file names in resource/icons of the application directory.
inline constexpr char ERROR[] = "error-icon.png";
inline constexpr char INFO[] = "info-icon.png";
inline constexpr char QUESTION[] = "ask-icon.png";
inline constexpr char WARNING[] = "alert-icon.png";
inline constexpr char SUCCESS[] = "ok-icon.png";

// Button sets.
inline constexpr char OKCANCEL[] = "okcancel";
inline constexpr char RETRYCANCEL[] = "retrycancel";
inline constexpr char YESNO[] = "yesno";
inline constexpr char YESNOCANCEL[] = "yesnocancel";
inline constexpr char ABORTRETRYIGNORE[] = "abortretryignore";
inline constexpr char CUSTOM[] = "custom";

// Answers. OK is also the button set of a single "OK" button. Compare answers with these, never with text.
inline constexpr char OK[] = "Ok";
inline constexpr char YES[] = "Yes";
inline constexpr char NO[] = "No";
inline constexpr char CANCEL[] = "Cancel";
inline constexpr char RETRY[] = "Retry";
inline constexpr char ABORT[] = "Abort";

// Where an icon is installed: an icon constant (a file name) resolves in resource/icons of the application
// directory; an absolute path stays as it is.
std::filesystem::path icon_path(const std::string& icon);

// Lines the box reserves for a message: one per 40 characters plus one per line feed.
int estimated_lines(const std::string& message);

// A modal question or notice: icon, message and a row of buttons. Shown on construction; after 150 ms it takes
// the application's input grab and the keyboard focus. It has no default button and binds no key: it is
// answered with the mouse or closed from its title bar (answer absent).
//
// The object outlives its window: a button or the title bar hides the box, and its owner frees it. A box made
// with a master is freed with the master too, so owners hold it through a QPointer.
class MessageBox : public GrabbingWindow {
  Q_OBJECT

 public:
  MessageBox(QWidget* master, const std::string& title, const std::string& message, const std::string& icon,
             const std::string& button_set, std::vector<std::string> buttons = {});

  // The answer: the result constant of the pressed button (for CUSTOM its own text); absent until then, and
  // absent for good when the box is closed from its title bar.
  std::optional<std::string> result;
  // The caller-given button texts of a CUSTOM box.
  std::vector<std::string> buttons;

  // Waits, with the event loop running, until the box is gone, and returns `result`.
  std::optional<std::string> get();
  // Releases the input grab and takes the box off the screen.
  void close();

 private:
  void _on_button(const std::string& value);
  void _take_grab();
};

// Each shows a box over `master` (may be null: then it is centred on the screen), waits for the answer with the
// window thread's event loop running, and returns it; absent when the box was closed from its title bar.
// Called from a worker thread, the box is shown by the window thread while the worker waits for the answer
// (the window thread must not be waiting for that worker meanwhile).
std::optional<std::string> showinfo(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> showsuccess(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> showwarning(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> showerror(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> askokcancel(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> askyesno(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> askyesnocancel(QWidget* master, const std::string& title, const std::string& message);
std::optional<std::string> askretrycancel(QWidget* master, const std::string& title, const std::string& message);
// Abort, Retry and Cancel: there is no ignore button.
std::optional<std::string> askabortignore(QWidget* master, const std::string& title, const std::string& message);
// One button per text, in order, each answering with its own text; no texts give a box without buttons.
std::optional<std::string> showcustom(QWidget* master, const std::string& title, const std::string& message,
                                      const std::vector<std::string>& buttons = {}, const std::string& icon = INFO);

}  // namespace tarnwick::alerts
