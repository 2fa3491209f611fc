/*
 * Holds the updater's records in memory: downloads keyed by kind and installs keyed by path, each
 * in an ordered map, plus a manifest-cached flag. Find returns a pointer into the map or null, Set
 * adds or overwrites, and Remove throws when the key is absent.
 */
#include "UpdaterState.h"

#include <stdexcept>

namespace
{
const char kKeyNotFound[] = "Key cannot be found";
}

std::string GetStatusName(int status)
{
	switch (status)
	{
	case STATUS_CHECKING:
		return "checking";
	case STATUS_UNAVAILABLE:
		return "unavailable";
	case STATUS_AVAILABLE:
		return "available";
	case STATUS_DOWNLOADING:
		return "downloading";
	case STATUS_NEEDS_RESTART:
		return "downloaded (needs restart)";
	case STATUS_INSTALLING:
		return "installing";
	case STATUS_INSTALLED:
		return "installed";
	default:
		// Any status not listed above, unknown values included, reads as error.
		return "error";
	}
}

DownloadRecord *UpdaterState::FindDownload(int kind)
{
	auto it = m_mapDownloads.find(kind);
	// The pointer stays valid until that key is erased, because inserting other keys does not move
	// the nodes of a std::map.
	return it == m_mapDownloads.end() ? nullptr : &it->second;
}

void UpdaterState::SetDownload(int kind, const DownloadRecord &record)
{
	m_mapDownloads[kind] = record;
}

void UpdaterState::RemoveDownload(int kind)
{
	if (m_mapDownloads.erase(kind) == 0) throw std::runtime_error(kKeyNotFound);
}

InstallRecord *UpdaterState::FindInstall(const std::wstring &path)
{
	auto it = m_mapInstalls.find(path);
	return it == m_mapInstalls.end() ? nullptr : &it->second;
}

void UpdaterState::SetInstall(const std::wstring &path, const InstallRecord &record)
{
	m_mapInstalls[path] = record;
}

void UpdaterState::RemoveInstall(const std::wstring &path)
{
	if (m_mapInstalls.erase(path) == 0) throw std::runtime_error(kKeyNotFound);
}

std::vector<std::wstring> UpdaterState::GetInstallPaths()
{
	std::vector<std::wstring> paths;
	// Paths come out in the map's sorted wstring order.
	for (const auto &item : m_mapInstalls)
		paths.push_back(item.first);
	return paths;
}

bool UpdaterState::IsBusy()
{
	return !m_mapDownloads.empty() || !m_mapInstalls.empty();
}

std::shared_ptr<IUpdaterState> CreateUpdaterState()
{
	return KivMakeShared<UpdaterState>();
}
