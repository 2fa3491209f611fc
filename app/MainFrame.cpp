#include "MainFrame.h"

#include "IConfig.h"
#include "IVersion.h"

MainFrame::MainFrame(IManager *pManager, IUpdater *pUpdater, IUpdateDrawer *pDrawer, IVersion *pVersion,
                     IConfig *pConfig, IWorker *pWorker, wxWindow *parent)
    : MainFrameBase(parent, wxID_ANY, kMainFrameTitle, wxDefaultPosition, wxSize(1000, 450),
                    wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      m_config(pConfig), m_manager(pManager), m_updater(pUpdater), m_drawer(pDrawer), m_worker(pWorker),
      m_version(pVersion)
{
	SetTitle(MakeTitle(m_version->ToString(), m_config->GetUseStableBuilds()));
}

wxString MainFrame::MakeTitle(const std::string &strVersion, bool bUseStableBuilds)
{
	std::string strTitle = std::string(kMainFrameTitle) + " " + strVersion;
	if (!bUseStableBuilds) strTitle += kDevBuildsTitleNote;
	return wxString(strTitle.c_str(), wxConvLibc);
}
