#include "kiv_container.h"

#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace
{

std::string Md5(const std::string &bytes)
{
	unsigned char digest[16];
	unsigned int uLength = 0;
	EVP_Digest(bytes.data(), bytes.size(), digest, &uLength, EVP_md5(), nullptr);
	return std::string(reinterpret_cast<const char *>(digest), 16);
}

uint64_t LE(const std::string &bytes, size_t stAt, int nBytes)
{
	uint64_t uValue = 0;
	for (int i = nBytes - 1; i >= 0; --i)
		uValue = (uValue << 8) | static_cast<unsigned char>(bytes[stAt + i]);
	return uValue;
}

void PutLE(std::string &bytes, size_t stAt, uint64_t uValue, int nBytes)
{
	for (int i = 0; i < nBytes; ++i)
		bytes[stAt + i] = static_cast<char>(uValue >> (8 * i));
}

std::string Content(const std::shared_ptr<IBlockingStream> &stream)
{
	return static_cast<KivMemStream *>(stream.get())->GetContent();
}

// Writes a container with the given (ID, payload) entries into a memory
// stream and returns its bytes.
std::string BuildContainer(const std::vector<std::pair<uint32_t, std::string>> &entries)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	{
		std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
		EXPECT_TRUE(container->StartWrite());
		for (const auto &entry : entries)
		{
			EXPECT_TRUE(container->StartEntry(entry.first));
			EXPECT_EQ(container->WriteEntry(entry.second.data(), entry.second.size()), entry.second.size());
			EXPECT_TRUE(container->EndEntry());
		}
		EXPECT_TRUE(container->Finish());
	}
	return Content(stream);
}

// A reader over a copy of the bytes, with its header read.
struct Reader
{
	Reader(const std::string &bytes, bool bNoVerify = false)
	    : stream(CreateMemStream(bytes.data(), bytes.size())),
	      container(OpenContainer(stream.get(), bNoVerify))
	{
	}
	std::shared_ptr<IBlockingStream> stream;
	std::shared_ptr<KivContainer> container;
};

std::string ReadEntry(KivContainer &container, uint32_t &uId, bool &bEnd)
{
	bEnd = false;
	if (!container.StartRead(uId)) return "<no start>";
	std::string payload(static_cast<size_t>(container.GetEntrySize()), '\0');
	EXPECT_EQ(container.Read(&payload[0], payload.size() + 100), payload.size());
	bEnd = container.EndRead();
	return payload;
}

TEST(KivContainer, EmptyContainerIs36BytesWithDigestOfCountAndTableOffset)
{
	const std::string bytes = BuildContainer({});
	ASSERT_EQ(bytes.size(), 36u);
	EXPECT_EQ(bytes.substr(0, 4), "1CON");
	EXPECT_EQ(LE(bytes, 20, 8), 0u);
	EXPECT_EQ(LE(bytes, 28, 8), 36u);
	EXPECT_EQ(bytes.substr(4, 16), Md5(bytes.substr(20, 16)));

	Reader reader(bytes);
	ASSERT_TRUE(reader.container->ReadHeader());
	EXPECT_EQ(reader.container->GetEntryCount(), 0u);
	EXPECT_EQ(reader.container->GetLargestEntrySize(), 0u);
	EXPECT_TRUE(reader.container->VerifyFile(nullptr, 0));
	uint32_t uId = 0;
	EXPECT_FALSE(reader.container->StartRead(uId));
}

