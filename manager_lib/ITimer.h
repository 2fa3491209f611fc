#pragma once

#include <cstdint>

/// Millisecond clock, so that time-dependent components can be tested.
class ITimer
{
public:
	/// The runtime's millisecond tick count (unsigned 32-bit, wraps).
	virtual uint32_t GetTicks() = 0;

protected:
	virtual ~ITimer() = default;
};
