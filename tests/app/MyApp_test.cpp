// Start-up and exit of the application: the program's folder, the command
// line (run as the real program), a failed start, and a whole start and exit
// with and without -d over real components whose servers are on loopback.

#include "KorvelVersion.h"
#include "MainFrame.h"
#include "MyApp.h"

#include "Config.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
TEST(MyAppProgramFolder, IsEverythingBeforeTheLastSeparator)
{
	const struct
	{
		const char *szPath;
		const char *szFolder;
	} cases[] = {
	    {"/usr/lib/korvel-manager/korvel-manager", "/usr/lib/korvel-manager"},
	    {"./korvel-manager", "."},
	    {"build/app/korvel-manager", "build/app"},
	    {"korvel-manager", ""},
	    {"", ""},
	    {"C:\\Korvel\\korvel-manager.exe", "C:\\Korvel"},
	    {"/mixed\\sep/prog", "/mixed\\sep"},
	    {"/My Programs/korvel manager", "/My Programs"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(MyApp::ProgramFolder(c.szPath), c.szFolder) << c.szPath;
}

/// Exit status and combined output of a finished child process.
struct ChildResult
{
	bool bExited = false;
	int iStatus = -1;
	std::string strOutput;
};

/// Runs the program with the arguments and HOME set to `home`, its standard
/// output and error going to one file; without a display when `bNoDisplay`.
/// Kills it when it runs longer than 30 s.
ChildResult RunProgram(const std::vector<std::string> &args, const std::string &home, bool bNoDisplay = false)
{
	ChildResult result;
	const std::string strOutputPath = home + "/output.txt";
	const pid_t pid = fork();
	if (pid == 0)
	{
		const int fd = open(strOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0) _exit(120);
		dup2(fd, STDOUT_FILENO);
		dup2(fd, STDERR_FILENO);
		close(fd);
		setenv("HOME", home.c_str(), 1);
		if (bNoDisplay)
		{
			unsetenv("DISPLAY");
			unsetenv("WAYLAND_DISPLAY");
		}
		std::vector<char *> argv;
		std::string strProgram = KORVEL_MANAGER_EXE;
		argv.push_back(&strProgram[0]);
		std::vector<std::string> copies = args;
		for (std::string &arg : copies)
			argv.push_back(&arg[0]);
		argv.push_back(nullptr);
		execv(strProgram.c_str(), argv.data());
		_exit(121);
	}
	if (pid < 0) return result;

	int status = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (waitpid(pid, &status, WNOHANG) == 0)
	{
		if (std::chrono::steady_clock::now() > deadline)
		{
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	result.bExited = WIFEXITED(status);
	result.iStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	result.strOutput = ReadTextFile(strOutputPath);
	return result;
}

/// The folder of `path` with every link resolved.
std::string RealFolder(const std::string &path)
{
	char *pReal = realpath(path.c_str(), nullptr);
	std::string real = pReal ? pReal : "";
	free(pReal);
	return real.substr(0, real.find_last_of('/'));
}

/// The folder of the running test program.
std::string ExecutableFolder()
{
	return RealFolder("/proc/self/exe");
}

int ClosedLoopbackPort();

/// The working folder of a running process, as the system reports it.
std::string WorkingFolderOf(pid_t pid)
{
	char szPath[4096];
	const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), szPath, sizeof(szPath) - 1);
	return n > 0 ? std::string(szPath, static_cast<size_t>(n)) : std::string();
}

TEST(MyAppStartup, TheProgramsFolderIsThatOfItsExecutableWhateverItWasStartedBy)
{
	if (!getenv("DISPLAY")) GTEST_SKIP() << "the program needs a display (run under xvfb-run)";

	TempDir temp("korvel-app-folder");
	// Servers on loopback where nothing listens: nothing leaves the machine.
	const std::string strServer = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
	ASSERT_EQ(system(("mkdir -p '" + temp.file("Documents/KorvelCache") + "' '" + temp.file("My Files") +
	                  "' '" + temp.file("bin") + "' '" + temp.file("links") + "'")
	                     .c_str()),
	          0);
	WriteTextFile(temp.file("Documents/KorvelCache/config.json.txt"),
	              "{\"config_v1\":{\"UpdateServerUrl\":\"" + strServer + "\",\"DiscDatabaseUrl\":\"" +
	                  strServer + "\"}}");
	WriteTextFile(temp.file("My Files/letter.txt"), "the user's");
	// A copy of the program with its images in a folder on the PATH, and a
	// link to the built program from another folder.
	const std::string strBuilt = RealFolder(KORVEL_MANAGER_EXE);
	ASSERT_EQ(
	    system(("cp -R '" KORVEL_MANAGER_EXE "' '" + strBuilt + "/manager_pics' '" + temp.file("bin") + "/'")
	               .c_str()),
	    0);
	ASSERT_EQ(symlink(KORVEL_MANAGER_EXE, temp.file("links/km").c_str()), 0);

	const struct
	{
		const char *szName;
		std::string strExecutable;
		std::string strArgv0;
		std::string strExpected;
	} cases[] = {
	    // What a shell does for a bare name found on the PATH.
	    {"bare name", temp.file("bin/korvel-manager"), "korvel-manager", temp.file("bin")},
	    {"link", temp.file("links/km"), temp.file("links/km"), strBuilt},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		const pid_t pid = fork();
		if (pid == 0)
		{
			const int fd = open(temp.file("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (fd < 0 || chdir(temp.file("My Files").c_str()) != 0) _exit(120);
			dup2(fd, STDOUT_FILENO);
			dup2(fd, STDERR_FILENO);
			setenv("HOME", temp.path().c_str(), 1);
			std::string strArgv0 = c.strArgv0;
			char *argv[] = {&strArgv0[0], nullptr};
			execv(c.strExecutable.c_str(), argv);
			_exit(121);
		}
		ASSERT_GT(pid, 0);
		std::string strFolder;
		for (int i = 0; i < 1500 && (strFolder = WorkingFolderOf(pid)) != c.strExpected; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		EXPECT_EQ(strFolder, c.strExpected) << ReadTextFile(temp.file("output.txt"));
		EXPECT_TRUE(PathExists(c.strExpected + "/manager_pics/expanded.png"));
		EXPECT_EQ(ReadTextFile(temp.file("My Files/letter.txt")), "the user's");
	}
}

TEST(MyAppCommandLine, AnythingButTheKnownSwitchesEndsWithTheUsageTextAndAFailureStatus)
{
	if (!getenv("DISPLAY")) GTEST_SKIP() << "the program needs a display (run under xvfb-run)";

	const std::vector<std::vector<std::string>> cases = {
	    {"--bogus"}, {"-x"}, {"--verbose"}, {"/d"}, {"extra"}, {"-d", "extra"}, {"--version", "extra"},
	};
	for (const auto &args : cases)
	{
		SCOPED_TRACE(args.back());
		TempDir home("korvel-app-home");
		const ChildResult result = RunProgram(args, home.path());
		ASSERT_TRUE(result.bExited) << "the program did not end by itself:\n" << result.strOutput;
		EXPECT_NE(result.iStatus, 0);
		EXPECT_NE(result.strOutput.find("Usage:"), std::string::npos) << result.strOutput;
		EXPECT_NE(result.strOutput.find("-d, --dev"), std::string::npos) << result.strOutput;
		EXPECT_NE(result.strOutput.find(kDevSwitchDescription), std::string::npos) << result.strOutput;
		// No verbose switch is offered.
		EXPECT_EQ(result.strOutput.find("--verbose"), std::string::npos) << result.strOutput;
		// A rejected command line builds nothing, so the settings folder is not made.
		EXPECT_FALSE(PathExists(home.file("Documents/KorvelCache")));
	}
}

TEST(MyAppCommandLine, VersionAndHelpAnswerWithoutADisplayAndSucceed)
{
	const std::string strVersionLine = std::string("Korvel Manager v") + kManagerVersionText + "\n";
	const struct
	{
		std::vector<std::string> args;
		bool bHelp;
	} cases[] = {
	    {{"--version"}, false}, {{"-d", "--version"}, false}, {{"--help"}, true},
	    {{"-h"}, true},         {{"--version", "-h"}, true},  {{"-d", "--help"}, true},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.args.back());
		TempDir home("korvel-app-home");
		const ChildResult result = RunProgram(c.args, home.path(), true);
		ASSERT_TRUE(result.bExited) << result.strOutput;
		EXPECT_EQ(result.iStatus, 0) << result.strOutput;
		if (c.bHelp)
		{
			EXPECT_EQ(result.strOutput.find("Usage:"), 0u) << result.strOutput;
			for (const char *szPart : {"-d, --dev", kDevSwitchDescription, "--version",
			                           kVersionSwitchDescription, "-h, --help", kHelpSwitchDescription})
				EXPECT_NE(result.strOutput.find(szPart), std::string::npos) << szPart << "\n"
				                                                            << result.strOutput;
		}
		else
		{
			EXPECT_EQ(result.strOutput, strVersionLine);
		}
		// Nothing is started: no settings folder, no window (there is no display).
		EXPECT_FALSE(PathExists(home.file("Documents/KorvelCache")));
	}
}

/// Answers every modal dialog at once with OK and records the message boxes.
class MessageBoxRecorder : public wxModalDialogHook
{
public:
	MessageBoxRecorder() { Register(); }
	~MessageBoxRecorder() override { Unregister(); }

	struct Box
	{
		std::string strMessage;
		std::string strCaption;
	};
	std::vector<Box> m_lstBoxes;

protected:
	int Enter(wxDialog *dialog) override
	{
		Box box;
		if (wxMessageDialogBase *pMessage = dynamic_cast<wxMessageDialogBase *>(dialog))
			box.strMessage = pMessage->GetMessage().utf8_str().data();
		box.strCaption = dialog->GetTitle().utf8_str().data();
		m_lstBoxes.push_back(box);
		return wxID_OK;
	}
	void Exit(wxDialog *) override {}
};

/// A MyApp made the toolkit's current application object while it lives;
/// the test program's own application object and working folder come back
/// afterwards.
class ScopedMyApp
{
public:
	explicit ScopedMyApp(const std::vector<std::string> &args)
	    : m_pPrevious(wxApp::GetInstance()), m_strPreviousDir(wxGetCwd().utf8_str().data())
	{
		// Let the toolkit's pending idle call reach its own application object
		// before another one becomes current.
		wxYield();
		m_pApp.reset(new MyApp);
		wxApp::SetInstance(m_pApp.get());
		std::vector<const char *> argv;
		for (const std::string &arg : args)
			argv.push_back(arg.c_str());
		m_pApp->argc = static_cast<int>(argv.size());
		m_pApp->argv.Init(m_pApp->argc, const_cast<char **>(argv.data()));
	}
	~ScopedMyApp()
	{
		// Windows the start built go before the components they point to.
		std::vector<wxWindow *> lstWindows;
		for (wxWindowList::compatibility_iterator node = wxTopLevelWindows.GetFirst(); node;
		     node = node->GetNext())
			lstWindows.push_back(node->GetData());
		for (wxWindow *pWindow : lstWindows)
			pWindow->Destroy();
		wxYield();
		m_pApp.reset();
		wxApp::SetInstance(m_pPrevious);
		wxSetWorkingDirectory(wxString::FromUTF8(m_strPreviousDir.c_str()));
	}
	ScopedMyApp(const ScopedMyApp &) = delete;
	ScopedMyApp &operator=(const ScopedMyApp &) = delete;

	MyApp &operator*() { return *m_pApp; }
	MyApp *operator->() { return m_pApp.get(); }

private:
	wxAppConsole *m_pPrevious;
	std::string m_strPreviousDir;
	std::unique_ptr<MyApp> m_pApp;
};

TEST(MyAppStartup, ASettingsFolderThatCannotBeMadeIsShownInOneMessageBox)
{
	TempDir temp("korvel-app-fail");
	// HOME lies below a plain file, so no documents folder can be made there.
	WriteTextFile(temp.file("file"), "not a folder");
	ScopedEnv home("HOME", temp.file("file/home"));
	MessageBoxRecorder recorder;
	const size_t windowsBefore = wxTopLevelWindows.GetCount();

	ScopedMyApp app({"korvel-manager"});
	EXPECT_FALSE(app->OnInit()) << "a failed start ends the program instead of running without a window";

	ASSERT_EQ(recorder.m_lstBoxes.size(), 1u);
	EXPECT_EQ(recorder.m_lstBoxes[0].strMessage, "Could not create Korvel cache folder");
	EXPECT_EQ(recorder.m_lstBoxes[0].strCaption, kStartupFailureCaption);
	EXPECT_EQ(wxTopLevelWindows.GetCount(), windowsBefore) << "no main window after a failed start";
}

/// A TCP port on loopback on which nothing listens (connections are refused).
int ClosedLoopbackPort()
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = 0;
	socklen_t length = sizeof(address);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
	{
		if (fd >= 0) close(fd);
		return 9; // the discard port: nothing listens there on a test machine
	}
	close(fd);
	return ntohs(address.sin_port);
}

TEST(MyAppStartup, TheCommandLineDecidesTheBuildsAndTheRelaunchArguments)
{
	const struct
	{
		std::vector<std::string> args;
		const char *szStoredBefore;
		bool bDev;
		const char *szStoredAfter;
	} cases[] = {
	    {{"-d"}, "0", true, "\"DevEnabled\":\"1\""},
	    {{"--dev"}, "0", true, "\"DevEnabled\":\"1\""},
	    {{}, "1", false, "\"DevEnabled\":\"0\""},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
		TempDir temp("korvel-app-start");
		ScopedEnv home("HOME", temp.path());
		// Both servers on loopback, where nothing listens: the worker's
		// fetches fail at once and nothing leaves the machine.
		const std::string strServer = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
		const std::string strCache = temp.file("Documents/KorvelCache");
		ASSERT_EQ(system(("mkdir -p '" + strCache + "'").c_str()), 0);
		WriteTextFile(strCache + "/config.json.txt", std::string("{\"config_v1\":{\"DevEnabled\":\"") +
		                                                 c.szStoredBefore + "\",\"UpdateServerUrl\":\"" +
		                                                 strServer + "\",\"DiscDatabaseUrl\":\"" + strServer +
		                                                 "\"}}");

		std::vector<std::string> args = {std::string(KORVEL_MANAGER_EXE)};
		args.insert(args.end(), c.args.begin(), c.args.end());
		ScopedMyApp app(args);
		ASSERT_TRUE(app->OnInit());

		EXPECT_EQ(app->UsesDevelopmentBuilds(), c.bDev);
		EXPECT_EQ(app->GetRelaunchArgs(),
		          c.bDev ? std::vector<std::wstring>{L"-d"} : std::vector<std::wstring>{});
		// The folder of the running executable (here the test program's)
		// became the working folder, where its images are.
		EXPECT_EQ(std::string(wxGetCwd().utf8_str().data()), ExecutableFolder());
		EXPECT_TRUE(PathExists("manager_pics/expanded.png"));

		wxWindow *pTop = app->GetTopWindow();
		ASSERT_NE(pTop, nullptr);
		EXPECT_TRUE(pTop->IsShown());
		EXPECT_EQ(std::string(pTop->GetLabel().utf8_str()), std::string("Korvel Manager v") +
		                                                        kManagerVersionText +
		                                                        (c.bDev ? kDevBuildsTitleNote : ""));

		pTop->Destroy();
		wxYield();
		app->OnExit();
		const std::string strSaved = ReadTextFile(strCache + "/config.json.txt");
		EXPECT_NE(strSaved.find(c.szStoredAfter), std::string::npos) << strSaved;
		EXPECT_NE(strSaved.find(strServer), std::string::npos) << "other settings are kept: " << strSaved;
	}
}

TEST(MyAppStartup, AStartWithAnotherVersionThanTheLastSaysOnceThatTheManagerWasUpdated)
{
	const std::string strVersion = std::string("v") + kManagerVersionText;
	const struct
	{
		const char *szLastVersion; // null: the settings do not have the key
		bool bNotice;
	} cases[] = {
	    {nullptr, false},
	    {"v0.9.1", true},
	    {strVersion.c_str(), false},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szLastVersion ? c.szLastVersion : "no version recorded");
		TempDir temp("korvel-app-updated");
		ScopedEnv home("HOME", temp.path());
		const std::string strServer = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
		const std::string strCache = temp.file("Documents/KorvelCache");
		ASSERT_EQ(system(("mkdir -p '" + strCache + "'").c_str()), 0);
		std::string strSettings = "{\"config_v1\":{\"UpdateServerUrl\":\"" + strServer +
		                          "\",\"DiscDatabaseUrl\":\"" + strServer + "\"";
		if (c.szLastVersion) strSettings += std::string(",\"ManagerVersion\":\"") + c.szLastVersion + "\"";
		WriteTextFile(strCache + "/config.json.txt", strSettings + "}}");

		for (int iStart = 0; iStart < 2; ++iStart)
		{
			SCOPED_TRACE(iStart == 0 ? "first start" : "second start");
			ScopedMyApp app({std::string(KORVEL_MANAGER_EXE)});
			ASSERT_TRUE(app->OnInit());
			MainFrame *pFrame = dynamic_cast<MainFrame *>(app->GetTopWindow());
			ASSERT_NE(pFrame, nullptr);
			EXPECT_EQ(pFrame->GetNotice(),
			          c.bNotice && iStart == 0 ? "Korvel Manager was updated to " + strVersion + "." : "");
			pFrame->Destroy();
			wxYield();
			app->OnExit();
			const std::string strSaved = ReadTextFile(strCache + "/config.json.txt");
			EXPECT_NE(strSaved.find("\"ManagerVersion\":\"" + strVersion + "\""), std::string::npos)
			    << strSaved;
		}
	}
}

TEST(MyAppExit, ASettingsFileThatCannotBeWrittenDoesNotStopTheExit)
{
	TempDir temp("korvel-app-exit");
	ScopedEnv home("HOME", temp.path());
	const std::string strServer = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
	const std::string strCache = temp.file("Documents/KorvelCache");
	ASSERT_EQ(system(("mkdir -p '" + strCache + "'").c_str()), 0);
	WriteTextFile(strCache + "/config.json.txt", "{\"config_v1\":{\"UpdateServerUrl\":\"" + strServer +
	                                                 "\",\"DiscDatabaseUrl\":\"" + strServer + "\"}}");

	ScopedMyApp app({std::string(KORVEL_MANAGER_EXE)});
	ASSERT_TRUE(app->OnInit());
	app->GetTopWindow()->Destroy();
	wxYield();

	// The settings folder has become a plain file: saving must fail.
	ASSERT_EQ(rename(strCache.c_str(), (strCache + ".moved").c_str()), 0);
	WriteTextFile(strCache, "in the way");
	EXPECT_NO_THROW(app->OnExit()) << "the exit goes on (self-update, releases) after a failed save";
}

TEST(MainFrameTitle, NamesTheVersionAndWarnsOfDevelopmentBuilds)
{
	EXPECT_EQ(MainFrame::MakeTitle("v1.0.20", true), "Korvel Manager v1.0.20");
	EXPECT_EQ(MainFrame::MakeTitle("v1.0.20", false),
	          "Korvel Manager v1.0.20 [Using development/unstable builds!]");
}
} // namespace

namespace
{
TEST(MyAppSettings, ADamagedSettingsFileIsNamedAtStartAndKeptAtExit)
{
	TempDir temp("korvel-app-damaged");
	// The user's settings, cut short: the servers and their own key are in it.
	const std::string strFile = temp.file("config.json.txt");
	const std::string strDamaged = "{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:8080\","
	                               "\"DiscDatabaseUrl\":\"http://127.0.0.1:8081\",\"MyOwnKey\":\"mi";
	WriteTextFile(strFile, strDamaged);
	MessageBoxRecorder recorder;

	std::shared_ptr<Config> pConfig = CreateConfig();
	EXPECT_NO_THROW(MyApp::LoadSettings(*pConfig, temp.wpath())) << "the start goes on, on the defaults";
	ASSERT_EQ(recorder.m_lstBoxes.size(), 1u);
	EXPECT_NE(recorder.m_lstBoxes[0].strMessage.find(strFile), std::string::npos)
	    << recorder.m_lstBoxes[0].strMessage;
	EXPECT_EQ(recorder.m_lstBoxes[0].strCaption, kSettingsProblemCaption);
	EXPECT_EQ(pConfig->GetUpdateServerUrl(), kDefaultUpdateServerUrl);

	// What the exit does: the save is refused, and the file stays as it is.
	EXPECT_THROW(pConfig->Save(temp.wpath()), std::runtime_error);
	EXPECT_EQ(ReadTextFile(strFile), strDamaged);

	// A first start (no file) shows nothing.
	TempDir empty("korvel-app-first");
	MyApp::LoadSettings(*CreateConfig(), empty.wpath());
	EXPECT_EQ(recorder.m_lstBoxes.size(), 1u);
}
} // namespace