TEST(KivContainer, OneEntryLayoutAndReading)
{
	const std::string bytes = BuildContainer({{0xF0, "abc"}});
	ASSERT_EQ(bytes.size(), 79u);
	EXPECT_EQ(LE(bytes, 20, 8), 1u);  // count
	EXPECT_EQ(LE(bytes, 28, 8), 71u); // table offset
	EXPECT_EQ(LE(bytes, 36, 8), 3u);  // payload length
	EXPECT_EQ(bytes.substr(44, 16), Md5("abc"));
	EXPECT_EQ(LE(bytes, 60, 4), 0u);    // reserved
	EXPECT_EQ(LE(bytes, 64, 4), 0xF0u); // ID
	EXPECT_EQ(bytes.substr(68, 3), "abc");
	EXPECT_EQ(LE(bytes, 71, 8), 36u); // the table
	EXPECT_EQ(bytes.substr(4, 16), Md5(bytes.substr(20)));

	Reader reader(bytes);
	KivContainer &c = *reader.container;
	ASSERT_TRUE(c.ReadHeader());
	EXPECT_FALSE(c.ReadHeader()); // the mode is chosen once
	EXPECT_FALSE(c.StartWrite());
	EXPECT_EQ(c.GetLargestEntrySize(), 3u);
	uint32_t uId = 0;
	ASSERT_TRUE(c.StartRead(uId));
	EXPECT_EQ(uId, 0xF0u);
	EXPECT_EQ(c.GetEntrySize(), 3u);
	char buffer[100];
	EXPECT_EQ(c.Read(buffer, 100), 3u);
	EXPECT_EQ(std::string(buffer, 3), "abc");
	EXPECT_EQ(c.Read(buffer, 100), 0u);
	EXPECT_TRUE(c.EndRead());
	EXPECT_EQ(c.GetEntryIndex(), 1u);
	EXPECT_FALSE(c.StartRead(uId));
	EXPECT_FALSE(c.VerifyFile(nullptr, 0)); // only from entry 0
	ASSERT_TRUE(c.SeekEntry(0));
	EXPECT_TRUE(c.VerifyFile(nullptr, 0));
	EXPECT_FALSE(c.SeekEntry(1));
}

TEST(KivContainer, SeveralEntriesSeekAndLargestEntry)
{
	const std::string bytes = BuildContainer({{1, "first"}, {2, ""}, {3, std::string(1000, 'z')}, {4, "x"}});
	Reader reader(bytes);
	KivContainer &c = *reader.container;
	ASSERT_TRUE(c.ReadHeader());
	EXPECT_EQ(c.GetEntryCount(), 4u);
	EXPECT_EQ(c.GetLargestEntrySize(), 1000u);
	uint32_t uId = 0;
	bool bEnd = false;
	ASSERT_TRUE(c.SeekEntry(2));
	EXPECT_EQ(ReadEntry(c, uId, bEnd), std::string(1000, 'z'));
	EXPECT_EQ(uId, 3u);
	EXPECT_TRUE(bEnd);
	EXPECT_EQ(ReadEntry(c, uId, bEnd), "x");
	EXPECT_EQ(uId, 4u);
	ASSERT_TRUE(c.SeekEntry(1));
	EXPECT_EQ(ReadEntry(c, uId, bEnd), "");
	EXPECT_EQ(uId, 2u);
	EXPECT_TRUE(bEnd);
}

TEST(KivContainer, PayloadDigestMismatchWithAndWithoutVerification)
{
	std::string bytes = BuildContainer({{0xF0, "abc"}});
	bytes[69] = 'B'; // "aBc"
	for (bool bNoVerify : {false, true})
	{
		SCOPED_TRACE(bNoVerify ? "no-verify" : "verify");
		Reader reader(bytes, bNoVerify);
		ASSERT_TRUE(reader.container->ReadHeader());
		uint32_t uId = 0;
		bool bEnd = false;
		EXPECT_EQ(ReadEntry(*reader.container, uId, bEnd), "aBc");
		EXPECT_EQ(bEnd, bNoVerify);
		EXPECT_EQ(reader.container->GetEntryIndex(), 1u); // ended either way
		ASSERT_TRUE(reader.container->SeekEntry(0));
		EXPECT_FALSE(reader.container->VerifyFile(nullptr, 0)); // the file digest tells in both modes
	}
}

