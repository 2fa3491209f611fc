/*
 * Checks that a version made from three signed 32-bit numbers returns each number as given and
 * prints each one as its unsigned 32-bit value after "v". Also checks that SameVersion tells
 * versions apart when any single number differs.
 */
#include "Version.h"

#include <gtest/gtest.h>

#include <climits>

TEST(Version, ToStringPrintsEachNumberAsUnsigned32Bit)
{
	struct Case
	{
		int32_t major, minor, build;
		const char *expected;
	};
	// Negative numbers wrap modulo 2^32 when printed, so -1 prints as 4294967295 and INT32_MIN
	// prints as 2147483648.
	const Case cases[] = {
	    {1, 0, 20, "v1.0.20"},
	    {0, 0, 0, "v0.0.0"},
	    {-1, 2, 3, "v4294967295.2.3"},
	    {INT32_MIN, INT32_MAX, -2, "v2147483648.2147483647.4294967294"},
	};
	for (const Case &c : cases)
	{
		std::shared_ptr<Version> pVersion = CreateVersion(c.major, c.minor, c.build);
		EXPECT_EQ(c.expected, pVersion->ToString());
		EXPECT_EQ(c.major, pVersion->GetMajor());
		EXPECT_EQ(c.minor, pVersion->GetMinor());
		EXPECT_EQ(c.build, pVersion->GetBuild());
	}
}

TEST(Version, SameVersionComparesAllThreeNumbers)
{
	std::shared_ptr<IVersion> pBase = CreateVersion(1, 0, 20);
	EXPECT_TRUE(SameVersion(*pBase, *CreateVersion(1, 0, 20)));
	// Each false case changes just one of the three numbers.
	EXPECT_FALSE(SameVersion(*pBase, *CreateVersion(2, 0, 20)));
	EXPECT_FALSE(SameVersion(*pBase, *CreateVersion(1, 1, 20)));
	EXPECT_FALSE(SameVersion(*pBase, *CreateVersion(1, 0, 21)));
}
