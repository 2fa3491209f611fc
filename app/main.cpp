#include "MyApp.h"

// The toolkit creates MyApp through the factory that wxIMPLEMENT_APP_NO_MAIN
// registers. --version and --help are answered before the toolkit starts, so
// they work without a display.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char **argv)
{
	int iExitStatus = 0;
	if (MyApp::AnswerWithoutWindow(argc, argv, iExitStatus)) return iExitStatus;
	return wxEntry(argc, argv);
}
