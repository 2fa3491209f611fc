#pragma once

// Zip archives for tests, written through the zip library's own writer:
// packages with Unix permission bits, entries whose packed bytes and
// recorded size and checksum the test chooses, and a zip bomb.

#include <minizip/zip.h>

#include <cstdint>
#include <string>
#include <vector>

struct PkgEntry
{
	std::string name;
	std::string data;
	int mode = 0644;
};

/// Opens a new archive at `path` (a test failure when it cannot).
zipFile OpenZip(const std::string &path);
/// Writes an archive of deflated entries "made by" Unix, so that their
/// permission bits travel, as the publisher's tool writes them.
void WritePackage(const std::string &path, const std::vector<PkgEntry> &entries);
/// Adds an entry whose packed (raw deflate) bytes are given as they are,
/// recording the unpacked size and CRC-32 the caller chooses (which may be lies).
void AddRawEntry(zipFile zf, const std::string &name, const std::string &deflated, uint64_t uSize,
                 unsigned long uCrc);
/// Raw deflate (no header) of the data.
std::string RawDeflate(const std::string &data);
/// A zip bomb: one entry of `mebibytes` MiB of zero bytes, packed into about
/// a thousandth of that, its size and checksum recorded truthfully.
void WriteZeroBomb(const std::string &path, const std::string &name, uint64_t mebibytes);
