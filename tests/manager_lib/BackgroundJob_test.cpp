// The owner of one background job: outcome, progress, and stopping.

#include "BackgroundJob.h"
#include "kiv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace
{

/// Where a job waits until the test lets it go (or its stop is requested).
struct Gate
{
	std::atomic<bool> bOpen{false};
	std::atomic<bool> bReached{false};

	void Pass(const BackgroundJobControl &control)
	{
		bReached = true;
		while (!bOpen && !control.IsStopRequested())
			SleepMs(1);
	}
	bool WaitReached() const
	{
		const uint32_t uStart = GetTicks();
		while (!bReached && GetElapsed(uStart) < 10000)
			SleepMs(1);
		return bReached;
	}
};

TEST(BackgroundJobTest, OutcomeAndProgressAreReadOnceTheJobIsDone)
{
	auto gate = std::make_shared<Gate>();
	BackgroundJob job(
	    [gate](BackgroundJobControl &control)
	    {
		    control.SetTotal(400);
		    control.AddDone(100);
		    gate->Pass(control);
		    control.AddDone(300);
		    return std::string("digest");
	    });
	ASSERT_TRUE(gate->WaitReached());
	// Held part-way: running, its progress shows, no result yet.
	EXPECT_FALSE(job.IsDone());
	EXPECT_EQ(job.GetOutcome(), BackgroundJob::Outcome::Running);
	EXPECT_DOUBLE_EQ(job.GetProgress(), 0.25);
	EXPECT_EQ(job.GetResult(), "");

	gate->bOpen = true;
	ASSERT_TRUE(job.WaitDone(10000));
	EXPECT_EQ(job.GetOutcome(), BackgroundJob::Outcome::Succeeded);
	EXPECT_EQ(job.GetResult(), "digest");
	EXPECT_EQ(job.GetError(), "");
	EXPECT_DOUBLE_EQ(job.GetProgress(), 1.0);
}

TEST(BackgroundJobTest, AFailureCarriesTheTextOfWhatWasThrown)
{
	BackgroundJob failing([](BackgroundJobControl &) -> std::string
	                      { throw std::runtime_error("Cannot open file to perform SHA512 hash: /x"); });
	ASSERT_TRUE(failing.WaitDone(10000));
	EXPECT_EQ(failing.GetOutcome(), BackgroundJob::Outcome::Failed);
	EXPECT_EQ(failing.GetError(), "Cannot open file to perform SHA512 hash: /x");
	// Nothing reported: no total, no progress.
	EXPECT_DOUBLE_EQ(failing.GetProgress(), 0.0);

	BackgroundJob odd([](BackgroundJobControl &) -> std::string { throw 42; });
	ASSERT_TRUE(odd.WaitDone(10000));
	EXPECT_EQ(odd.GetOutcome(), BackgroundJob::Outcome::Failed);
	EXPECT_FALSE(odd.GetError().empty());
}

TEST(BackgroundJobTest, ReleasingARunningJobStopsAndJoinsIt)
{
	// A job that would run for a minute, checking its stop flag per block.
	auto bStopSeen = std::make_shared<std::atomic<bool>>(false);
	auto gate = std::make_shared<Gate>();
	auto job = std::make_unique<BackgroundJob>(
	    [gate, bStopSeen](BackgroundJobControl &control)
	    {
		    gate->Pass(control);
		    for (int i = 0; i < 60000 && !control.IsStopRequested(); ++i)
			    SleepMs(1);
		    *bStopSeen = control.IsStopRequested();
		    return std::string();
	    });
	ASSERT_TRUE(gate->WaitReached());
	gate->bOpen = true;
	const auto start = std::chrono::steady_clock::now();
	job.reset();
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
	// The function itself saw the request: the thread was joined, not left.
	EXPECT_TRUE(*bStopSeen);

	// Asked to stop without being released: the outcome says so, whatever
	// the function returned.
	BackgroundJob stopped(
	    [](BackgroundJobControl &control)
	    {
		    while (!control.IsStopRequested())
			    SleepMs(1);
		    return std::string("partial");
	    });
	stopped.RequestStop();
	ASSERT_TRUE(stopped.WaitDone(10000));
	EXPECT_EQ(stopped.GetOutcome(), BackgroundJob::Outcome::Stopped);
}

} // namespace
