// The window's disc verification: real image files on a drive folder, one
// intact, others damaged in the ways a failing drive damages them.

#include "DiscVerifier.h"

#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

std::string Bytes(size_t size, uint32_t seed)
{
	std::string out(size, '\0');
	for (char &c : out)
	{
		seed = seed * 1103515245u + 12345u;
		c = static_cast<char>(seed >> 24);
	}
	return out;
}

/// Writes a disc image with one entry per payload.
void WriteImage(const std::string &path, const std::vector<std::string> &payloads)
{
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ_WRITE);
	ASSERT_TRUE(stream);
	std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
	ASSERT_TRUE(container && container->StartWrite());
	uint32_t uId = 1;
	for (const std::string &payload : payloads)
	{
		ASSERT_TRUE(container->StartEntry(uId++));
		ASSERT_EQ(payload.size(), container->WriteEntry(payload.data(), payload.size()));
		ASSERT_TRUE(container->EndEntry());
	}
	ASSERT_TRUE(container->Finish());
}

void FlipByte(const std::string &path, off_t offset)
{
	std::string content = ReadTextFile(path);
	content[static_cast<size_t>(offset)] = static_cast<char>(content[static_cast<size_t>(offset)] ^ 0x01);
	WriteTextFile(path, content);
}

/// Waits up to 10 s for the run to end.
DiscVerifyProgress WaitForEnd(IDiscVerifier &verifier)
{
	const uint32_t uStart = GetTicks();
	DiscVerifyProgress progress = verifier.GetProgress();
	while (progress.bRunning && GetElapsed(uStart) < 10000)
	{
		SleepMs(5);
		progress = verifier.GetProgress();
	}
	return progress;
}

class DiscVerifierTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_strDisc = m_drive.file("disc");
		ASSERT_EQ(0, mkdir(m_strDisc.c_str(), 0755));
	}
	std::string Image(const std::string &name) const { return m_strDisc + "/" + name; }

	TempDir m_drive{"korvel drive"};
	std::string m_strDisc;
};

TEST_F(DiscVerifierTest, DamagedImagesAreNamedAndIntactOnesPass)
{
	const std::vector<std::string> payloads = {Bytes(3000, 1), Bytes(200000, 2), Bytes(50, 3)};
	for (const char *name : {"good.ldimg", "flipped payload.ldimg", "flipped digest.ldimg", "cut.ldimg"})
		WriteImage(Image(name), payloads);
	// A byte in the second entry's payload: its MD5 and the file digest fail.
	FlipByte(Image("flipped payload.ldimg"), 36 + 32 + 3000 + 32 + 1000);
	// A byte of the recorded file digest only.
	FlipByte(Image("flipped digest.ldimg"), 4);
	ASSERT_EQ(0, truncate(Image("cut.ldimg").c_str(), 36 + 32 + 3000 + 32 + 100));
	WriteTextFile(Image("not an image.ldimg"), "hello");
	WriteTextFile(Image("notes.txt"), "not checked");

	std::shared_ptr<IDiscVerifier> verifier = CreateDiscVerifier();
	ASSERT_TRUE(verifier->Start(m_drive.wpath() + L"/"));
	const DiscVerifyProgress progress = WaitForEnd(*verifier);
	ASSERT_FALSE(progress.bRunning);
	EXPECT_TRUE(progress.bFinished);
	EXPECT_FALSE(progress.bCancelled);
	EXPECT_EQ("", progress.strError);
	EXPECT_EQ(5u, progress.stImages);
	EXPECT_EQ(5u, progress.stChecked);
	EXPECT_EQ(progress.uTotalBytes, progress.uDoneBytes);
	EXPECT_EQ((std::vector<std::string>{
	              std::string("cut.ldimg: ") + kMsgVerifyHeaderDamaged,
	              std::string("flipped digest.ldimg: ") + kMsgVerifyFileDigest,
	              std::string("flipped payload.ldimg: ") + kMsgVerifyFileDigest +
	                  "; entry 1: payload digest mismatch",
	              std::string("not an image.ldimg: ") + kMsgVerifyHeaderDamaged,
	          }),
	          progress.lstDamaged);

	// Mended, the next run finds nothing.
	for (const char *name : {"flipped payload.ldimg", "flipped digest.ldimg", "cut.ldimg"})
		WriteImage(Image(name), payloads);
	unlink(Image("not an image.ldimg").c_str());
	ASSERT_TRUE(verifier->Start(m_drive.wpath()));
	EXPECT_TRUE(WaitForEnd(*verifier).lstDamaged.empty());
}

TEST_F(DiscVerifierTest, CancelAndReleaseEndTheRunPromptly)
{
	for (int i = 0; i < 6; ++i)
		WriteImage(Image("disc" + std::to_string(i) + ".ldimg"), {Bytes(6 * 1024 * 1024, i)});

	std::shared_ptr<IDiscVerifier> verifier = CreateDiscVerifier();
	ASSERT_TRUE(verifier->Start(m_drive.wpath()));
	// One run at a time (36 MB of images keep this one going meanwhile).
	EXPECT_FALSE(verifier->Start(m_drive.wpath()));
	verifier->Cancel();
	const uint32_t uStart = GetTicks();
	const DiscVerifyProgress progress = WaitForEnd(*verifier);
	EXPECT_LT(GetElapsed(uStart), 2000u);
	EXPECT_TRUE(progress.bFinished);
	// Cancelled images are not reported as damaged.
	EXPECT_TRUE(progress.lstDamaged.empty());
	EXPECT_EQ(progress.bCancelled, progress.stChecked < progress.stImages);

	// Released while running, the verifier stops and joins its thread.
	ASSERT_TRUE(verifier->Start(m_drive.wpath()));
	const uint32_t uRelease = GetTicks();
	verifier.reset();
	EXPECT_LT(GetElapsed(uRelease), 2000u);
}

TEST_F(DiscVerifierTest, ADriveWithoutADiscFolderSaysSo)
{
	TempDir empty;
	std::shared_ptr<IDiscVerifier> verifier = CreateDiscVerifier();
	ASSERT_TRUE(verifier->Start(empty.wpath()));
	const DiscVerifyProgress progress = WaitForEnd(*verifier);
	EXPECT_TRUE(progress.bFinished);
	EXPECT_EQ(0u, progress.strError.find(kMsgVerifyNoDiscFolder + empty.path() + "/disc: "))
	    << progress.strError;
}

} // namespace
