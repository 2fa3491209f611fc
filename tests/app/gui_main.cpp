// Entry of the GUI test program: starts the toolkit before the tests run and
// turns the toolkit's assertions into test failures. Listing the tests needs
// no display, so the toolkit is not started for it.

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstring>

namespace
{
void FailOnToolkitAssert(const wxString &file, int line, const wxString &func, const wxString &cond,
                         const wxString &msg)
{
	ADD_FAILURE_AT(file.utf8_str().data(), line) << "toolkit assertion in " << func.utf8_str().data() << ": "
	                                             << cond.utf8_str().data() << " " << msg.utf8_str().data();
}

bool OnlyListsTests(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i)
	{
		if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
	}
	return false;
}
} // namespace

int main(int argc, char **argv)
{
	const bool bListOnly = OnlyListsTests(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	if (bListOnly) return RUN_ALL_TESTS();

	wxApp::SetInstance(new wxApp);
	if (!wxEntryStart(argc, argv))
	{
		std::fprintf(stderr, "gui_tests: the toolkit cannot start (is DISPLAY set? run under xvfb-run)\n");
		return 1;
	}
	wxSetAssertHandler(FailOnToolkitAssert);
	const int result = RUN_ALL_TESTS();
	wxEntryCleanup();
	return result;
}
