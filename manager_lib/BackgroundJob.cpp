/*
 * Runs the job's function on a thread started in the constructor and publishes its outcome through
 * m_bDone. Run writes the outcome, result and error first and then stores m_bDone with release
 * order; the getters load it with acquire order, so they hand out those fields only once they are
 * final, and Running or a fixed empty string before that. The destructor requests a stop and then
 * joins, so Run never touches a destroyed job.
 */
#include "BackgroundJob.h"

#include <exception>

BackgroundJob::BackgroundJob(Function function) : m_function(std::move(function))
{
	m_bThread = ThreadCreate(m_hThread, &BackgroundJob::ThreadMain, this);
	if (m_bThread) return;
	// No thread will run Run, so the constructor writes the final state itself, setting m_bDone
	// last as Run does.
	m_outcome = Outcome::Failed;
	m_strError = kMsgNoBackgroundThread;
	m_bDone.store(true, std::memory_order_release);
}

BackgroundJob::~BackgroundJob()
{
	// The stop request comes before the join so a function that checks the flag returns early
	// instead of running to its end while the destructor waits.
	m_control.RequestStop();
	if (m_bThread) ThreadJoin(m_hThread);
}

void *BackgroundJob::ThreadMain(void *pArg)
{
	static_cast<BackgroundJob *>(pArg)->Run();
	return nullptr;
}

void BackgroundJob::Run()
{
	Outcome outcome = Outcome::Succeeded;
	try
	{
		m_strResult = m_function(m_control);
	}
	catch (const std::exception &e)
	{
		outcome = Outcome::Failed;
		m_strError = e.what();
	}
	catch (...)
	{
		// Nothing may leave a thread's entry function.
		outcome = Outcome::Failed;
		m_strError = "Unknown failure of a background job";
	}
	// A function cut short reports what it saw at the stop, not a result.
	if (m_control.IsStopRequested()) outcome = Outcome::Stopped;
	m_outcome = outcome;
	m_bDone.store(true, std::memory_order_release);
}

BackgroundJob::Outcome BackgroundJob::GetOutcome() const
{
	return IsDone() ? m_outcome : Outcome::Running;
}

const std::string &BackgroundJob::GetResult() const
{
	static const std::string empty;
	// While running, a static empty string is returned instead, so the owner never reads
	// m_strResult while the job's thread may still be writing it.
	return IsDone() ? m_strResult : empty;
}

const std::string &BackgroundJob::GetError() const
{
	static const std::string empty;
	return IsDone() ? m_strError : empty;
}

double BackgroundJob::GetProgress() const
{
	const uint64_t uTotal = GetTotalBytes();
	if (uTotal == 0) return 0.0;
	const uint64_t uDone = GetDoneBytes();
	// Clamps when more bytes are reported done than the total: 5 of 4 gives 1.0, while 1 of 4
	// gives 0.25.
	if (uDone >= uTotal) return 1.0;
	return static_cast<double>(uDone) / static_cast<double>(uTotal);
}

bool BackgroundJob::WaitDone(uint32_t uTimeoutMs) const
{
	const uint32_t uStart = GetTicks();
	while (!IsDone())
	{
		// Polls once per millisecond; with a timeout of 0 a job not yet done returns false at
		// once.
		if (GetElapsed(uStart) >= uTimeoutMs) return false;
		SleepMs(1);
	}
	return true;
}
