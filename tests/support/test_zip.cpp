#include "test_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace
{
// "Made by" Unix, so the permission bits travel, as the publisher's tool writes them.
const uLong kMadeByUnix = (3u << 8) | 20u;

} // namespace

zipFile OpenZip(const std::string &path)
{
	zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
	EXPECT_NE(zf, nullptr);
	return zf;
}

void WritePackage(const std::string &path, const std::vector<PkgEntry> &entries)
{
	zipFile zf = OpenZip(path);
	ASSERT_NE(zf, nullptr);
	for (const PkgEntry &entry : entries)
	{
		zip_fileinfo info = {};
		info.external_fa = static_cast<uLong>(entry.mode) << 16;
		ASSERT_EQ(zipOpenNewFileInZip4_64(zf, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
		                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
		                                  Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, 0),
		          ZIP_OK);
		if (!entry.data.empty())
		{
			ASSERT_EQ(zipWriteInFileInZip(zf, entry.data.data(), static_cast<unsigned>(entry.data.size())),
			          ZIP_OK);
		}
		ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
	}
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Adds an entry whose packed bytes are given as they are, recording the
// unpacked size and CRC-32 the caller chooses (which may be lies).
void AddRawEntry(zipFile zf, const std::string &name, const std::string &deflated, uint64_t uSize,
                 unsigned long uCrc)
{
	zip_fileinfo info = {};
	ASSERT_EQ(zipOpenNewFileInZip2_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
	                                  Z_DEFAULT_COMPRESSION, 1, 1),
	          ZIP_OK);
	ASSERT_EQ(zipWriteInFileInZip(zf, deflated.data(), static_cast<unsigned>(deflated.size())), ZIP_OK);
	ASSERT_EQ(zipCloseFileInZipRaw64(zf, uSize, uCrc), ZIP_OK);
}

std::string RawDeflate(const std::string &data)
{
	z_stream stream = {};
	EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&stream, data.size()), '\0');
	stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
	stream.avail_in = static_cast<uInt>(data.size());
	stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
	stream.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
	out.resize(stream.total_out);
	deflateEnd(&stream);
	return out;
}

// A zip bomb: `mebibytes` MiB of zero bytes packed into about a thousandth
// of that. One MiB of zeros flushed in full packs to the same bytes every
// time, so the member is built without deflating it all.
void WriteZeroBomb(const std::string &path, const std::string &name, uint64_t mebibytes)
{
	const std::string zeros(1024 * 1024, '\0');
	z_stream stream = {};
	ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string block(deflateBound(&stream, zeros.size()) + 64, '\0');
	stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
	stream.avail_in = static_cast<uInt>(zeros.size());
	stream.next_out = reinterpret_cast<Bytef *>(&block[0]);
	stream.avail_out = static_cast<uInt>(block.size());
	ASSERT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
	block.resize(block.size() - stream.avail_out);
	std::string tail(64, '\0');
	stream.next_out = reinterpret_cast<Bytef *>(&tail[0]);
	stream.avail_out = static_cast<uInt>(tail.size());
	ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
	tail.resize(tail.size() - stream.avail_out);
	deflateEnd(&stream);

	std::string packed;
	uLong uCrc = crc32(0L, Z_NULL, 0);
	const uLong uBlockCrc =
	    crc32(0L, reinterpret_cast<const Bytef *>(zeros.data()), static_cast<uInt>(zeros.size()));
	for (uint64_t i = 0; i < mebibytes; ++i)
	{
		packed += block;
		uCrc = crc32_combine(uCrc, uBlockCrc, static_cast<z_off_t>(zeros.size()));
	}
	packed += tail;
	zipFile zf = OpenZip(path);
	ASSERT_NE(zf, nullptr);
	AddRawEntry(zf, name, packed, mebibytes * 1024 * 1024, uCrc);
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}
