#pragma once

/// Reports the platform this program runs on, as the control file indexes
/// platforms (0 "win32", 1 "linux_x86", 2 "mac_osx").
class IPlatform
{
public:
	/// The platform index of the running host.
	virtual int GetPlatform() = 0;

protected:
	virtual ~IPlatform() = default;
};
