#include "MyApp.h"

#include "MainFrame.h"

#include "KorvelVersion.h"

#include "Config.h"
#include "Downloader.h"
#include "FileUtil.h"
#include "Manager.h"
#include "Manifest.h"
#include "Platform.h"
#include "Policy.h"
#include "Timer.h"
#include "Unzip.h"
#include "UpdateDrawer.h"
#include "Updater.h"
#include "UpdaterState.h"
#include "UpdaterUtil.h"
#include "Version.h"
#include "Worker.h"
#include "kiv_net.h"
#include "kiv_program.h"

#include <wx/cmdline.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/msgout.h>

#include <cstdio>
#include <exception>

wxBEGIN_EVENT_TABLE(MyApp, wxApp) wxEND_EVENT_TABLE()

    namespace
{
	/// Empties a component's shared pointer and clears its interface pointer.
	template <typename TShared, typename TInterface>
	void Release(std::shared_ptr<TShared> & spComponent, TInterface * &pInterface)
	{
		spComponent.reset();
		pInterface = nullptr;
	}

	/// Runs one step of the exit sequence. The exit handler runs where the
	/// toolkit cannot take an exception (it would end the process), so a failure
	/// is written to the standard error stream and the exit goes on.
	template <typename TStep> void RunExitStep(const char *szWhat, TStep step)
	{
		try
		{
			step();
		}
		catch (const std::exception &e)
		{
			std::fprintf(stderr, "%s: %s\n", szWhat, e.what());
		}
	}
} // namespace

MyApp::~MyApp()
{
	// Reverse declaration order: the worker goes before the settings store,
	// the file service and the policy factory that its thread uses.
	Release(m_spVersion, m_pVersion);
	Release(m_spUpdaterState, m_pUpdaterState);
	Release(m_spUpdaterUtilHelper, m_pUpdaterUtilHelper);
	Release(m_spUpdaterUtil, m_pUpdaterUtil);
	m_spUpdaterInjected.reset();
	Release(m_spUpdater, m_pUpdater);
	Release(m_spUnzipFactory, m_pUnzipFactory);
	Release(m_spWorker, m_pWorker);
	Release(m_spUpdateDrawer, m_pUpdateDrawer);
	Release(m_spTimer, m_pTimer);
	Release(m_spPolicyFactory, m_pPolicyFactory);
	Release(m_spPlatform, m_pPlatform);
	Release(m_spManifestFactory, m_pManifestFactory);
	Release(m_spManager, m_pManager);
	Release(m_spFileUtil, m_pFileUtil);
	Release(m_spDownloaderFactory, m_pDownloaderFactory);
	Release(m_spConfig, m_pConfig);
	m_lstRelaunchArgs.clear();
}

void MyApp::OnInitCmdLine(wxCmdLineParser &parser)
{
	DescribeCommandLine(parser);
}

void MyApp::DescribeCommandLine(wxCmdLineParser &parser)
{
	static const wxCmdLineEntryDesc switches[] = {
	    {wxCMD_LINE_SWITCH, "d", "dev", kDevSwitchDescription, wxCMD_LINE_VAL_NONE, 0},
	    {wxCMD_LINE_SWITCH, nullptr, "version", kVersionSwitchDescription, wxCMD_LINE_VAL_NONE, 0},
	    {wxCMD_LINE_SWITCH, "h", "help", kHelpSwitchDescription, wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
	    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
	};
	parser.SetDesc(switches);
	parser.SetSwitchChars("-");
}

std::string MyApp::VersionLine()
{
	return std::string(kMainFrameTitle) + " " +
	       CreateVersion(kManagerVersionMajor, kManagerVersionMinor, kManagerVersionBuild)->ToString();
}

bool MyApp::AnswerWithoutWindow(int argc, char **argv, int &iExitStatus)
{
	// Before the toolkit starts there is nowhere to write the parser's error
	// messages: they are dropped here, and the toolkit's own parse reports
	// the error with the usage text.
	class SilentOutput : public wxMessageOutput
	{
	protected:
		void Output(const wxString &) override {}
	} silent;
	wxMessageOutput *pPrevious = wxMessageOutput::Set(&silent);
	wxCmdLineParser parser(argc, argv);
	DescribeCommandLine(parser);
	const int iResult = parser.Parse(false);
	wxMessageOutput::Set(pPrevious);
	switch (iResult)
	{
	case -1: // -h or --help
		std::fputs(parser.GetUsageString().utf8_str(), stdout);
		break;
	case 0:
		if (!parser.Found("version")) return false;
		std::printf("%s\n", VersionLine().c_str());
		break;
	default: // the toolkit reports the error
		return false;
	}
	std::fflush(stdout);
	iExitStatus = 0;
	return true;
}

bool MyApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
	// main answers --version before the toolkit starts; a command line that
	// reaches the toolkit with it still builds nothing.
	if (parser.Found("version"))
	{
		std::printf("%s\n", VersionLine().c_str());
		return false;
	}
	m_bDevBuilds = parser.Found("d");
	if (m_bDevBuilds) m_lstRelaunchArgs.push_back(L"-d");
	return true;
}

