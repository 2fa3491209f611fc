#pragma once

// A non-blocking stream that hands every read and write on to another one
// until a stop flag is set or an overall deadline has passed; from then on
// every call fails at once. Waits are cut into short slices, so a caller
// blocked in a long read or write notices the stop within one slice. Used
// around the worker's blocking downloads so that the program can end
// whatever the server does.

#include "KivDeleter.h"
#include "kiv_stream.h"

#include <atomic>
#include <cstdint>

/// Made with KivMakeShared.
class StoppableStream : public INonblockingStream, public KivDeleter
{
public:
	/// Why the stream stopped passing calls on.
	enum class Stop
	{
		None,
		Requested, ///< the stop flag was set
		Deadline   ///< the deadline passed
	};

	/// `pInner` and `pStopFlag` (may be null) must outlive the object; the
	/// deadline is `uDeadlineMs` after `uStartTicks` (GetTicks values).
	StoppableStream(INonblockingStream *pInner, const std::atomic<bool> *pStopFlag, uint32_t uStartTicks,
	                uint32_t uDeadlineMs, uint32_t uSliceMs = 100);

	uint32_t Read(void *buffer, uint32_t length, uint32_t timeoutMs) override;
	bool IsReadReady() override;
	uint32_t Write(const void *data, uint32_t length, uint32_t timeoutMs) override;
	int GetStatus() override { return m_iStatus; }

	void DeleteThis() override { delete this; }

	/// Checks the flag and the deadline now; None while calls still pass.
	Stop Check();
	/// The reason the stream stopped (None while it has not).
	Stop GetStop() const { return m_stop; }

private:
	~StoppableStream() override = default;
	template <typename TCall> uint32_t Sliced(uint32_t timeoutMs, TCall call);

	INonblockingStream *m_pInner;
	const std::atomic<bool> *m_pStopFlag;
	uint32_t m_uStartTicks;
	uint32_t m_uDeadlineMs;
	uint32_t m_uSliceMs;
	int m_iStatus = KIV_STREAM_ERROR;
	Stop m_stop = Stop::None;
};
