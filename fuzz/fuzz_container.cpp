// The container reader (KivContainer) over an image file in a scratch folder:
// the header and entry table, every entry's header and payload with its
// digest, and VerifyFile. Whatever the bytes, the reader stays inside the
// file and answers true or false.

#include "fuzz_util.h"
#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

FuzzScratch g_scratch;

/// Most entries read per input; the count itself is the reader's to check.
const uint64_t kMaxEntriesRead = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static const std::wstring strPath = Utf8ToWStr(g_scratch.File("image.ldimg"));
	FuzzWriteFile(g_scratch.File("image.ldimg"), pData, uSize);
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(strPath, KIV_OPEN_READ);
	FUZZ_CHECK(stream, "the scratch image cannot be opened");
	std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
	FUZZ_CHECK(container, "a file stream was refused as a container stream");
	if (!container->ReadHeader()) return 0;

	const uint64_t uCount = container->GetEntryCount();
	FUZZ_CHECK(container->GetTableOffset() <= uSize, "the entry table lies past the end of the file");
	FUZZ_CHECK(container->GetLargestEntrySize() <= uSize, "an entry is larger than the file");
	FUZZ_CHECK(uCount <= uSize, "more entries than bytes in the file");
	for (uint64_t i = 0; i < uCount && i < kMaxEntriesRead; ++i)
		FUZZ_CHECK(container->GetEntryOffset(i) < uSize, "entry %llu starts past the end of the file",
		           static_cast<unsigned long long>(i));

	// Every entry in order, as the disc scan and korvel-ldimg read them.
	std::vector<unsigned char> buffer(4096);
	uint64_t uPayloadTotal = 0;
	for (uint64_t i = 0; i < uCount && i < kMaxEntriesRead; ++i)
	{
		uint32_t uId = 0;
		if (!container->StartRead(uId)) break;
		const uint64_t uEntrySize = container->GetEntrySize();
		FUZZ_CHECK(uEntrySize <= uSize, "entry %llu claims more bytes than the file has",
		           static_cast<unsigned long long>(i));
		uint64_t uRead = 0;
		for (;;)
		{
			const uint64_t uGot = container->Read(buffer.data(), buffer.size());
			if (uGot == 0) break;
			FUZZ_CHECK(uGot <= buffer.size(), "Read delivered more than asked");
			uRead += uGot;
			FUZZ_CHECK(uRead <= uEntrySize, "Read went past the end of entry %llu",
			           static_cast<unsigned long long>(i));
		}
		uPayloadTotal += uRead;
		FUZZ_CHECK(uPayloadTotal <= uSize, "the entries' payloads add up to more than the file");
		const bool bWhole = uRead == uEntrySize;
		const bool bEnded = container->EndRead();
		if (!bWhole) FUZZ_CHECK(!bEnded, "an entry with unread bytes was ended");
		if (!bEnded && !bWhole) break;
	}

	// The whole-file digest, in small chunks, with its progress.
	if (!container->SeekEntry(0)) return 0;
	uint64_t uLastDone = 0;
	container->VerifyFile(
	    [&](uint64_t uDone, uint64_t uTotal)
	    {
		    FUZZ_CHECK(uDone >= uLastDone && uDone <= uTotal && uTotal <= uSize,
		               "VerifyFile progress is wrong");
		    uLastDone = uDone;
		    return true;
	    },
	    1024);
	return 0;
}