TEST(KivContainer, PartlyReadEntryStaysOpen)
{
	Reader reader(BuildContainer({{1, "abcdef"}, {2, "g"}}));
	KivContainer &c = *reader.container;
	ASSERT_TRUE(c.ReadHeader());
	uint32_t uId = 0;
	ASSERT_TRUE(c.StartRead(uId));
	char buffer[8];
	EXPECT_EQ(c.Read(buffer, 4), 4u);
	EXPECT_FALSE(c.EndRead());
	EXPECT_FALSE(c.StartRead(uId));
	EXPECT_FALSE(c.SeekEntry(1));
	EXPECT_EQ(c.Read(buffer, 8), 2u);
	EXPECT_TRUE(c.EndRead());
	ASSERT_TRUE(c.StartRead(uId));
	EXPECT_EQ(uId, 2u);
}

TEST(KivContainer, DamagedOrForeignFilesAreRefused)
{
	const std::string good = BuildContainer({{0xF0, "abc"}, {1, "defg"}});
	struct Case
	{
		const char *what;
		size_t stAt;
		uint64_t uValue;
		int nBytes;
	};
	const Case cases[] = {
	    {"other magic", 0, 0x4E4F4332, 4},
	    {"huge entry count", 20, UINT64_MAX, 8},
	    {"count larger than the table", 20, 3, 8},
	    {"table offset past the end", 28, 1000, 8},
	    {"table offset inside the header", 28, 8, 8},
	    {"entry offset inside the header", 107, 10, 8},
	    {"entries overlapping", 115, 50, 8},
	    {"entry running into the table", 115, 100, 8},
	};
	ASSERT_EQ(LE(good, 28, 8), 107u);
	ASSERT_EQ(LE(good, 115, 8), 71u);
	for (const Case &test : cases)
	{
		SCOPED_TRACE(test.what);
		std::string bytes = good;
		PutLE(bytes, test.stAt, test.uValue, test.nBytes);
		Reader reader(bytes);
		EXPECT_FALSE(reader.container->ReadHeader());
		EXPECT_EQ(reader.container->GetEntryCount(), 0u);
	}
	for (size_t stSize : {0u, 3u, 35u, 100u})
	{
		SCOPED_TRACE("cut to " + std::to_string(stSize));
		Reader reader(good.substr(0, stSize));
		EXPECT_FALSE(reader.container->ReadHeader());
	}
	// A failed ReadHeader chooses no mode: the same container may start writing.
	Reader foreign("not a container at all, just some text");
	EXPECT_FALSE(foreign.container->ReadHeader());
	EXPECT_TRUE(foreign.container->StartWrite());
}

TEST(KivContainer, StartReadRefusesBadEntryHeaders)
{
	const std::string good = BuildContainer({{0xF0, "abc"}});
	uint32_t uId = 0;

	std::string reserved = good;
	PutLE(reserved, 60, 7, 4);
	Reader r1(reserved);
	ASSERT_TRUE(r1.container->ReadHeader());
	EXPECT_FALSE(r1.container->StartRead(uId));
	EXPECT_EQ(uId, 7u);

	// A payload length that would run past the entry table (a reader would
	// otherwise reserve room for it).
	std::string length = good;
	PutLE(length, 36, 0xFFFFFFFFFFull, 8);
	Reader r2(length);
	ASSERT_TRUE(r2.container->ReadHeader());
	EXPECT_FALSE(r2.container->StartRead(uId));
	PutLE(length, 36, 4, 8);
	Reader r3(length);
	ASSERT_TRUE(r3.container->ReadHeader());
	EXPECT_FALSE(r3.container->StartRead(uId));
}

