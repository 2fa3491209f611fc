/*
 * Computes MD5 digests, either one at a time or two side by side over separate inputs.
 * KivMd5Update and KivMd5UpdateBoth give each digest a BlockFeed. The feed first completes the
 * digest's buffered partial block, then yields whole 64-byte blocks straight from the caller's
 * bytes. Each block goes through Compress, or through Compress2 when both feeds have one ready.
 * KeepRest then copies the leftover bytes of a last, incomplete block into the digest's buffer,
 * and uLength modulo 64 tells how many are buffered. KivMd5Final pads through KivMd5Update and
 * writes the state words out.
 */
#include "kiv_md5x2.h"

#include <cstring>

namespace
{

// Reads four bytes as a little-endian word whatever the host's byte order or the pointer's
// alignment; the bytes 01 02 03 04 give 0x04030201.
inline uint32_t Load32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Every shift in the step table lies between 4 and 23, so neither shift here reaches 32.
inline uint32_t Rotl(uint32_t x, int s)
{
	return (x << s) | (x >> (32 - s));
}

// The round functions, each split into a part that does not depend on b
// (the value computed by the step before) and the part that does: the first
// part is added while b is still being computed, which shortens the chain.
inline uint32_t FEarly(uint32_t, uint32_t)
{
	// F has no term that is free of b, so its early part adds nothing.
	return 0;
}
inline uint32_t FLate(uint32_t b, uint32_t c, uint32_t d)
{
	// The same value as (b & c) | (~b & d): where a bit of b is 1 the result takes c's bit,
	// otherwise d's.
	return d ^ (b & (c ^ d));
}
// G = (b & d) | (c & ~d); the two terms never share a bit, so they add.
inline uint32_t GEarly(uint32_t c, uint32_t d)
{
	// The half that needs only c and d, so it can be summed before b is ready.
	return c & ~d;
}
inline uint32_t GLate(uint32_t b, uint32_t, uint32_t d)
{
	return b & d;
}
inline uint32_t HEarly(uint32_t, uint32_t)
{
	return 0;
}
inline uint32_t HLate(uint32_t b, uint32_t c, uint32_t d)
{
	// Parenthesized so that c ^ d can be formed before b arrives.
	return b ^ (c ^ d);
}
inline uint32_t IEarly(uint32_t, uint32_t)
{
	return 0;
}
inline uint32_t ILate(uint32_t b, uint32_t c, uint32_t d)
{
	return c ^ (b | ~d);
}

// The 64 steps of one block: round function, message word, constant, shift.
#define KIV_MD5_ROUNDS(STEP)                                                                                 \
	STEP(F, a, b, c, d, 0, 0xd76aa478, 7)                                                                    \
	STEP(F, d, a, b, c, 1, 0xe8c7b756, 12)                                                                   \
	STEP(F, c, d, a, b, 2, 0x242070db, 17)                                                                   \
	STEP(F, b, c, d, a, 3, 0xc1bdceee, 22)                                                                   \
	STEP(F, a, b, c, d, 4, 0xf57c0faf, 7)                                                                    \
	STEP(F, d, a, b, c, 5, 0x4787c62a, 12)                                                                   \
	STEP(F, c, d, a, b, 6, 0xa8304613, 17)                                                                   \
	STEP(F, b, c, d, a, 7, 0xfd469501, 22)                                                                   \
	STEP(F, a, b, c, d, 8, 0x698098d8, 7)                                                                    \
	STEP(F, d, a, b, c, 9, 0x8b44f7af, 12)                                                                   \
	STEP(F, c, d, a, b, 10, 0xffff5bb1, 17)                                                                  \
	STEP(F, b, c, d, a, 11, 0x895cd7be, 22)                                                                  \
	STEP(F, a, b, c, d, 12, 0x6b901122, 7)                                                                   \
	STEP(F, d, a, b, c, 13, 0xfd987193, 12)                                                                  \
	STEP(F, c, d, a, b, 14, 0xa679438e, 17)                                                                  \
	STEP(F, b, c, d, a, 15, 0x49b40821, 22)                                                                  \
	STEP(G, a, b, c, d, 1, 0xf61e2562, 5)                                                                    \
	STEP(G, d, a, b, c, 6, 0xc040b340, 9)                                                                    \
	STEP(G, c, d, a, b, 11, 0x265e5a51, 14)                                                                  \
	STEP(G, b, c, d, a, 0, 0xe9b6c7aa, 20)                                                                   \
	STEP(G, a, b, c, d, 5, 0xd62f105d, 5)                                                                    \
	STEP(G, d, a, b, c, 10, 0x02441453, 9)                                                                   \
	STEP(G, c, d, a, b, 15, 0xd8a1e681, 14)                                                                  \
	STEP(G, b, c, d, a, 4, 0xe7d3fbc8, 20)                                                                   \
	STEP(G, a, b, c, d, 9, 0x21e1cde6, 5)                                                                    \
	STEP(G, d, a, b, c, 14, 0xc33707d6, 9)                                                                   \
	STEP(G, c, d, a, b, 3, 0xf4d50d87, 14)                                                                   \
	STEP(G, b, c, d, a, 8, 0x455a14ed, 20)                                                                   \
	STEP(G, a, b, c, d, 13, 0xa9e3e905, 5)                                                                   \
	STEP(G, d, a, b, c, 2, 0xfcefa3f8, 9)                                                                    \
	STEP(G, c, d, a, b, 7, 0x676f02d9, 14)                                                                   \
	STEP(G, b, c, d, a, 12, 0x8d2a4c8a, 20)                                                                  \
	STEP(H, a, b, c, d, 5, 0xfffa3942, 4)                                                                    \
	STEP(H, d, a, b, c, 8, 0x8771f681, 11)                                                                   \
	STEP(H, c, d, a, b, 11, 0x6d9d6122, 16)                                                                  \
	STEP(H, b, c, d, a, 14, 0xfde5380c, 23)                                                                  \
	STEP(H, a, b, c, d, 1, 0xa4beea44, 4)                                                                    \
	STEP(H, d, a, b, c, 4, 0x4bdecfa9, 11)                                                                   \
	STEP(H, c, d, a, b, 7, 0xf6bb4b60, 16)                                                                   \
	STEP(H, b, c, d, a, 10, 0xbebfbc70, 23)                                                                  \
	STEP(H, a, b, c, d, 13, 0x289b7ec6, 4)                                                                   \
	STEP(H, d, a, b, c, 0, 0xeaa127fa, 11)                                                                   \
	STEP(H, c, d, a, b, 3, 0xd4ef3085, 16)                                                                   \
	STEP(H, b, c, d, a, 6, 0x04881d05, 23)                                                                   \
	STEP(H, a, b, c, d, 9, 0xd9d4d039, 4)                                                                    \
	STEP(H, d, a, b, c, 12, 0xe6db99e5, 11)                                                                  \
	STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16)                                                                  \
	STEP(H, b, c, d, a, 2, 0xc4ac5665, 23)                                                                   \
	STEP(I, a, b, c, d, 0, 0xf4292244, 6)                                                                    \
	STEP(I, d, a, b, c, 7, 0x432aff97, 10)                                                                   \
	STEP(I, c, d, a, b, 14, 0xab9423a7, 15)                                                                  \
	STEP(I, b, c, d, a, 5, 0xfc93a039, 21)                                                                   \
	STEP(I, a, b, c, d, 12, 0x655b59c3, 6)                                                                   \
	STEP(I, d, a, b, c, 3, 0x8f0ccc92, 10)                                                                   \
	STEP(I, c, d, a, b, 10, 0xffeff47d, 15)                                                                  \
	STEP(I, b, c, d, a, 1, 0x85845dd1, 21)                                                                   \
	STEP(I, a, b, c, d, 8, 0x6fa87e4f, 6)                                                                    \
	STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10)                                                                  \
	STEP(I, c, d, a, b, 6, 0xa3014314, 15)                                                                   \
	STEP(I, b, c, d, a, 13, 0x4e0811a1, 21)                                                                  \
	STEP(I, a, b, c, d, 4, 0xf7537e82, 6)                                                                    \
	STEP(I, d, a, b, c, 11, 0xbd3af235, 10)                                                                  \
	STEP(I, c, d, a, b, 2, 0x2ad7d2bb, 15)                                                                   \
	STEP(I, b, c, d, a, 9, 0xeb86d391, 21)

