// The unpacking threads of the drive-software install: pieces arrive in
// archive order with the right data however few buffers and however many
// threads there are, a damaged entry ends its thread's unpacking, and a stop
// (or release) while the threads wait for buffers comes back at once.

#include "UnpackAhead.h"

#include "test_util.h"
#include "test_zip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{

std::string Text(size_t size, uint32_t seed)
{
	std::string out;
	for (size_t i = 0; i < size; ++i)
	{
		seed = seed * 1103515245u + 12345u;
		out.push_back(static_cast<char>('a' + (seed >> 24) % 20));
	}
	return out;
}

std::vector<KivZipEntry> List(const std::string &package)
{
	KivZipArchive zip;
	EXPECT_TRUE(zip.Open(package));
	std::vector<KivZipEntry> entries;
	std::string error;
	EXPECT_TRUE(ZipListEntries(zip.Get(), entries, error)) << error;
	return entries;
}

/// Reads the entry at `index` to its end; the result of the last call.
KivZipReadResult ReadWhole(UnpackAhead &ahead, size_t index, std::string &data)
{
	data.clear();
	for (;;)
	{
		const char *piece = nullptr;
		size_t size = 0;
		const KivZipReadResult result = ahead.Next(index, piece, size);
		if (result != KivZipReadResult::Ok || size == 0) return result;
		data.append(piece, size);
	}
}

TEST(UnpackAheadTest, HandsEveryFileInArchiveOrderThroughFewSmallBuffers)
{
	TempDir dir;
	std::vector<PkgEntry> files = {{"korvel/", "", 0755}};
	for (int i = 0; i < 12; ++i)
	{
		if (i % 4 == 0) files.push_back({"korvel/d" + std::to_string(i) + "/", "", 0755});
		files.push_back({"korvel/f" + std::to_string(i), Text(static_cast<size_t>(i) * 7919, i), 0644});
	}
	WritePackage(dir.file("p.zip"), files);
	const std::vector<KivZipEntry> entries = List(dir.file("p.zip"));
	ASSERT_EQ(entries.size(), files.size());

	// Three pieces of 1000 bytes per thread: the threads wait for the reader
	// most of the time, and one of them is often far ahead of the other.
	for (const size_t stThreads : {1, 2, 3})
	{
		UnpackAhead ahead(1000, 3, stThreads);
		ASSERT_TRUE(ahead.Start(dir.file("p.zip"), entries));
		for (size_t i = 0; i < entries.size(); ++i)
		{
			if (entries[i].IsFolder()) continue;
			SCOPED_TRACE(entries[i].name + ", threads: " + std::to_string(stThreads));
			std::string data;
			EXPECT_EQ(ReadWhole(ahead, i, data), KivZipReadResult::Ok);
			EXPECT_TRUE(data == files[i].data) << data.size() << " bytes";
		}
	}
	EXPECT_FALSE(UnpackAhead(1000, 3, 2).Start(dir.file("missing.zip"), entries));
}

TEST(UnpackAheadTest, ADamagedEntryEndsTheUnpacking)
{
	TempDir dir;
	const std::string good = Text(5000, 1);
	const std::string bad = Text(5000, 2);
	zipFile zf = OpenZip(dir.file("p.zip"));
	AddRawEntry(zf, "good", RawDeflate(good), good.size(),
	            crc32(0L, reinterpret_cast<const Bytef *>(good.data()), static_cast<uInt>(good.size())));
	AddRawEntry(zf, "bad", RawDeflate(bad), bad.size(), 12345);
	AddRawEntry(zf, "after", RawDeflate(good), good.size(),
	            crc32(0L, reinterpret_cast<const Bytef *>(good.data()), static_cast<uInt>(good.size())));
	ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
	const std::vector<KivZipEntry> entries = List(dir.file("p.zip"));
	ASSERT_EQ(entries.size(), 3u);

	// One thread: nothing is unpacked after the damaged entry.
	UnpackAhead ahead(1024, 4, 1);
	ASSERT_TRUE(ahead.Start(dir.file("p.zip"), entries));
	std::string data;
	EXPECT_EQ(ReadWhole(ahead, 0, data), KivZipReadResult::Ok);
	EXPECT_EQ(ReadWhole(ahead, 1, data), KivZipReadResult::Damaged);
	const char *piece = nullptr;
	size_t size = 0;
	EXPECT_THROW(ahead.Next(2, piece, size), std::logic_error);
}

TEST(UnpackAheadTest, StoppingWhileTheThreadWaitsForBuffersIsPrompt)
{
	TempDir dir;
	WritePackage(dir.file("p.zip"),
	             {{"big", Text(4 * 1024 * 1024, 3), 0644}, {"big2", Text(4 * 1024 * 1024, 4), 0644}});
	const std::vector<KivZipEntry> entries = List(dir.file("p.zip"));
	for (const bool bReadSome : {false, true})
	{
		const auto start = std::chrono::steady_clock::now();
		{
			UnpackAhead ahead(4096, 2, 2);
			ASSERT_TRUE(ahead.Start(dir.file("p.zip"), entries));
			if (bReadSome)
			{
				const char *piece = nullptr;
				size_t size = 0;
				ASSERT_EQ(ahead.Next(0, piece, size), KivZipReadResult::Ok);
				ASSERT_EQ(size, 4096u);
			}
		} // released with the thread waiting for a free buffer
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
	}
}

} // namespace