TEST(KivContainer, EntriesMayNotOverlapTheNextOne)
{
	// Entry 0 ("abc") at 36, entry 1 ("defg") at 71, the table at 107.
	const std::string good = BuildContainer({{0xF0, "abc"}, {1, "defg"}});
	ASSERT_EQ(LE(good, 115, 8), 71u);
	uint32_t uId = 0;
	bool bEnd = false;

	// A length reaching into entry 1 would hand out its header as payload.
	for (uint64_t uLength : {4u, 35u, 39u})
	{
		SCOPED_TRACE(uLength);
		std::string bytes = good;
		PutLE(bytes, 36, uLength, 8);
		Reader reader(bytes);
		ASSERT_TRUE(reader.container->ReadHeader());
		EXPECT_FALSE(reader.container->StartRead(uId));
		// Entry 1 is still readable on its own.
		ASSERT_TRUE(reader.container->SeekEntry(1));
		EXPECT_EQ(ReadEntry(*reader.container, uId, bEnd), "defg");
		EXPECT_TRUE(bEnd);
	}

	// A shorter length leaves the stream short of entry 1: reading on from
	// there would take payload bytes for an entry header.
	std::string shorter = good;
	PutLE(shorter, 36, 2, 8);
	Reader reader(shorter, true);
	ASSERT_TRUE(reader.container->ReadHeader());
	EXPECT_EQ(ReadEntry(*reader.container, uId, bEnd), "ab");
	EXPECT_FALSE(reader.container->StartRead(uId));
	ASSERT_TRUE(reader.container->SeekEntry(1));
	EXPECT_EQ(ReadEntry(*reader.container, uId, bEnd), "defg");

	// Reading after VerifyFile without SeekEntry starts nowhere near entry 0.
	Reader verified(good);
	ASSERT_TRUE(verified.container->ReadHeader());
	ASSERT_TRUE(verified.container->VerifyFile(nullptr, 0));
	EXPECT_FALSE(verified.container->StartRead(uId));
	ASSERT_TRUE(verified.container->SeekEntry(0));
	EXPECT_EQ(ReadEntry(*verified.container, uId, bEnd), "abc");
}

TEST(KivContainer, HugeSparseFileWithAPlausibleCountIsRefusedWithoutReservingMemory)
{
	// A 1 TiB sparse file (no blocks on disk) whose header announces as many
	// entries as the size allows: the table would need about 200 GiB. The
	// offsets read as zeros and are refused before memory grows.
	TempDir dir;
	const std::string path = dir.file("huge.ldimg");
	const uint64_t uSize = 1ull << 40;
	const uint64_t uCount = (uSize - kContainerHeaderSize) / (kContainerEntryHeaderSize + 8);
	std::string header(kContainerHeaderSize, '\0');
	PutLE(header, 0, kContainerMagic, 4);
	PutLE(header, 20, uCount, 8);
	PutLE(header, 28, uSize - 8 * uCount, 8);
	WriteTextFile(path, header);
	if (truncate(path.c_str(), static_cast<off_t>(uSize)) != 0)
		GTEST_SKIP() << "the file system cannot hold a 1 TiB sparse file";

	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ);
	ASSERT_TRUE(stream);
	std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
	bool bRead = true;
	EXPECT_NO_THROW(bRead = c->ReadHeader());
	EXPECT_FALSE(bRead);
	EXPECT_EQ(c->GetEntryCount(), 0u);
}

