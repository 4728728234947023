// For tests only: answering the next message boxes without a window and reading what was shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

// For tests only: lets a test answer the next message boxes without a window and read what was shown.
// Application code never calls these.
namespace tarnwick::alerts_testing {

struct ShownBox {
  std::string function;  // "showinfo", "askyesno", ...
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // the labels, left to right
  std::string icon;
};

// The next box records itself and returns `answer` at once instead of opening a window.
void queue_answer(std::optional<std::string> answer);
// Every box asked for since the last reset (recording starts with the first reset or queued answer), answered
// by a queued answer or by the user.
std::vector<ShownBox> shown();
// Forgets the shown boxes and any answers still queued.
void reset();

}  // namespace tarnwick::alerts_testing