std::string MyApp::ProgramFolder(const std::string &strProgramPath)
{
	const std::string::size_type pos = strProgramPath.find_last_of("/\\");
	if (pos == std::string::npos) return std::string();
	return strProgramPath.substr(0, pos);
}

bool MyApp::OnInit()
{
	// A rejected command line ends here, after the toolkit printed its usage
	// text: nothing is built, no thread starts and nothing goes on the network.
	if (!wxApp::OnInit()) return false;

	// Images are found relative to the program's folder, and the self-update
	// replaces that folder's program: it is the folder of the executable
	// itself, whatever name, link or folder the program was started by.
	std::string strFolder;
	if (!GetProgramFolder(strFolder) && argc > 0) strFolder = ProgramFolder(std::string(argv[0].fn_str()));
	if (!strFolder.empty() && !wxSetWorkingDirectory(wxString(strFolder.c_str(), *wxConvFileName)))
		std::fprintf(stderr, "Cannot make %s the working folder\n", strFolder.c_str());

	net_init();

	try
	{
		BuildComponents();
	}
	catch (const std::exception &e)
	{
		wxMessageBox(wxString(e.what()), kStartupFailureCaption, wxOK | wxCENTRE);
		// Without its window the program could not be used or closed; end it.
		// The destructor releases what was built.
		return false;
	}
	return true;
}