TEST(KivContainer, VerifyFileChunksAndStoppingCallback)
{
	const std::string payload(4194304 + 1000, 'p');
	const std::string bytes = BuildContainer({{1, payload}});
	const uint64_t uTotal = bytes.size() - 20;

	struct Run
	{
		uint64_t uBufferSize;
		bool bStopAfterFirst;
		bool bResult;
		std::vector<uint64_t> calls;
	};
	const Run runs[] = {
	    {0, false, true, {4194304, uTotal}},
	    {5000000, false, true, {4194304, uTotal}},
	    {3000000, false, true, {3000000, uTotal}},
	    {0, true, false, {4194304}},
	};
	for (const Run &run : runs)
	{
		SCOPED_TRACE(run.uBufferSize);
		Reader reader(bytes);
		ASSERT_TRUE(reader.container->ReadHeader());
		std::vector<uint64_t> calls;
		const bool bResult = reader.container->VerifyFile(
		    [&](uint64_t uDone, uint64_t uAll)
		    {
			    EXPECT_EQ(uAll, uTotal);
			    calls.push_back(uDone);
			    return !run.bStopAfterFirst;
		    },
		    run.uBufferSize);
		EXPECT_EQ(bResult, run.bResult);
		EXPECT_EQ(calls, run.calls);
	}
	Reader noCallback(bytes);
	ASSERT_TRUE(noCallback.container->ReadHeader());
	EXPECT_TRUE(noCallback.container->VerifyFile(KivVerifyCallback(), 1));
	Reader unread(bytes);
	EXPECT_FALSE(unread.container->VerifyFile(nullptr, 0)); // no header read
}

// Recomputes the file digest after the bytes were changed on purpose.
void Reseal(std::string &bytes)
{
	bytes.replace(4, 16, Md5(bytes.substr(20)));
}

TEST(KivContainer, VerifyAllChecksFileAndEntriesInOneRead)
{
	// Entries of all sizes, an empty one among them, read in chunks that cut
	// entry headers and payloads at every kind of place.
	const std::vector<std::pair<uint32_t, std::string>> entries = {
	    {0xF0, "2LDI{}"}, {1, std::string(100000, 'a')}, {2, ""}, {3, std::string(65, 'c')}, {4, "d"}};
	const std::string sound = BuildContainer(entries);
	const size_t stEntry1 = 36 + 32 + 6; // payload of entry 1 starts 32 bytes later

	std::string flipped = sound; // a changed payload byte: the file and entry 1 tell
	flipped[stEntry1 + 32 + 500] ^= 1;
	std::string resealed = flipped; // written with a wrong entry digest: only entry 1 tells
	Reseal(resealed);
	std::string reserved = sound; // entry 3's reserved word is not 0
	const size_t stEntry3 = stEntry1 + 32 + 100000 + 32;
	PutLE(reserved, stEntry3 + 24, 9, 4);
	Reseal(reserved);
	std::string longer = sound; // entry 4 claims more than lies before the table
	PutLE(longer, stEntry3 + 32 + 65, 2, 8);
	Reseal(longer);

	struct Case
	{
		const char *szName;
		const std::string &bytes;
		bool bFileOk;
		std::vector<std::tuple<uint64_t, int, uint32_t>> faults; // index, kind, ID
	};
	const Case cases[] = {
	    {"sound", sound, true, {}},
	    {"flipped", flipped, false, {{1, KIV_ENTRY_DIGEST_MISMATCH, 1}}},
	    {"resealed", resealed, true, {{1, KIV_ENTRY_DIGEST_MISMATCH, 1}}},
	    {"reserved", reserved, true, {{3, KIV_ENTRY_HEADER_DAMAGED, 9}}},
	    {"longer", longer, true, {{4, KIV_ENTRY_HEADER_DAMAGED, 4}}},
	};
	for (const Case &c : cases)
		for (uint64_t uChunk : {1u, 7u, 33u, 4096u, 0u})
		{
			SCOPED_TRACE(std::string(c.szName) + " in chunks of " + std::to_string(uChunk));
			Reader reader(c.bytes);
			ASSERT_TRUE(reader.container->ReadHeader());
			KivVerifyReport report;
			ASSERT_TRUE(reader.container->VerifyAll(nullptr, uChunk, report));
			EXPECT_EQ(report.bFileOk, c.bFileOk);
			std::vector<std::tuple<uint64_t, int, uint32_t>> faults;
			for (const KivEntryFault &fault : report.lstFaults)
				faults.emplace_back(fault.uIndex, fault.iKind, fault.uId);
			EXPECT_EQ(faults, c.faults);
			// Reading entries works again after a SeekEntry.
			ASSERT_TRUE(reader.container->SeekEntry(1));
			uint32_t uId = 0;
			EXPECT_TRUE(reader.container->StartRead(uId));
		}
}

