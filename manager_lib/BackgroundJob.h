#pragma once

// One piece of long work (a digest, an unpacking) run on a thread of its own,
// so that the window's timer only starts it and asks how far it got.

#include "KivDeleter.h"
#include "kiv_thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// What the job's function sees: the stop request and the progress it reports.
/// Every member may be called from any thread.
class BackgroundJobControl
{
public:
	BackgroundJobControl() = default;
	BackgroundJobControl(const BackgroundJobControl &) = delete;
	BackgroundJobControl &operator=(const BackgroundJobControl &) = delete;

	/// True once the owner asked the job to stop. The function checks it at
	/// least once per block it processes and returns (or throws) soon after.
	bool IsStopRequested() const { return m_bStop.load(std::memory_order_relaxed); }
	/// The flag itself, for code that takes a plain stop flag.
	const std::atomic<bool> *GetStopFlag() const { return &m_bStop; }
	/// Asks the function to stop.
	void RequestStop() { m_bStop.store(true); }

	/// Sets the amount of work in bytes (0: not known yet).
	void SetTotal(uint64_t uTotal) { m_uTotal.store(uTotal); }
	/// Adds bytes to the work done.
	void AddDone(uint64_t uBytes) { m_uDone.fetch_add(uBytes); }
	uint64_t GetDone() const { return m_uDone.load(); }
	uint64_t GetTotal() const { return m_uTotal.load(); }

private:
	std::atomic<bool> m_bStop{false};
	std::atomic<uint64_t> m_uDone{0};
	std::atomic<uint64_t> m_uTotal{0};
};

/// Owner of one background job: the function starts on its own thread at
/// construction and runs once. The owner (one thread) polls IsDone and then
/// reads the outcome; the destructor asks the function to stop and joins the
/// thread, so a job never outlives its owner. The function must not touch
/// objects that other threads use: it gets copies of what it needs.
class BackgroundJob : public KivDeleter
{
public:
	/// The work. Returns a result text (empty when there is none); throws
	/// std::exception on failure, whose text becomes the job's error.
	typedef std::function<std::string(BackgroundJobControl &control)> Function;

	/// Outcome of a job that is done.
	enum class Outcome
	{
		Running,
		Succeeded,
		Failed,
		/// Stopped on request before it finished (whatever the function
		/// returned or threw after the request).
		Stopped
	};

	/// Starts `function` on a new thread. When no thread can be started the
	/// job is done at once, failed with "Unable to start a background thread".
	explicit BackgroundJob(Function function);
	/// Asks the function to stop and waits for its thread to end.
	~BackgroundJob() override;
	void DeleteThis() override { delete this; }
	BackgroundJob(const BackgroundJob &) = delete;
	BackgroundJob &operator=(const BackgroundJob &) = delete;

	/// Asks the function to stop; returns at once.
	void RequestStop() { m_control.RequestStop(); }
	/// True once the function has returned or thrown. Once true, the outcome,
	/// result and error below are final.
	bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }
	/// Running until IsDone.
	Outcome GetOutcome() const;
	/// What the function returned (valid once IsDone and succeeded).
	const std::string &GetResult() const;
	/// The text of what the function threw (valid once IsDone and failed).
	const std::string &GetError() const;
	/// Bytes done and the total the function reported (0 while unknown).
	uint64_t GetDoneBytes() const { return m_control.GetDone(); }
	uint64_t GetTotalBytes() const { return m_control.GetTotal(); }
	/// Done bytes over total bytes, from 0 to 1; 0 while the total is unknown.
	double GetProgress() const;
	/// Waits until the job is done or `uTimeoutMs` passed; true when done.
	bool WaitDone(uint32_t uTimeoutMs) const;

private:
	static void *ThreadMain(void *pArg);
	void Run();

	Function m_function;
	BackgroundJobControl m_control;
	// Written by the job's thread before m_bDone is set, read by the owner
	// only after IsDone (m_bDone orders them).
	Outcome m_outcome = Outcome::Running;
	std::string m_strResult;
	std::string m_strError;
	std::atomic<bool> m_bDone{false};
	KivThreadHandle m_hThread{};
	bool m_bThread = false;
};

/// Message of a job whose thread could not be started.
inline constexpr const char kMsgNoBackgroundThread[] = "Unable to start a background thread";
