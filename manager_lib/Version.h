#pragma once

// The version component.

#include "IVersion.h"
#include "KivDeleter.h"

#include <memory>

/// IVersion holding three signed 32-bit numbers. Create it with CreateVersion.
class Version : public IVersion, public KivDeleter
{
public:
	/// The version major.minor.build.
	Version(int32_t major, int32_t minor, int32_t build);

	std::string ToString() const override;
	int32_t GetMajor() const override { return m_iMajor; }
	int32_t GetMinor() const override { return m_iMinor; }
	int32_t GetBuild() const override { return m_iBuild; }

	void DeleteThis() override { delete this; }

private:
	~Version() override = default;

	const int32_t m_iMajor;
	const int32_t m_iMinor;
	const int32_t m_iBuild;
};

/// Makes a new version major.minor.build.
std::shared_ptr<Version> CreateVersion(int32_t major, int32_t minor, int32_t build);
