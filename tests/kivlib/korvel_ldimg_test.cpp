// Runs the built korvel-ldimg tool: images it creates are shown and verified
// by it, read back by the container reader the way the disc scan reads them,
// and damage is reported.

#include "kiv_container.h"
#include "kiv_stream.h"
#include "loop_mount.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// SetUp skips every test in the file when this path is not an executable file.
const std::string kTool = KORVEL_BINARY_DIR "/tools/korvel-ldimg";

// The tool's path is prepended to the arguments and RunProgram's result is returned. The tests
// compare that result as the exit status: 0 for success, 1 for bad arguments, 2 for an unreadable
// or damaged image or a failed write, and 3 for a digest mismatch.
int RunTool(const std::vector<std::string> &args, std::string *output = nullptr)
{
	std::vector<std::string> all = {kTool};
	all.insert(all.end(), args.begin(), args.end());
	return RunProgram(all, output);
}

// Each test gets a fresh temporary folder in m_dir.
class KorvelLdimg : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "korvel-ldimg is not built: " << kTool;
	}
	TempDir m_dir;
};

// The first entry's payload, read as the disc scan reads it.
std::string DiscIdPayload(const std::string &path, uint32_t &uId)
{
	// The path is widened char by char, not decoded, so only ASCII paths such as the ones used
	// here name the right file.
	std::shared_ptr<IBlockingStream> stream =
	    OpenFileStream(std::wstring(path.begin(), path.end()), KIV_OPEN_READ);
	// On failure this returns a marker text instead of stopping, so the expectation that compares
	// payloads fails and shows a readable value.
	if (!stream) return "<no file>";
	std::shared_ptr<KivContainer> c = OpenContainer(stream.get(), false);
	// ReadHeader must succeed before StartRead. StartRead fills uId, which both tests expect to be
	// 0xF0.
	if (!c->ReadHeader() || !c->StartRead(uId)) return "<no entry>";
	std::string payload(static_cast<size_t>(c->GetEntrySize()), '\0');
	// The buffer is shrunk to the count Read returns, so a short read leaves no trailing NUL
	// bytes.
	payload.resize(static_cast<size_t>(c->Read(&payload[0], payload.size())));
	return payload;
}

TEST_F(KorvelLdimg, Version2ImageRoundTripAndFlippedByte)
{
	const std::string payload = m_dir.file("video.bin");
	std::string video;
	// i * 13 cast to char repeats every 256 bytes, because 13 is odd.
	for (int i = 0; i < 200000; ++i)
		video.push_back(static_cast<char>(i * 13));
	WriteTextFile(payload, video);
	const std::string image = m_dir.file("my disc.ldimg");
	// The extra member shows that the tool stores the JSON text exactly as given, after the "2LDI"
	// prefix.
	const std::string json = "{\"d_id\":\"42\",\"p_ids\":[\"1\",\"2\"],\"extra\":true}";

	std::string out;
	ASSERT_EQ(RunTool({"create", image, "--json", json, "--id", "0x21", payload}, &out), 0) << out;

	uint32_t uId = 0;
	EXPECT_EQ(DiscIdPayload(image, uId), "2LDI" + json);
	EXPECT_EQ(uId, 0xF0u);

	ASSERT_EQ(RunTool({"show", image}, &out), 0) << out;
	// There are two entries: the disc-ID entry 0xF0 and the video payload, labelled 0x21 by --id.
	EXPECT_NE(out.find("Entries:        2"), std::string::npos) << out;
	EXPECT_NE(out.find("0xF0"), std::string::npos) << out;
	EXPECT_NE(out.find("0x21"), std::string::npos) << out;
	EXPECT_NE(out.find("200000"), std::string::npos) << out;
	EXPECT_NE(out.find("Disc-ID header: version 2"), std::string::npos) << out;
	EXPECT_NE(out.find("Disc ID: 42"), std::string::npos) << out;
	EXPECT_NE(out.find("Player IDs: 1, 2"), std::string::npos) << out;

	ASSERT_EQ(RunTool({"verify", image}, &out), 0) << out;
	EXPECT_NE(out.find("File digest:    OK"), std::string::npos) << out;

	// One flipped payload byte: both the file digest and the entry digest tell.
	std::string bytes = ReadTextFile(image);
	// This flips the lowest bit of the byte 1016 bytes from the end. The expectations below show
	// that this byte lies in the payload of entry 1.
	bytes[bytes.size() - 16 - 1000] ^= 0x01;
	WriteTextFile(image, bytes);
	// A digest mismatch gives exit status 3, not the status 2 used for damaged structure.
	EXPECT_EQ(RunTool({"verify", image}, &out), 3) << out;
	EXPECT_NE(out.find("File digest:    MISMATCH"), std::string::npos) << out;
	EXPECT_NE(out.find("Entry 1 (ID 0x21): payload digest mismatch"), std::string::npos) << out;
	// --file-only still catches the change, because the file digest covers this byte.
	EXPECT_EQ(RunTool({"verify", "--file-only", image}, &out), 3) << out;
	EXPECT_EQ(RunTool({"show", image}, &out), 0) << out; // show does not check digests
}

