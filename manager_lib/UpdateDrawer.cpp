/*
 * Answers the updates panel by asking the updater, its state, the settings and the worker; it
 * keeps only those pointers. The expanded text lists the updater's lines one per row. The
 * collapsed text is a single line built from the manager's status, a drives sentence, the
 * packaged-manager notice, the control file's age and the lines for drives just updated. The
 * expanded flag lives in the settings.
 */
#include "UpdateDrawer.h"

#include "CtrlFile.h"
#include "IConfig.h"
#include "ICtrlFile.h"
#include "IUpdater.h"
#include "IUpdaterState.h"
#include "IWorker.h"

#include <ctime>

namespace
{
const char kCollapsedPrefix[] = "Korvel Manager update is ";
const char kCollapsedSuffix[] = ".  ";
const char kDrivesCanBeUpdated[] = "One or more Korvel drives can be updated.";
} // namespace

UpdateDrawer::UpdateDrawer(IUpdater *pUpdater, IUpdaterState *pState, IConfig *pConfig, IWorker *pWorker)
    : m_pUpdater(pUpdater), m_pState(pState), m_pConfig(pConfig), m_pWorker(pWorker)
{
}

// Attention is needed while a manager update is offered, downloading or installing, while
// recent-update lines last, or when a drive can be updated.
bool UpdateDrawer::NeedsAttention()
{
	int status = m_pUpdater->GetStatus(UPDATE_KIND_MANAGER);
	if (status == STATUS_AVAILABLE || status == STATUS_DOWNLOADING || status == STATUS_INSTALLING)
		return true;
	// Drives just updated are told about for a moment.
	if (!m_pUpdater->GetRecentUpdateLines().empty()) return true;
	return m_pUpdater->AnyDriveNeedsUpdate();
}

std::string UpdateDrawer::GetText()
{
	int status = m_pUpdater->GetStatus(UPDATE_KIND_MANAGER);
	std::string text;
	if (IsExpanded())
	{
		for (const std::string &line : m_pUpdater->GetUpdateLines())
			text += line + "\n";
		for (const std::string &line : m_pUpdater->GetRecentUpdateLines())
			text += line + "\n";
		return text;
	}
	// Example: with the manager update available, the text so far is the prefix, the status name
	// and ".  ", which ends in two spaces.
	if (status != STATUS_UNAVAILABLE) text = kCollapsedPrefix + GetStatusName(status) + kCollapsedSuffix;
	if (m_pUpdater->AnyDriveNeedsUpdate()) text += kDrivesCanBeUpdated;
	const std::string strNotice = m_pUpdater->GetManagerNotice();
	if (!strNotice.empty())
	{
		// After a bare status line, which already ends in spaces, the notice follows directly.
		// After the drives sentence, which ends in a period, two spaces are added first.
		if (!text.empty() && text.back() != ' ') text += "  ";
		text += strNotice;
	}
	// A frozen update server must be visible even with the panel collapsed.
	ICtrlFile *pCtrl = m_pWorker ? m_pWorker->GetCtrlFile() : nullptr;
	// With no worker or no control file, the age line is left out.
	const std::string strAge =
	    pCtrl ? CtrlAgeLine(pCtrl->GetIssued(), static_cast<int64_t>(std::time(nullptr))) : std::string();
	if (!strAge.empty())
	{
		if (!text.empty() && text.back() != ' ') text += "  ";
		text += strAge;
	}
	// Each recent-update line gets a two-space gap unless nothing has been written yet.
	for (const std::string &line : m_pUpdater->GetRecentUpdateLines())
		text += (text.empty() ? "" : "  ") + line;
	return text;
}

// Unlike NeedsAttention, a manager update that is only offered does not count as work.
bool UpdateDrawer::IsWorking()
{
	int status = m_pUpdater->GetStatus(UPDATE_KIND_MANAGER);
	// A drive's install shows its progress as the manager's does.
	return status == STATUS_DOWNLOADING || status == STATUS_INSTALLING || m_pUpdater->IsInstalling();
}

bool UpdateDrawer::IsInstalling()
{
	return m_pUpdater->IsInstalling();
}

double UpdateDrawer::GetProgress()
{
	return m_pUpdater->GetDownloadProgress();
}

bool UpdateDrawer::IsExpanded()
{
	return m_pConfig->GetUpdatesExpanded();
}

void UpdateDrawer::ToggleExpanded()
{
	m_pConfig->SetUpdatesExpanded(!IsExpanded());
}

bool UpdateDrawer::IsIdle()
{
	return !m_pState->IsBusy();
}

void UpdateDrawer::UpdateAll()
{
	m_pUpdater->StartUpdate();
}

void UpdateDrawer::Cancel()
{
	m_pUpdater->CancelUpdate();
}

bool UpdateDrawer::NeedsRestart()
{
	return m_pUpdater->GetStatus(UPDATE_KIND_MANAGER) == STATUS_NEEDS_RESTART;
}

// Only roots the worker still lists are checked, so an install whose drive has left that list is
// not reported.
std::set<std::wstring> UpdateDrawer::GetDrivesBeingUpdated()
{
	std::set<std::wstring> setDrives;
	for (const std::wstring &root : m_pWorker->GetDriveRoots())
		if (m_pState->FindInstall(root)) setDrives.insert(root);
	return setDrives;
}

std::shared_ptr<IUpdateDrawer> CreateUpdateDrawer(IUpdater *pUpdater, IUpdaterState *pState, IConfig *pConfig,
                                                  IWorker *pWorker)
{
	return KivMakeShared<UpdateDrawer>(pUpdater, pState, pConfig, pWorker);
}
