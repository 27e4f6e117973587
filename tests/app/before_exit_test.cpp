#include "app/before_exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace brenx {
namespace {

using namespace std::chrono_literals;

TEST(BeforeExit, StepsRunOnceInOrderPastAFailingOne) {
  BeforeExit steps;
  std::string order;
  steps.add([&] { order += "a"; });
  steps.add([] { throw std::runtime_error("the recorder could not stop"); });
  steps.add([&] { order += "b"; });
  EXPECT_TRUE(steps.run(20s));
  EXPECT_EQ(order, "ab");
  // A second request to leave does not stop the recorder twice.
  EXPECT_TRUE(steps.run(20s));
  EXPECT_EQ(order, "ab");
}

TEST(BeforeExit, LeavingDoesNotWaitForeverOnAStuckStep) {
  BeforeExit steps;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  steps.add([released, &finished] {
    released.wait();
    finished = true;
  });
  EXPECT_FALSE(steps.run(50ms));
  EXPECT_FALSE(finished);
  release.set_value();
  // The step goes on by itself and a later wait sees it end.
  EXPECT_TRUE(steps.run(20s));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace brenx
