#pragma once

// Two MD5 digests computed together. MD5 is a chain of dependent steps, so
// one digest leaves most of a processor's execution units idle; running the
// steps of two independent digests side by side fills them, and two digests
// cost about as much time as one. Disc-image verification uses it for the
// whole-file digest and the digest of the entry being read, over the same
// bytes. Everything else uses OpenSSL's MD5.

#include <cstddef>
#include <cstdint>

/// One MD5 computation. Start with KivMd5Init, feed bytes with KivMd5Update
/// or KivMd5UpdateBoth, end with KivMd5Final. Plain data; no resources.
struct KivMd5
{
	uint32_t state[4];
	uint64_t uLength;        ///< bytes fed so far
	unsigned char block[64]; ///< bytes of an incomplete block
};

/// Starts a new digest.
void KivMd5Init(KivMd5 &md5);
/// Feeds `uCount` bytes at `pData` to one digest.
void KivMd5Update(KivMd5 &md5, const void *pData, size_t uCount);
/// Feeds `uCountA` bytes at `pDataA` to `a` and `uCountB` bytes at `pDataB`
/// to `b`, computing the blocks of both side by side. The same result as two
/// KivMd5Update calls; `a` and `b` must be different objects.
void KivMd5UpdateBoth(KivMd5 &a, const void *pDataA, size_t uCountA, KivMd5 &b, const void *pDataB,
                      size_t uCountB);
/// Ends the digest and writes its 16 bytes; `md5` must be started again
/// before further use.
void KivMd5Final(KivMd5 &md5, unsigned char digest[16]);
