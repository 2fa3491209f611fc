#pragma once

#include <cstdint>
#include <string>

/// One published build named by the control file. An entry that the control
/// text does not contain has every number 0 and both texts empty.
struct CtrlEntry
{
	int64_t major = 0;  ///< version major number
	int64_t minor = 0;  ///< version minor number
	int64_t build = 0;  ///< version build number
	std::string sha512; ///< SHA-512 of the package, hexadecimal text (UTF-8)
	int64_t length = 0; ///< size of the package in bytes
	std::string url;    ///< where the package is downloaded from (UTF-8)
};

/// Channel indices of the control file.
enum CtrlChannel
{
	CTRL_CHANNEL_DEV = 0,
	CTRL_CHANNEL_STABLE = 1,
	CTRL_CHANNEL_COUNT = 2
};

/// Platform indices of the control file's manager entries.
enum CtrlPlatform
{
	CTRL_PLATFORM_WIN32 = 0,
	CTRL_PLATFORM_LINUX_X86 = 1,
	CTRL_PLATFORM_MAC_OSX = 2,
	CTRL_PLATFORM_COUNT = 3
};

/// The parsed control file: the newest manager build per channel and
/// platform and the newest drive software ("launcher") per channel. It never
/// changes once built, so any thread may read it without a lock.
class ICtrlFile
{
public:
	/// The manager entry of a channel (0 "dev", 1 "stable") and platform
	/// (0 "win32", 1 "linux_x86", 2 "mac_osx"). Indices are not validated.
	virtual const CtrlEntry &GetManagerEntry(int channel, int platform) const = 0;
	/// The drive-software entry of a channel. The index is not validated.
	virtual const CtrlEntry &GetLauncherEntry(int channel) const = 0;
	/// When the control text was issued (its optional "issued" member,
	/// seconds since 1970 UTC); 0 when the text carries none.
	virtual int64_t GetIssued() const = 0;
	virtual ~ICtrlFile() = default;
};
