// main() of every test program: a Qt application on the platform the test's label chose, a temporary HOME,
// and an application folder of its own, so settings, workspace and logs never touch the real ones. Every
// process a test starts (servers, drivers, browsers) is ended when the program ends, however it ends.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "platform/processes.h"
#include "shell/config.h"
#include "shell/utils.h"
#include "testsupport/fixtures.h"
#include "testsupport/process_guard.h"

#ifdef TARNWICK_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
  tarnwick::prepare_qt_for_this_system();
  tarnwick::testing::install_process_guard();
  ::testing::InitGoogleTest(&argc, argv);
  auto home = tarnwick::testing::make_temp_dir("home");
  tarnwick::set_environment_variable("HOME", home.string());
  tarnwick::set_home_dir(home);
  TestApplication app(argc, argv);
  tarnwick::set_application_dir(tarnwick::testing::make_app_dir());
  tarnwick::init_config();
  int status = RUN_ALL_TESTS();
  tarnwick::testing::end_descendants();
  return status;
}
