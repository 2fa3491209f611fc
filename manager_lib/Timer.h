#pragma once

#include "ITimer.h"
#include "KivDeleter.h"

#include <memory>

/// ITimer over the runtime's monotonic tick count.
class Timer : public ITimer, public KivDeleter
{
public:
	uint32_t GetTicks() override;
	void DeleteThis() override { delete this; }

private:
	~Timer() override = default;
};

/// Makes the timer component.
std::shared_ptr<ITimer> CreateTimer();