TEST_F(KorvelLdimg, Version1ImageFromTwoNumbers)
{
	const std::string image = m_dir.file("old.ldimg");
	std::string out;
	// Writes a 16-byte header: "1LDI", then 720 (0x2D0) as the little-endian bytes D0 02 00 00 and
	// 480 (0x1E0) as E0 01 00 00; the last 4 bytes are not checked.
	ASSERT_EQ(RunTool({"create", image, "--v1", "720", "480"}, &out), 0) << out;
	uint32_t uId = 0;
	const std::string header = DiscIdPayload(image, uId);
	EXPECT_EQ(uId, 0xF0u);
	ASSERT_EQ(header.size(), 16u);
	EXPECT_EQ(header.substr(0, 4), "1LDI");
	EXPECT_EQ(header.substr(4, 4), std::string("\xD0\x02\x00\x00", 4));
	EXPECT_EQ(header.substr(8, 4), std::string("\xE0\x01\x00\x00", 4));
	ASSERT_EQ(RunTool({"show", image}, &out), 0) << out;
	EXPECT_NE(out.find("Older 720x480 disc"), std::string::npos) << out;
	EXPECT_EQ(RunTool({"verify", image}, &out), 0) << out;
}

TEST_F(KorvelLdimg, ErrorsAndExitStatus)
{
	std::string out;
	WriteTextFile(m_dir.file("plain.txt"), "not an image");
	// A file that is not an image and a missing file both give exit status 2.
	EXPECT_EQ(RunTool({"show", m_dir.file("plain.txt")}, &out), 2);
	EXPECT_NE(out.find("not a disc image"), std::string::npos) << out;
	EXPECT_EQ(RunTool({"verify", m_dir.file("plain.txt")}, &out), 2);
	EXPECT_EQ(RunTool({"verify", m_dir.file("missing.ldimg")}, &out), 2);

	// A cut-short image: its table is gone.
	const std::string image = m_dir.file("cut.ldimg");
	ASSERT_EQ(RunTool({"create", image, "--v1", "1", "2"}, &out), 0) << out;
	std::string bytes = ReadTextFile(image);
	WriteTextFile(image, bytes.substr(0, bytes.size() - 4));
	// Removing the last 4 bytes is reported as damage (2), not as a digest mismatch (3).
	EXPECT_EQ(RunTool({"verify", image}, &out), 2) << out;

	// A 1 TiB sparse file whose header announces as many entries as would
	// fit: refused as damaged, without asking for the table's 200 GiB.
	const std::string sparse = m_dir.file("sparse.ldimg");
	{
		const uint64_t uSize = 1ull << 40;
		// Each entry is counted as its entry header plus 8 bytes, and the count is taken from what
		// remains after the container header.
		const uint64_t uCount = (uSize - kContainerHeaderSize) / (kContainerEntryHeaderSize + 8);
		// The header is "1CON" followed by 32 zero bytes. Bytes 20 to 27 then receive uCount and
		// bytes 28 to 35 receive uSize − 8·uCount, both with the lowest byte first.
		std::string header = "1CON" + std::string(32, '\0');
		for (int i = 0; i < 8; ++i)
		{
			header[20 + i] = static_cast<char>(uCount >> (8 * i));
			header[28 + i] = static_cast<char>((uSize - 8 * uCount) >> (8 * i));
		}
		WriteTextFile(sparse, header);
		// truncate grows the file to 1 TiB without writing the bytes in between.
		ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(uSize)), 0);
	}
	for (const char *command : {"show", "verify"})
	{
		EXPECT_EQ(RunTool({command, sparse}, &out), 2) << command << ": " << out;
		EXPECT_NE(out.find("not a disc image, or its header or entry table is damaged"), std::string::npos)
		    << command << ": " << out;
	}

	// Bad arguments change nothing on disk.
	EXPECT_EQ(RunTool({"create", m_dir.file("x.ldimg"), "--json", "[1,2]"}, &out), 1) << out;
	EXPECT_EQ(RunTool({"create", m_dir.file("x.ldimg"), "--json", "{\"d_id\":42}"}, &out), 1) << out;
	EXPECT_EQ(RunTool({"create", m_dir.file("x.ldimg"), "--v1", "12", "abc"}, &out), 1) << out;
	EXPECT_EQ(RunTool({"create", m_dir.file("x.ldimg")}, &out), 1) << out;
	// A missing input file is an I/O failure, status 2, not an argument error.
	EXPECT_EQ(RunTool({"create", m_dir.file("x.ldimg"), "--v1", "1", "2", m_dir.file("missing.bin")}, &out),
	          2);
	EXPECT_FALSE(PathExists(m_dir.file("x.ldimg")));
	EXPECT_EQ(RunTool({"frobnicate"}, &out), 1);
}

TEST_F(KorvelLdimg, FullVolumeLeavesTheOldImageUntouched)
{
	if (!LoopMount::Available()) GTEST_SKIP() << LoopMount::UnavailableReason();
	// A 4 MiB volume cannot hold the 6,000,000-byte payload below, so the second create must fail
	// while writing.
	LoopMount volume(4 * 1024 * 1024);
	ASSERT_TRUE(volume.ok()) << volume.error();
	const std::string image = volume.path() + "/disc.ldimg";
	std::string out;
	ASSERT_EQ(RunTool({"create", image, "--v1", "1", "2"}, &out), 0) << out;
	const std::string before = ReadTextFile(image);

	std::string big;
	for (int i = 0; i < 6000000; ++i)
		big.push_back(static_cast<char>(i * 7 + i / 251));
	WriteTextFile(m_dir.file("big.bin"), big);
	EXPECT_EQ(RunTool({"create", image, "--v1", "3", "4", m_dir.file("big.bin")}, &out), 2) << out;
	// The image keeps its earlier bytes.
	EXPECT_EQ(ReadTextFile(image), before);
	std::string listing;
	// -A also lists hidden names, so any leftover temporary file containing ".tmp" would show up
	// here.
	RunProgram({"/bin/ls", "-A", volume.path()}, &listing);
	EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

} // namespace
