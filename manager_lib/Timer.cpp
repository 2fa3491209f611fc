/*
 * Forwards to the runtime's global tick count; the :: prefix keeps the call from resolving to this
 * member.
 */
#include "Timer.h"

#include "kiv_thread.h"

uint32_t Timer::GetTicks()
{
	return ::GetTicks();
}

std::shared_ptr<ITimer> CreateTimer()
{
	return KivMakeShared<Timer>();
}
