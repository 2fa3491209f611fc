/*
 * Tests KivMd5 against the one-shot MD5 digest from OpenSSL. A digest is used in the order Init,
 * any number of Update calls, then Final, and is reused by calling Init again. The first test
 * covers the empty input, a fixed input and every length up to 200. The second feeds two digests
 * together through KivMd5UpdateBoth in mismatched piece sizes and expects the same results as
 * separate digests.
 */
#include "kiv_md5x2.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace
{

// One EVP_Digest call gives the reference digest of the whole buffer.
std::string OpenSslMd5(const std::string &bytes)
{
	unsigned char digest[16];
	unsigned int uLength = 0;
	EVP_Digest(bytes.data(), bytes.size(), digest, &uLength, EVP_md5(), nullptr);
	return std::string(reinterpret_cast<const char *>(digest), 16);
}

std::string Final(KivMd5 &md5)
{
	unsigned char digest[16];
	KivMd5Final(md5, digest);
	return std::string(reinterpret_cast<const char *>(digest), 16);
}

// Gives reproducible filler bytes from the index and the seed, so the two streams below differ.
std::string Pattern(size_t uSize, unsigned uSeed)
{
	std::string bytes(uSize, '\0');
	for (size_t i = 0; i < uSize; ++i)
		bytes[i] = static_cast<char>((i * 2654435761u + uSeed) >> 11);
	return bytes;
}

} // namespace

TEST(KivMd5, KnownDigestsAndEveryPaddingLength)
{
	KivMd5 md5;
	KivMd5Init(md5);
	EXPECT_EQ(Final(md5), OpenSslMd5(""));
	KivMd5Init(md5);
	KivMd5Update(md5, "abc", 3);
	EXPECT_EQ(Final(md5),
	          std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
	// Every length around one and two blocks, where the padding changes shape.
	for (size_t uSize = 0; uSize <= 200; ++uSize)
	{
		const std::string bytes = Pattern(uSize, 7);
		KivMd5Init(md5);
		KivMd5Update(md5, bytes.data(), bytes.size());
		EXPECT_EQ(Final(md5), OpenSslMd5(bytes)) << uSize;
	}
}

TEST(KivMd5, TwoDigestsSideBySideMatchTwoSeparateOnes)
{
	// Two streams of different lengths fed in pieces of different sizes, so
	// that their blocks are out of step and each keeps incomplete blocks
	// between calls.
	const std::string first = Pattern(300000, 1);
	const std::string second = Pattern(257321, 2);
	for (size_t uPieceA : {1u, 63u, 64u, 65u, 4096u, 100000u})
		for (size_t uPieceB : {1u, 37u, 64u, 8191u})
		{
			SCOPED_TRACE(std::to_string(uPieceA) + "/" + std::to_string(uPieceB));
			KivMd5 a, b;
			KivMd5Init(a);
			KivMd5Init(b);
			size_t uAtA = 0, uAtB = 0;
			// The loop runs until both streams are used up. After the shorter one ends, its take
			// is 0, so KivMd5UpdateBoth also gets calls with an empty side.
			while (uAtA < first.size() || uAtB < second.size())
			{
				const size_t uTakeA = std::min(uPieceA, first.size() - uAtA);
				const size_t uTakeB = std::min(uPieceB, second.size() - uAtB);
				KivMd5UpdateBoth(a, first.data() + uAtA, uTakeA, b, second.data() + uAtB, uTakeB);
				uAtA += uTakeA;
				uAtB += uTakeB;
			}
			EXPECT_EQ(Final(a), OpenSslMd5(first));
			EXPECT_EQ(Final(b), OpenSslMd5(second));
		}
}
