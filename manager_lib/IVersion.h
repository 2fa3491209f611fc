#pragma once

// A three-number software version.

#include <cstdint>
#include <string>

/// Immutable version (major, minor, build). Versions are only compared for
/// equality of their three numbers; there is no ordering.
class IVersion
{
public:
	/// "v" + major + "." + minor + "." + build, each number written as an
	/// unsigned 32-bit decimal (1, 0, 20 gives "v1.0.20"; -1 gives 4294967295).
	virtual std::string ToString() const = 0;
	/// The major number.
	virtual int32_t GetMajor() const = 0;
	/// The minor number.
	virtual int32_t GetMinor() const = 0;
	/// The build number.
	virtual int32_t GetBuild() const = 0;

protected:
	virtual ~IVersion() = default;
};

/// True when the two versions have the same three numbers.
inline bool SameVersion(const IVersion &a, const IVersion &b)
{
	return a.GetMajor() == b.GetMajor() && a.GetMinor() == b.GetMinor() && a.GetBuild() == b.GetBuild();
}