TEST(KivContainer, VerifyAllProgressStopAndPreconditions)
{
	const std::string bytes = BuildContainer({{1, std::string(3000, 'p')}});
	Reader reader(bytes);
	KivVerifyReport report;
	EXPECT_FALSE(reader.container->VerifyAll(nullptr, 0, report)); // no header read
	ASSERT_TRUE(reader.container->ReadHeader());
	std::vector<uint64_t> calls;
	auto record = [&](uint64_t uDone, uint64_t uTotal)
	{
		EXPECT_EQ(uTotal, bytes.size() - 20);
		calls.push_back(uDone);
		return calls.size() < 2;
	};
	EXPECT_FALSE(reader.container->VerifyAll(record, 1000, report)); // stopped after the second chunk
	EXPECT_EQ(calls, (std::vector<uint64_t>{1000, 2000}));
	EXPECT_FALSE(report.bFileOk);
	ASSERT_TRUE(reader.container->SeekEntry(0));
	uint32_t uId = 0;
	ASSERT_TRUE(reader.container->StartRead(uId));
	EXPECT_FALSE(reader.container->VerifyAll(nullptr, 0, report)); // an entry is open
}

TEST(KivContainer, WritingModeRules)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
	EXPECT_FALSE(c->StartEntry(1)); // not writing yet
	ASSERT_TRUE(c->StartWrite());
	EXPECT_FALSE(c->StartWrite());
	EXPECT_FALSE(c->ReadHeader());
	EXPECT_EQ(c->WriteEntry("x", 1), 0u); // no entry open
	EXPECT_FALSE(c->EndEntry());
	ASSERT_TRUE(c->StartEntry(5));
	EXPECT_FALSE(c->StartEntry(6));
	std::shared_ptr<IBlockingStream> entry = CreateContainerStream(c.get());
	EXPECT_FALSE(entry->CanRead());
	EXPECT_FALSE(entry->CanSeek());
	EXPECT_TRUE(entry->CanWrite());
	EXPECT_EQ(entry->Write("hello", 5), 5u);
	EXPECT_EQ(entry->Read(nullptr, 5), 0u);
	c.reset(); // releasing the container ends the entry and finishes the file
	EXPECT_EQ(entry.use_count(), 1);

	Reader reader(Content(stream));
	ASSERT_TRUE(reader.container->ReadHeader());
	EXPECT_TRUE(reader.container->VerifyFile(nullptr, 0));
	ASSERT_TRUE(reader.container->SeekEntry(0));
	uint32_t uId = 0;
	bool bEnd = false;
	EXPECT_EQ(ReadEntry(*reader.container, uId, bEnd), "hello");
	EXPECT_EQ(uId, 5u);
	EXPECT_TRUE(bEnd);
}

// A stream over memory that stops taking bytes once `m_uLimit` bytes were
// written in total, like a volume that fills up.
class FillingStream : public IBlockingStream, public KivDeleter
{
public:
	explicit FillingStream(uint64_t uLimit) : m_pInner(CreateMemStream()), m_uLimit(uLimit) {}
	uint64_t Read(void *buffer, uint64_t length) override { return m_pInner->Read(buffer, length); }
	uint32_t Write(const void *data, uint64_t length) override
	{
		const uint64_t uAllowed = m_uWritten >= m_uLimit ? 0 : std::min(length, m_uLimit - m_uWritten);
		const uint32_t uDone = m_pInner->Write(data, uAllowed);
		m_uWritten += uDone;
		return uDone;
	}
	bool Seek(int64_t offset, int origin) override { return m_pInner->Seek(offset, origin); }
	uint64_t GetSize() override { return m_pInner->GetSize(); }
	uint64_t Tell() override { return m_pInner->Tell(); }
	bool CanRead() override { return true; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return true; }
	void DeleteThis() override { delete this; }

private:
	std::shared_ptr<IBlockingStream> m_pInner;
	uint64_t m_uLimit;
	uint64_t m_uWritten = 0;
};

