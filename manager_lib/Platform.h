#pragma once

#include "IPlatform.h"
#include "KivDeleter.h"

#include <memory>

/// IPlatform for the host the program was built for.
class Platform : public IPlatform, public KivDeleter
{
public:
	int GetPlatform() override;
	void DeleteThis() override { delete this; }

private:
	~Platform() override = default;
};

/// The platform index of the host this program was built for: 1 "linux_x86"
/// on Linux, 2 "mac_osx" on macOS, 0 "win32" on Windows.
int GetHostPlatform();

/// Makes the platform component.
std::shared_ptr<IPlatform> CreatePlatform();
