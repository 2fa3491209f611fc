#pragma once

// The main window: the layout of MainFrameBase filled with what the
// components report.

#include "MainFrameBase.h"

#include <string>

class IConfig;
class IManager;
class IUpdateDrawer;
class IUpdater;
class IVersion;
class IWorker;

/// Title text shown before the version.
inline constexpr const char kMainFrameTitle[] = "Korvel Manager";
/// Note appended to the title when development builds are in use.
inline constexpr const char kDevBuildsTitleNote[] = " [Using development/unstable builds!]";

/// The program's only window. Main thread only. The component pointers are
/// not owned; the application object keeps them alive while the window lives.
class MainFrame : public MainFrameBase
{
public:
	/// Builds the layout (title "Korvel Manager", size 1000 x 450) and sets
	/// the title from the version and the settings. `pVersion` and `pConfig`
	/// must not be null.
	MainFrame(IManager *pManager, IUpdater *pUpdater, IUpdateDrawer *pDrawer, IVersion *pVersion,
	          IConfig *pConfig, IWorker *pWorker, wxWindow *parent);

	/// "Korvel Manager " + version text, plus the development-builds note
	/// when stable builds are not in use.
	static wxString MakeTitle(const std::string &strVersion, bool bUseStableBuilds);

private:
	IConfig *m_config;
	IManager *m_manager;
	IUpdater *m_updater;
	IUpdateDrawer *m_drawer;
	IWorker *m_worker;
	IVersion *m_version;
};
