// main() of every test program: a Qt application on the platform the test's label chose, a temporary HOME,
// and an application folder of its own, so settings, workspace and logs never touch the real ones.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "shell/config.h"
#include "testsupport/fixtures.h"

#ifdef TARNWICK_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
using TestApplication = QGuiApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto home = tarnwick::testing::make_temp_dir("home");
  setenv("HOME", home.c_str(), 1);
  TestApplication app(argc, argv);
  tarnwick::set_application_dir(tarnwick::testing::make_app_dir());
  tarnwick::init_config();
  return RUN_ALL_TESTS();
}
