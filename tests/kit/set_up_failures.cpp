// A suite whose shared set-up fails (an Xvfb that did not start) has each of its tests marked
// skipped by GoogleTest, and CTest takes GoogleTest's "[  SKIPPED ]" for a skip, which passes a
// run. The default printer is wrapped so that such a test is printed as failed, under the
// suite's own failure; the program's exit status already says it failed. Built into every
// GoogleTest program of the project (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>

namespace {

using testing::TestEventListener;
using testing::TestInfo;
using testing::TestPartResult;
using testing::TestSuite;
using testing::UnitTest;

bool set_up_failed(const TestSuite* suite) { return suite && suite->ad_hoc_test_result().Failed(); }

bool any_set_up_failed(const UnitTest& u) {
  for (int i = 0; i < u.total_test_suite_count(); ++i)
    if (set_up_failed(u.GetTestSuite(i))) return true;
  return false;
}

class SetUpFailuresFail : public TestEventListener {
 public:
  explicit SetUpFailuresFail(TestEventListener* inner) : inner_(inner) {}
  ~SetUpFailuresFail() override { delete inner_; }

  void OnTestEnd(const TestInfo& test) override {
    if (test.result()->Skipped() && set_up_failed(UnitTest::GetInstance()->current_test_suite())) {
      std::printf("[  FAILED  ] %s.%s (the suite's set-up failed)\n", test.test_suite_name(), test.name());
      std::fflush(stdout);
      return;
    }
    inner_->OnTestEnd(test);
  }
  void OnTestIterationEnd(const UnitTest& u, int iteration) override {
    // The default summary lists such tests under "[  SKIPPED ]".
    if (!any_set_up_failed(u)) return inner_->OnTestIterationEnd(u, iteration);
    std::printf("[==========] %d tests from %d test suites ran.\n", u.test_to_run_count(), u.test_suite_to_run_count());
    std::printf("[  FAILED  ] a test suite's set-up failed: its tests did not run.\n");
    std::fflush(stdout);
  }

  void OnTestProgramStart(const UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override { inner_->OnTestIterationStart(u, i); }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const TestSuite& s) override { inner_->OnTestSuiteStart(s); }
  void OnTestStart(const TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestPartResult(const TestPartResult& r) override { inner_->OnTestPartResult(r); }
  void OnTestSuiteEnd(const TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override { inner_->OnEnvironmentsTearDownStart(u); }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override { inner_->OnEnvironmentsTearDownEnd(u); }
  void OnTestProgramEnd(const UnitTest& u) override { inner_->OnTestProgramEnd(u); }

 private:
  TestEventListener* inner_;
};

const bool installed = [] {
  testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
  if (TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
    listeners.Append(new SetUpFailuresFail(printer));
  return true;
}();

}  // namespace