void Compress(uint32_t state[4], const unsigned char *pBlock)
{
	// The block's sixteen message words, loaded once, because each step picks one by its index k.
	uint32_t x[16];
	for (int i = 0; i < 16; ++i)
		x[i] = Load32(pBlock + 4 * i);
	// The step table renames a, b, c and d from row to row, so the four variables rotate roles
	// without any moves between them.
	uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// Splitting the addition leaves the sum modulo 2^32 unchanged, because unsigned addition is
// associative; only the order of evaluation changes.
#define KIV_MD5_STEP(f, a, b, c, d, k, t, s)                                                                 \
	a += x[k] + (t) + f##Early(c, d);                                                                        \
	a += f##Late(b, c, d);                                                                                   \
	a = Rotl(a, s) + b;
	KIV_MD5_ROUNDS(KIV_MD5_STEP)
#undef KIV_MD5_STEP
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
}

// One block of each of two digests; the two chains of steps are independent,
// so the processor runs them in parallel.
void Compress2(uint32_t stateA[4], const unsigned char *pBlockA, uint32_t stateB[4],
               const unsigned char *pBlockB)
{
	uint32_t xa[16], xb[16];
	for (int i = 0; i < 16; ++i)
	{
		xa[i] = Load32(pBlockA + 4 * i);
		xb[i] = Load32(pBlockB + 4 * i);
	}
	uint32_t a1 = stateA[0], b1 = stateA[1], c1 = stateA[2], d1 = stateA[3];
	uint32_t a2 = stateB[0], b2 = stateB[1], c2 = stateB[2], d2 = stateB[3];
// The same step as KIV_MD5_STEP, with 1 or 2 pasted onto each name so that the table's a, b, c and
// d name the first or the second digest's copy; the two statements of each pair share no variable.
#define KIV_MD5_STEP2(f, a, b, c, d, k, t, s)                                                                \
	a##1 += xa[k] + (t) + f##Early(c##1, d##1);                                                              \
	a##2 += xb[k] + (t) + f##Early(c##2, d##2);                                                              \
	a##1 += f##Late(b##1, c##1, d##1);                                                                       \
	a##2 += f##Late(b##2, c##2, d##2);                                                                       \
	a##1 = Rotl(a##1, s) + b##1;                                                                             \
	a##2 = Rotl(a##2, s) + b##2;
	KIV_MD5_ROUNDS(KIV_MD5_STEP2)
#undef KIV_MD5_STEP2
	stateA[0] += a1;
	stateA[1] += b1;
	stateA[2] += c1;
	stateA[3] += d1;
	stateB[0] += a2;
	stateB[1] += b2;
	stateB[2] += c2;
	stateB[3] += d2;
}

