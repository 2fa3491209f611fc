// The "Verify disc images" window over a real drive folder: it lists the
// damaged image by name while the event loop keeps running.

#include "VerifyDiscsDialog.h"

#include "MainFrameTestSupport.h"
#include "kiv_container.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <sys/stat.h>

#include <string>

namespace
{

void WriteImage(const std::string &path, const std::string &payload)
{
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ_WRITE);
	ASSERT_TRUE(stream);
	std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
	ASSERT_TRUE(container && container->StartWrite() && container->StartEntry(7));
	ASSERT_EQ(payload.size(), container->WriteEntry(payload.data(), payload.size()));
	ASSERT_TRUE(container->EndEntry() && container->Finish());
}

/// Runs the event loop until the dialog's check has ended (10 s at most).
bool RunUntilFinished(VerifyDiscsDialog *pDialog)
{
	const uint32_t uStart = GetTicks();
	while (!pDialog->IsFinished() && GetElapsed(uStart) < 10000)
	{
		wxYield();
		SleepMs(10);
	}
	return pDialog->IsFinished();
}

TEST(VerifyDiscsDialogTest, ListsTheDamagedImageByName)
{
	TempDir drive("korvel drive");
	const std::string disc = drive.file("disc");
	ASSERT_EQ(0, mkdir(disc.c_str(), 0755));
	const std::string payload(300000, 'p');
	WriteImage(disc + "/Dragon's Lair.ldimg", payload);
	WriteImage(disc + "/Space Ace.ldimg", payload);
	std::string bytes = ReadTextFile(disc + "/Space Ace.ldimg");
	bytes[100000] = static_cast<char>(bytes[100000] ^ 0x40);
	WriteTextFile(disc + "/Space Ace.ldimg", bytes);

	VerifyDiscsDialog *pDialog = new VerifyDiscsDialog(nullptr, drive.wpath());
	pDialog->Show();
	ASSERT_TRUE(RunUntilFinished(pDialog));
	EXPECT_EQ(std::string(VerifyDiscsText::kDamaged) +
	              "\nSpace Ace.ldimg: whole-file digest mismatch; entry 0: "
	              "payload digest mismatch",
	          pDialog->GetResultText());
	pDialog->PressButton(); // Close
	window_test::Flush();

	// Cancelled at once: the window says so and closes without waiting.
	pDialog = new VerifyDiscsDialog(nullptr, drive.wpath());
	pDialog->PressButton();
	ASSERT_TRUE(RunUntilFinished(pDialog));
	// (A check that won the race against the press lists the damage instead.)
	const std::string result = pDialog->GetResultText();
	EXPECT_TRUE(result.rfind(VerifyDiscsText::kCancelled, 0) == 0 ||
	            result.rfind(VerifyDiscsText::kDamaged, 0) == 0)
	    << result;
	pDialog->Close();
	window_test::Flush();
}

} // namespace
