/*
 * Picks the host's platform constant at compile time; Platform::GetPlatform returns that same
 * value.
 */
#include "Platform.h"

#include "ICtrlFile.h"

int GetHostPlatform()
{
#if defined(__APPLE__)
	return CTRL_PLATFORM_MAC_OSX;
#elif defined(_WIN32)
	return CTRL_PLATFORM_WIN32;
#else
	// Every build that is neither Apple nor Windows reports Linux x86.
	return CTRL_PLATFORM_LINUX_X86;
#endif
}

int Platform::GetPlatform()
{
	return GetHostPlatform();
}

std::shared_ptr<IPlatform> CreatePlatform()
{
	return KivMakeShared<Platform>();
}
