/*
 * Declares the store of download and install records behind IUpdaterState; CreateUpdaterState
 * makes it empty, and DeleteThis releases it because the destructor is private.
 */
#pragma once

#include "IUpdaterState.h"
#include "KivDeleter.h"

#include <map>

/// IUpdaterState over two ordered maps. Create it with CreateUpdaterState.
class UpdaterState : public IUpdaterState, public KivDeleter
{
public:
	DownloadRecord *FindDownload(int kind) override;
	void SetDownload(int kind, const DownloadRecord &record) override;
	void RemoveDownload(int kind) override;
	InstallRecord *FindInstall(const std::wstring &path) override;
	void SetInstall(const std::wstring &path, const InstallRecord &record) override;
	void RemoveInstall(const std::wstring &path) override;
	std::vector<std::wstring> GetInstallPaths() override;
	bool IsBusy() override;
	bool IsManifestCached() override { return m_bManifestCached; }
	void SetManifestCached(bool bCached) override { m_bManifestCached = bCached; }

	void DeleteThis() override { delete this; }

private:
	// Private, so the object cannot be deleted directly or made on the stack; DeleteThis ends it.
	~UpdaterState() override = default;

	std::map<int, DownloadRecord> m_mapDownloads;
	std::map<std::wstring, InstallRecord> m_mapInstalls;
	// Only records whether a manifest was read; the caller that sets the flag holds the manifest
	// object itself.
	bool m_bManifestCached = false;
};

/// Makes an empty store.
std::shared_ptr<IUpdaterState> CreateUpdaterState();
