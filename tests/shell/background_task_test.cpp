// The one background-task type and its queue poller.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/background_task.h"
#include "shell/queue_poller.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Finished means the body has returned; done also needs an empty queue. A reader that stopped at
// finished would lose the messages still waiting.
TEST(BackgroundTask, MessagesArriveInOrderAndTheTaskIsDoneOnlyWhenAllAreTaken) {
  BackgroundTask<int> task("counter", [](BackgroundTask<int>& t) {
    for (int i = 1; i <= 3; ++i) t.put(i);
  });
  // Joining first puts all three messages in the queue before any is taken, so the state between
  // finished and done is certain to be seen.
  task.join();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(task.done());
  std::vector<int> got;
  while (auto m = task.get_nowait()) got.push_back(*m);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(task.done());
  EXPECT_EQ(task.failure(), nullptr);
}

TEST(BackgroundTask, AFailureIsCaughtAtTheTopAndKept) {
  BackgroundTask<> task("failing", [](BackgroundTask<>&) { throw std::runtime_error("broken"); });
  // An exception leaving a thread's function would end the whole process; here it is kept, and the
  // joining thread can rethrow it with its type intact.
  task.join();
  ASSERT_NE(task.failure(), nullptr);
  EXPECT_THROW(std::rethrow_exception(task.failure()), std::runtime_error);
}

TEST(BackgroundTask, DestroyingATaskStopsItAndWaitsForIt) {
  // Declared outside the inner block because the body writes to it while the task is being
  // destroyed.
  std::atomic<bool> body_ended{false};
  {
    BackgroundTask<> task("looping", [&](BackgroundTask<>& t) {
      while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // the last unit of work still completes
      body_ended = true;
    });
    std::this_thread::sleep_for(10ms);
    // The body loops until it is told to stop, so this holds however slow the machine is.
    EXPECT_FALSE(task.finished());
  }
  EXPECT_TRUE(body_ended);
}

TEST(BackgroundTask, StopAllReachesEveryLiveTaskAndPollersStop) {
  // The stopping state belongs to the process, not to a task. It is cleared here and again at the
  // end, or tasks of later tests would be told to stop as they start.
  reset_tasks_stopping();
  auto looping = [](BackgroundTask<>& t) {
    while (!t.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  BackgroundTask<> a("a", looping), b("b", looping);
  int polls = 0;
  QueuePoller poller;
  // The poll counts and then answers true, so it would go on forever; only the stop of all tasks
  // can end it.
  poller.start([&] { return ++polls, true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 2; }, 5000));
  EXPECT_FALSE(all_tasks_finished());
  EXPECT_NE(unfinished_task_names().find("a"), std::string::npos);

  stop_all_tasks();
  ASSERT_TRUE(QTest::qWaitFor([] { return all_tasks_finished(); }, 5000));
  // Two intervals give the poller time for another tick, in which it notices the stop.
  QTest::qWait(2 * QueuePoller::interval_ms);
  EXPECT_FALSE(poller.active());
  // A task started while the application quits is told at once.
  BackgroundTask<> late("late", looping);
  // The body has no other way out, so this join would hang if the late task were not told to stop.
  late.join();
  EXPECT_TRUE(late.finished());
  reset_tasks_stopping();
}

TEST(QueuePoller, APollThatAnswersFalseStopsUnlessItStartedNewWork) {
  reset_tasks_stopping();
  QueuePoller poller;
  int first = 0, second = 0;
  poller.start([&] {
    ++first;
    // The poller is restarted from within its own poll, and the false that follows must not stop
    // the new work. The second poll answers true at 1 and 2 and false at 3, which ends it, while
    // the first is not called again.
    poller.start([&] { return ++second < 3; });
    return false;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !poller.active(); }, 5000));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 3);
}

}  // namespace
}  // namespace tarnwick
