#include "kiv_block_reader.h"

#include "kiv_numstr.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

std::string Pattern(size_t uSize)
{
	std::string bytes(uSize, '\0');
	for (size_t i = 0; i < uSize; ++i)
		bytes[i] = static_cast<char>(i * 7 + i / 251);
	return bytes;
}

std::string ReadAt(KivBlockReadStream &stream, uint64_t uOffset, uint64_t uLength)
{
	EXPECT_TRUE(stream.Seek(static_cast<int64_t>(uOffset), 0));
	std::string out(static_cast<size_t>(uLength), '\0');
	out.resize(static_cast<size_t>(stream.Read(&out[0], uLength)));
	return out;
}

} // namespace

TEST(KivBlockReadStream, ReadsAnywhereWithFewSystemReads)
{
	TempDir dir;
	const std::string bytes = Pattern(100000);
	WriteTextFile(dir.file("image"), bytes);
	std::shared_ptr<KivBlockReadStream> stream = OpenBlockReadStream(Utf8ToWStr(dir.file("image")));
	ASSERT_TRUE(stream);
	EXPECT_EQ(stream->GetSize(), bytes.size());

	// The head in small pieces, then the tail, then the head again: one read each for the two blocks.
	EXPECT_EQ(ReadAt(*stream, 0, 4), bytes.substr(0, 4));
	EXPECT_EQ(ReadAt(*stream, 4, 32), bytes.substr(4, 32));
	EXPECT_EQ(ReadAt(*stream, 99990, 100), bytes.substr(99990)); // short at the end
	EXPECT_EQ(ReadAt(*stream, 36, 8), bytes.substr(36, 8));
	EXPECT_EQ(stream->GetSystemReads(), 2u);
	EXPECT_EQ(stream->Tell(), 44u);

	// A read across a block border, a large read, and reads at or past the end.
	EXPECT_EQ(ReadAt(*stream, 4090, 20), bytes.substr(4090, 20));
	EXPECT_EQ(ReadAt(*stream, 10000, 50000), bytes.substr(10000, 50000));
	EXPECT_EQ(ReadAt(*stream, 100000, 10), "");
	EXPECT_EQ(ReadAt(*stream, 200000, 10), "");
	EXPECT_TRUE(stream->Seek(-10, 2));
	EXPECT_EQ(stream->Tell(), 99990u);
	EXPECT_FALSE(stream->Seek(-1, 0));
	EXPECT_EQ(stream->Write("x", 1), 0u);
}

TEST(KivBlockReadStream, OnlyRegularFilesOpen)
{
	TempDir dir;
	ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
	EXPECT_FALSE(OpenBlockReadStream(Utf8ToWStr(dir.file("pipe")))); // refused at once, not waited on
	EXPECT_FALSE(OpenBlockReadStream(dir.wpath()));
	EXPECT_FALSE(OpenBlockReadStream(Utf8ToWStr(dir.file("missing"))));
}