void MyApp::BuildComponents()
{
	m_spConfig = CreateConfig();
	m_pConfig = m_spConfig.get();
	// A cache folder that cannot be made ends the start.
	LoadSettings(*m_pConfig, GetCacheFolder());
	// Every start records what this command line asks for.
	m_pConfig->SetUseStableBuilds(!m_bDevBuilds);

	m_spPolicyFactory = CreatePolicyFactory();
	m_pPolicyFactory = m_spPolicyFactory.get();

	m_spFileUtil = CreateFileUtil();
	m_pFileUtil = m_spFileUtil.get();

	// The worker thread starts here and runs while the rest is built.
	m_spWorker = CreateWorker(m_pConfig, m_pFileUtil, m_pPolicyFactory);
	m_pWorker = m_spWorker.get();

	m_spManager = CreateManager(m_pWorker);
	m_pManager = m_spManager.get();

	m_spPlatform = CreatePlatform();
	m_pPlatform = m_spPlatform.get();

	m_spVersion = CreateVersion(kManagerVersionMajor, kManagerVersionMinor, kManagerVersionBuild);
	m_pVersion = m_spVersion.get();
	// A start after an update (ours through update.sh, or any other install
	// of another version) says so once.
	const std::string strVersion = m_pVersion->ToString();
	const std::string strLastVersion = m_pConfig->GetManagerVersion();
	m_pConfig->SetManagerVersion(strVersion);

	m_spUnzipFactory = CreateUnzipFactory();
	m_pUnzipFactory = m_spUnzipFactory.get();

	m_spManifestFactory = CreateManifestFactory();
	m_pManifestFactory = m_spManifestFactory.get();

	m_spUpdaterState = CreateUpdaterState();
	m_pUpdaterState = m_spUpdaterState.get();

	m_spTimer = CreateTimer();
	m_pTimer = m_spTimer.get();

	m_spUpdaterUtil = CreateUpdaterUtil(m_pWorker, m_pManifestFactory, m_pUnzipFactory, m_pPlatform,
	                                    m_pFileUtil, m_pTimer, m_pUpdaterState, m_pConfig);
	m_pUpdaterUtil = m_spUpdaterUtil.get();

	m_spDownloaderFactory = CreateDownloaderFactory();
	m_pDownloaderFactory = m_spDownloaderFactory.get();

	m_spUpdaterUtilHelper = CreateUpdaterUtilHelper(m_pTimer, m_pUpdaterUtil, m_pWorker);
	m_pUpdaterUtilHelper = m_spUpdaterUtilHelper.get();

	m_spUpdaterInjected = CreateUpdaterInjected();
	UpdaterInjected &injected = *m_spUpdaterInjected;
	injected.pConfig = m_pConfig;
	injected.pWorker = m_pWorker;
	injected.pVersion = m_pVersion;
	injected.pUpdaterUtil = m_pUpdaterUtil;
	injected.pUpdaterUtilHelper = m_pUpdaterUtilHelper;
	injected.pDownloaderFactory = m_pDownloaderFactory;
	injected.pFileUtil = m_pFileUtil;
	injected.pPlatform = m_pPlatform;
	injected.pUpdaterState = m_pUpdaterState;

	m_spUpdater = CreateUpdater(m_spUpdaterInjected.get());
	m_pUpdater = m_spUpdater.get();
	m_pUpdater->SetRelaunchArgs(m_lstRelaunchArgs);

	m_spUpdateDrawer = CreateUpdateDrawer(m_pUpdater, m_pUpdaterState, m_pConfig, m_pWorker);
	m_pUpdateDrawer = m_spUpdateDrawer.get();

	if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);

	m_pMainFrame =
	    new MainFrame(m_pManager, m_pUpdater, m_pUpdateDrawer, m_pVersion, m_pConfig, m_pWorker, nullptr);
	if (!strLastVersion.empty() && strLastVersion != strVersion)
		m_pMainFrame->ShowNotice(MainFrame::UpdatedNotice(strVersion));
	m_pMainFrame->Show(true);
	SetTopWindow(m_pMainFrame);
	SetExitOnFrameDelete(true);
}

void MyApp::LoadSettings(IConfig &config, const std::wstring &folder)
{
	try
	{
		config.Load(folder);
	}
	catch (const std::exception &e)
	{
		// An unreadable or damaged settings file: say which file, run on the
		// defaults; the store leaves that file alone at exit.
		wxMessageBox(wxString::FromUTF8(e.what()), kSettingsProblemCaption, wxOK | wxICON_WARNING | wxCENTRE);
	}
}

void MyApp::ReleaseComponents()
{
	Release(m_spUpdateDrawer, m_pUpdateDrawer);
	Release(m_spUpdater, m_pUpdater);
	Release(m_spDownloaderFactory, m_pDownloaderFactory);
	Release(m_spUpdaterUtil, m_pUpdaterUtil);
	Release(m_spTimer, m_pTimer);
	// The worker thread uses the file service, the policy factory and the
	// settings store until it is joined, so the worker (and the manager that
	// reads it) goes before any of them.
	Release(m_spManager, m_pManager);
	Release(m_spWorker, m_pWorker);
	Release(m_spFileUtil, m_pFileUtil);
	Release(m_spUpdaterState, m_pUpdaterState);
	Release(m_spManifestFactory, m_pManifestFactory);
	Release(m_spUnzipFactory, m_pUnzipFactory);
	Release(m_spVersion, m_pVersion);
	Release(m_spPlatform, m_pPlatform);
	Release(m_spPolicyFactory, m_pPolicyFactory);
	Release(m_spConfig, m_pConfig);
}

int MyApp::OnExit()
{
	if (m_pConfig) RunExitStep("Unable to save the settings", [this] { m_pConfig->Save(GetCacheFolder()); });

	if (m_pUpdater) RunExitStep("Unable to start the update", [this] { m_pUpdater->RunPendingSelfUpdate(); });

	ReleaseComponents();
	net_shutdown();
	return wxApp::OnExit();
}