// The whole blocks one update hands to a digest: first the digest's own
// block once the new bytes complete it, then the blocks within the new bytes.
class BlockFeed
{
public:
	// uHave is the count of bytes already buffered, and uLength advances by the whole count at
	// once. With uHave 50 and uCount 100, 14 bytes are copied, the buffer becomes a whole block,
	// and 86 bytes are left for Next.
	BlockFeed(KivMd5 &md5, const void *pData, size_t uCount)
	    : m_md5(md5), m_pData(static_cast<const unsigned char *>(pData)), m_uLeft(uCount)
	{
		const size_t uHave = static_cast<size_t>(md5.uLength % 64);
		md5.uLength += uCount;
		// With an empty buffer, every new byte can be read straight from the caller's data.
		if (uHave == 0) return;
		const size_t uTake = uCount < 64 - uHave ? uCount : 64 - uHave;
		memcpy(md5.block + uHave, m_pData, uTake);
		m_pData += uTake;
		m_uLeft -= uTake;
		// With uHave 50 and uCount 5 the buffer reaches only 55 bytes: no own block is marked, and
		// m_uLeft is 0.
		m_bOwnBlock = uHave + uTake == 64;
	}

	/// The next whole block, or null when none is left.
	const unsigned char *Next()
	{
		// The buffered block is handed out first, so blocks keep their input order.
		if (m_bOwnBlock)
		{
			m_bOwnBlock = false;
			return m_md5.block;
		}
		// Bytes short of a whole block are left for KeepRest.
		if (m_uLeft < 64) return nullptr;
		const unsigned char *pBlock = m_pData;
		m_pData += 64;
		m_uLeft -= 64;
		return pBlock;
	}

