#include "StoppableStream.h"

#include "kiv_thread.h"

#include <algorithm>

StoppableStream::StoppableStream(INonblockingStream *pInner, const std::atomic<bool> *pStopFlag,
                                 uint32_t uStartTicks, uint32_t uDeadlineMs, uint32_t uSliceMs)
    : m_pInner(pInner), m_pStopFlag(pStopFlag), m_uStartTicks(uStartTicks), m_uDeadlineMs(uDeadlineMs),
      m_uSliceMs(std::max<uint32_t>(1, uSliceMs))
{
}

StoppableStream::Stop StoppableStream::Check()
{
	if (m_stop != Stop::None) return m_stop;
	if (m_pStopFlag && m_pStopFlag->load())
		m_stop = Stop::Requested;
	else if (GetElapsed(m_uStartTicks) >= m_uDeadlineMs)
		m_stop = Stop::Deadline;
	return m_stop;
}

template <typename TCall> uint32_t StoppableStream::Sliced(uint32_t timeoutMs, TCall call)
{
	// The caller's time-out is kept: the wait goes on slice by slice until
	// something happened or the whole time-out has passed.
	const uint32_t uStart = GetTicks();
	for (;;)
	{
		if (Check() != Stop::None)
		{
			m_iStatus = KIV_STREAM_ERROR;
			return 0;
		}
		const uint32_t uElapsed = GetElapsed(uStart);
		const uint32_t uLeft = timeoutMs > uElapsed ? timeoutMs - uElapsed : 0;
		const uint32_t uCount = call(std::min(uLeft, m_uSliceMs));
		m_iStatus = m_pInner->GetStatus();
		if (m_iStatus != KIV_STREAM_TIMEOUT || uCount > 0 || uLeft <= m_uSliceMs) return uCount;
	}
}

uint32_t StoppableStream::Read(void *buffer, uint32_t length, uint32_t timeoutMs)
{
	return Sliced(timeoutMs, [&](uint32_t uSliceMs) { return m_pInner->Read(buffer, length, uSliceMs); });
}

bool StoppableStream::IsReadReady()
{
	// A stopped stream answers at once (with a failure), like a closed one.
	return Check() != Stop::None || m_pInner->IsReadReady();
}

uint32_t StoppableStream::Write(const void *data, uint32_t length, uint32_t timeoutMs)
{
	return Sliced(timeoutMs, [&](uint32_t uSliceMs) { return m_pInner->Write(data, length, uSliceMs); });
}
