// Vekra::Process: the counts of work in flight that the end of a process waits for, and the fork
// handler that starts a child's counts at 0 and bumps its generation.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/Process"

using Vekra::Process::Work;

TEST(Process, AWaiterSleepsUntilTheLastWorkEnds) {
  Work work;
  work.waitForNone();  // none in flight: returns at once
  work.begin();
  work.begin();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    work.waitForNone();
    done = true;
  });
  work.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  work.end();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(Process, AForkedChildStartsWithNoWorkAndANewGeneration) {
  Vekra::Process::handleForks();
  Vekra::Process::batcherWorkers().begin();  // a parent's thread's work, which the child never sees end
  const unsigned before = Vekra::Process::generation();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Vekra::Process::batcherWorkers().waitForNone();  // would wait for ever with the parent's count
    _exit(Vekra::Process::generation() == before + 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Vekra::Process::generation(), before);
  Vekra::Process::batcherWorkers().end();
}