	/// Keeps the bytes of the last, incomplete block (after Next gave null).
	void KeepRest()
	{
		// Copies to the start of the buffer. Either the buffer was empty on entry, or the
		// constructor filled it and Next returned it before these bytes; if it was only partly
		// filled, m_uLeft is 0.
		if (m_uLeft > 0) memcpy(m_md5.block, m_pData, m_uLeft);
	}

private:
	// The digest whose buffer this feed fills and hands out as a block.
	KivMd5 &m_md5;
	const unsigned char *m_pData;
	size_t m_uLeft;
	// Set when the constructor completed the digest's buffered block; cleared once Next returns
	// it.
	bool m_bOwnBlock = false;
};

} // namespace

void KivMd5Init(KivMd5 &md5)
{
	// The standard MD5 starting state.
	md5.state[0] = 0x67452301;
	md5.state[1] = 0xefcdab89;
	md5.state[2] = 0x98badcfe;
	md5.state[3] = 0x10325476;
	md5.uLength = 0;
}

void KivMd5Update(KivMd5 &md5, const void *pData, size_t uCount)
{
	BlockFeed feed(md5, pData, uCount);
	// The state must see the blocks in input order, which the feed keeps.
	while (const unsigned char *pBlock = feed.Next())
		Compress(md5.state, pBlock);
	// Must come after the loop: the buffer may itself have been a block given to Compress, and
	// refilling it earlier would overwrite that block.
	feed.KeepRest();
}

void KivMd5UpdateBoth(KivMd5 &a, const void *pDataA, size_t uCountA, KivMd5 &b, const void *pDataB,
                      size_t uCountB)
{
	// Each feed writes its own digest's buffer and length, which is why a and b must be different
	// objects: one object would be advanced twice.
	BlockFeed feedA(a, pDataA, uCountA);
	BlockFeed feedB(b, pDataB, uCountB);
	for (;;)
	{
		const unsigned char *pBlockA = feedA.Next();
		const unsigned char *pBlockB = feedB.Next();
		// Blocks are paired while both feeds have one. When one input runs out first, the other's
		// remaining blocks go through one at a time, so inputs of different lengths still finish.
		if (pBlockA && pBlockB)
			Compress2(a.state, pBlockA, b.state, pBlockB);
		else if (pBlockA)
			Compress(a.state, pBlockA);
		else if (pBlockB)
			Compress(b.state, pBlockB);
		else
			break;
	}
	feedA.KeepRest();
	feedB.KeepRest();
}

void KivMd5Final(KivMd5 &md5, unsigned char digest[16])
{
	// The length in bits, taken before the padding raises uLength; only the low 64 bits are kept,
	// as the format stores.
	const uint64_t uBits = md5.uLength * 8;
	// The tail is a 0x80 byte, zeros, and then the 8-byte length; 72 bytes covers the longest case
	// of 64 padding bytes plus 8 length bytes.
	unsigned char tail[72] = {0x80};
	const size_t uUsed = static_cast<size_t>(md5.uLength % 64);
	// Makes the tail end on a block boundary. With 10 bytes buffered, uPad is 46 and 10+46+8 = 64;
	// with 60 buffered, uPad is 60 and 60+60+8 = 128, which is two blocks.
	const size_t uPad = uUsed < 56 ? 56 - uUsed : 120 - uUsed;
	for (int i = 0; i < 8; ++i)
		tail[uPad + i] = static_cast<unsigned char>(uBits >> (8 * i));
	// This also raises uLength, which no longer matters because uBits is already fixed; the buffer
	// is left empty.
	KivMd5Update(md5, tail, uPad + 8);
	// Writes each state word low byte first. The state is not reset afterwards, so the digest must
	// be started again before it is reused.
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			digest[4 * i + j] = static_cast<unsigned char>(md5.state[i] >> (8 * j));
}
