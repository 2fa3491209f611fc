/*
 * Implements the version value: the constructor stores major, minor and build, ToString prints
 * them as dotted decimals after "v", and CreateVersion returns a shared instance.
 */
#include "Version.h"

#include "kiv_numstr.h"

Version::Version(int32_t major, int32_t minor, int32_t build)
    : m_iMajor(major), m_iMinor(minor), m_iBuild(build)
{
}

// For example, Version(1, 2, 30) yields "v1.2.30".
std::string Version::ToString() const
{
	// Numbers are printed as unsigned 32-bit values, so -1 reads 4294967295.
	return "v" + UToStr(static_cast<uint32_t>(m_iMajor), 10, 0) + "." +
	       UToStr(static_cast<uint32_t>(m_iMinor), 10, 0) + "." +
	       UToStr(static_cast<uint32_t>(m_iBuild), 10, 0);
}

std::shared_ptr<Version> CreateVersion(int32_t major, int32_t minor, int32_t build)
{
	return KivMakeShared<Version>(major, minor, build);
}