TEST(KivContainer, WriteFailuresAreReportedNotHidden)
{
	// Fails while writing the payload, while completing an entry header, while
	// writing the table and while completing the file header: Finish must not
	// report a complete file.
	// Bytes written in order: header 36, entry header 32, payload 100, length
	// and digest 24, entry header 32, payload 1, length and digest 24, table
	// 16, count and table offset 16, file digest 16.
	for (uint64_t uLimit : {80u, 184u, 257u, 270u, 290u})
	{
		SCOPED_TRACE(uLimit);
		std::shared_ptr<IBlockingStream> stream(new FillingStream(uLimit), KivDeleter::deleter());
		std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
		ASSERT_TRUE(c->StartWrite());
		bool bAllOk = c->StartEntry(1);
		const std::string payload(100, 'a');
		bAllOk = c->WriteEntry(payload.data(), payload.size()) == payload.size() && bAllOk;
		bAllOk = c->EndEntry() && bAllOk;
		bAllOk = c->StartEntry(2) && bAllOk;
		bAllOk = c->WriteEntry("b", 1) == 1 && bAllOk;
		EXPECT_FALSE(c->Finish() && bAllOk);
		EXPECT_FALSE(c->Finish());
	}
}

TEST(KivContainer, RoundTripThroughAFile)
{
	TempDir dir;
	const std::wstring path = dir.wfile(L"disc image.ldimg");
	std::string big;
	for (int i = 0; i < 3000000; ++i)
		big.push_back(static_cast<char>(i * 31 + i / 7));
	{
		std::shared_ptr<IBlockingStream> stream = OpenFileStream(path, KIV_OPEN_READ_WRITE);
		ASSERT_TRUE(stream);
		std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
		ASSERT_TRUE(c->StartWrite());
		ASSERT_TRUE(c->StartEntry(0xF0));
		EXPECT_EQ(c->WriteEntry("2LDI{}", 6), 6u);
		EXPECT_FALSE(c->StartEntry(7)); // one entry at a time
		ASSERT_TRUE(c->EndEntry());
		ASSERT_TRUE(c->StartEntry(7));
		EXPECT_EQ(c->WriteEntry(big.data(), big.size()), big.size());
		ASSERT_TRUE(c->Finish());
	}
	const std::string bytes = ReadTextFile(dir.file("disc image.ldimg"));
	EXPECT_EQ(bytes.substr(4, 16), Md5(bytes.substr(20)));

	std::shared_ptr<IBlockingStream> stream = OpenFileStream(path, KIV_OPEN_READ);
	std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
	ASSERT_TRUE(c->ReadHeader());
	EXPECT_TRUE(c->VerifyFile(nullptr, 65536));
	ASSERT_TRUE(c->SeekEntry(0));
	uint32_t uId = 0;
	bool bEnd = false;
	EXPECT_EQ(ReadEntry(*c, uId, bEnd), "2LDI{}");
	EXPECT_TRUE(bEnd);
	EXPECT_EQ(ReadEntry(*c, uId, bEnd), big);
	EXPECT_EQ(uId, 7u);
	EXPECT_TRUE(bEnd);
}

TEST(KivContainer, OpenContainerNeedsASeekableStream)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::shared_ptr<KivContainer> writer = OpenContainer(stream.get(), false);
	ASSERT_TRUE(writer);
	std::shared_ptr<IBlockingStream> entryStream = CreateContainerStream(writer.get());
	EXPECT_FALSE(OpenContainer(entryStream.get(), false));
	EXPECT_FALSE(OpenContainer(nullptr, false));
}

} // namespace
