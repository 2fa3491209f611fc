#pragma once

// The application object: builds every component in a fixed order, hands them
// to each other and to the main window, and releases them at exit.

#include <wx/app.h>

#include <memory>
#include <string>
#include <vector>

class MainFrame;
class wxCmdLineParser;

class IConfig;
class IDownloaderFactory;
class IFileUtil;
class IManager;
class IManifestFactory;
class IPlatform;
class IPolicyFactory;
class ITimer;
class IUpdateDrawer;
class IWorker;
class IUnzipFactory;
class IUpdater;
class UpdaterInjected;
class IUpdaterUtil;
class IUpdaterUtilHelper;
class IUpdaterState;
class IVersion;

/// Caption of the message box that reports a failed start.
inline constexpr const char kStartupFailureCaption[] = "I'm sorry.  We got an exception!";
/// Caption of the message box that reports a settings file that could not
/// be read at start.
inline constexpr const char kSettingsProblemCaption[] = "Korvel Manager settings";
/// Description of the command-line switch -d / --dev.
inline constexpr const char kDevSwitchDescription[] =
    "Use development builds of KorvelManager and Korvel firmware. (potentially unstable)";
/// Descriptions of the switches that answer without opening the window.
inline constexpr const char kVersionSwitchDescription[] = "Print the version of Korvel Manager and exit.";
inline constexpr const char kHelpSwitchDescription[] = "Print this help and exit.";

/// The toolkit's application object and the only owner of the components.
/// Every hook runs on the main thread.
class MyApp : public wxApp
{
public:
	MyApp() = default;
	/// Releases the components still held (in reverse declaration order),
	/// then empties the relaunch arguments.
	~MyApp() override;

	MyApp(const MyApp &) = delete;
	MyApp &operator=(const MyApp &) = delete;

	/// Gives the parser the switches -d / --dev, --version and -h / --help
	/// (no verbose switch) with "-" as the only switch character.
	void OnInitCmdLine(wxCmdLineParser &parser) override;
	/// The switch table of OnInitCmdLine, for any parser.
	static void DescribeCommandLine(wxCmdLineParser &parser);
	/// Answers --version ("Korvel Manager v" + version) and -h / --help (the
	/// usage text) on the standard output before the toolkit starts, so they
	/// need no display. Returns true with the exit status 0 when it answered;
	/// false for any other command line (the toolkit then parses it, and
	/// reports errors with the usage text).
	static bool AnswerWithoutWindow(int argc, char **argv, int &iExitStatus);
	/// "Korvel Manager v" + the version this program was built as.
	static std::string VersionLine();
	/// Records whether -d was given; when it was, the relaunch arguments become
	/// exactly {"-d"}. Returns true.
	bool OnCmdLineParsed(wxCmdLineParser &parser) override;
	/// Start-up: parses the command line, makes the folder of the running
	/// executable (links resolved) the working directory, sets up the socket
	/// layer and builds the components and the main window. A rejected command
	/// line (usage text printed) or a failed start (message box shown) returns
	/// false, so the program ends.
	bool OnInit() override;
	/// Exit: saves the settings, starts a pending self-update, releases the
	/// components, tears the socket layer down. Failures to save propagate.
	int OnExit() override;

	/// The folder part of a program path: everything before the last "/" or
	/// "\"; empty when there is neither. Used only when the system cannot
	/// name the running executable.
	static std::string ProgramFolder(const std::string &strProgramPath);

	/// Loads the settings from `folder` at start. A settings file that exists
	/// but cannot be read or parsed is reported in a message box naming it;
	/// the store keeps its defaults and leaves that file alone at exit.
	static void LoadSettings(IConfig &config, const std::wstring &folder);

	/// True when the command line carried -d or --dev.
	bool UsesDevelopmentBuilds() const { return m_bDevBuilds; }
	/// Arguments to relaunch the manager with after a self-update.
	const std::vector<std::wstring> &GetRelaunchArgs() const { return m_lstRelaunchArgs; }

private:
	/// Builds the components and the main window in their fixed order.
	/// Throws what the components throw.
	void BuildComponents();
	/// Releases every component in the exit order.
	void ReleaseComponents();

	bool m_bDevBuilds = false;
	std::vector<std::wstring> m_lstRelaunchArgs;
	MainFrame *m_pMainFrame = nullptr;

	std::shared_ptr<IConfig> m_spConfig;
	IConfig *m_pConfig = nullptr;
	std::shared_ptr<IDownloaderFactory> m_spDownloaderFactory;
	IDownloaderFactory *m_pDownloaderFactory = nullptr;
	std::shared_ptr<IFileUtil> m_spFileUtil;
	IFileUtil *m_pFileUtil = nullptr;
	std::shared_ptr<IManager> m_spManager;
	IManager *m_pManager = nullptr;
	std::shared_ptr<IManifestFactory> m_spManifestFactory;
	IManifestFactory *m_pManifestFactory = nullptr;
	std::shared_ptr<IPlatform> m_spPlatform;
	IPlatform *m_pPlatform = nullptr;
	std::shared_ptr<IPolicyFactory> m_spPolicyFactory;
	IPolicyFactory *m_pPolicyFactory = nullptr;
	std::shared_ptr<ITimer> m_spTimer;
	ITimer *m_pTimer = nullptr;
	std::shared_ptr<IUpdateDrawer> m_spUpdateDrawer;
	IUpdateDrawer *m_pUpdateDrawer = nullptr;
	std::shared_ptr<IWorker> m_spWorker;
	IWorker *m_pWorker = nullptr;
	std::shared_ptr<IUnzipFactory> m_spUnzipFactory;
	IUnzipFactory *m_pUnzipFactory = nullptr;
	std::shared_ptr<IUpdater> m_spUpdater;
	IUpdater *m_pUpdater = nullptr;
	std::shared_ptr<UpdaterInjected> m_spUpdaterInjected;
	std::shared_ptr<IUpdaterUtil> m_spUpdaterUtil;
	IUpdaterUtil *m_pUpdaterUtil = nullptr;
	std::shared_ptr<IUpdaterUtilHelper> m_spUpdaterUtilHelper;
	IUpdaterUtilHelper *m_pUpdaterUtilHelper = nullptr;
	std::shared_ptr<IUpdaterState> m_spUpdaterState;
	IUpdaterState *m_pUpdaterState = nullptr;
	std::shared_ptr<IVersion> m_spVersion;
	IVersion *m_pVersion = nullptr;

	wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(MyApp);
