#pragma once

#include "IUpdateDrawer.h"
#include "KivDeleter.h"

#include <memory>

class IConfig;
class IUpdater;
class IUpdaterState;
class IWorker;

/// IUpdateDrawer over the updater, the update states and the settings.
class UpdateDrawer : public IUpdateDrawer, public KivDeleter
{
public:
	/// The worker is taken for the factory's fixed signature but not kept:
	/// the drawer learns about drives only through the updater.
	UpdateDrawer(IUpdater *pUpdater, IUpdaterState *pState, IConfig *pConfig, IWorker *pWorker);

	bool NeedsAttention() override;
	std::string GetText() override;
	bool IsWorking() override;
	bool IsInstalling() override;
	double GetProgress() override;
	bool IsExpanded() override;
	void ToggleExpanded() override;
	bool IsIdle() override;
	void UpdateAll() override;
	void Cancel() override;
	bool NeedsRestart() override;
	std::set<std::wstring> GetDrivesBeingUpdated() override;

	void DeleteThis() override { delete this; }

private:
	~UpdateDrawer() override = default;

	IUpdater *m_pUpdater;
	IUpdaterState *m_pState;
	IConfig *m_pConfig;
	IWorker *m_pWorker; ///< control file, for the age of the update information
};

/// Makes the drawer (collaborators not owned).
std::shared_ptr<IUpdateDrawer> CreateUpdateDrawer(IUpdater *pUpdater, IUpdaterState *pState, IConfig *pConfig,
                                                  IWorker *pWorker);
