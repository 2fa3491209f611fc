#pragma once

// The settings store and the cache folder that holds it.

#include "IConfig.h"
#include "KivDeleter.h"

#include <map>
#include <memory>
#include <string>

class KivThreadMutex;

/// Name of the settings file inside the folder given to Load and Save.
inline constexpr const char kConfigFileName[] = "config.json.txt";
/// Name of the cache folder inside the user's documents folder.
inline constexpr const char kCacheFolderName[] = "KorvelCache";
/// Update server used when the settings name none.
inline constexpr const char kDefaultUpdateServerUrl[] = "http://updates.korvel.example";
/// Disc database server used when the settings name none.
inline constexpr const char kDefaultDiscDatabaseUrl[] = "http://discdb.korvel.example";

/// Keys of the settings file.
namespace ConfigKey
{
inline constexpr const wchar_t kUpdatesExpanded[] = L"UpdatesExpanded";
inline constexpr const wchar_t kShowAdvanced[] = L"ShowAdvanced";
inline constexpr const wchar_t kDevEnabled[] = L"DevEnabled";
inline constexpr const wchar_t kCtrlLastModified[] = L"CtrlLastModified";
inline constexpr const wchar_t kCtrlETag[] = L"CtrlETag";
inline constexpr const wchar_t kCtrlIssued[] = L"CtrlIssued";
inline constexpr const wchar_t kUpdateServerUrl[] = L"UpdateServerUrl";
inline constexpr const wchar_t kDiscDatabaseUrl[] = L"DiscDatabaseUrl";
inline constexpr const wchar_t kManagerVersion[] = L"ManagerVersion";
} // namespace ConfigKey

/// The settings store: every value is text, kept in a map sorted by key.
/// Keys it does not know are kept and written back. Create it with
/// CreateConfig; it is released through KivDeleter.
class Config : public KivDeleter, public IConfig
{
public:
	/// Empty store (every getter returns its default). When its mutex cannot
	/// be created, every operation throws "Safe mutex lock failed".
	Config();

	void DeleteThis() override;

	void SaveToStream(IBlockingStream &stream) override;
	void LoadFromStream(IBlockingStream &stream) override;
	void Save(const std::wstring &folder) override;
	void Load(const std::wstring &folder) override;

	bool GetUpdatesExpanded() override;
	void SetUpdatesExpanded(bool bExpanded) override;
	std::string GetCtrlLastModified() override;
	void SetCtrlLastModified(const std::string &strValue) override;
	std::string GetCtrlETag() override;
	void SetCtrlETag(const std::string &strValue) override;
	int64_t GetCtrlIssued() override;
	void SetCtrlIssued(int64_t iIssued) override;
	bool GetShowAdvanced() override;
	void SetShowAdvanced(bool bShow) override;
	bool GetUseStableBuilds() override;
	void SetUseStableBuilds(bool bStable) override;
	std::string GetUpdateServerUrl() override;
	void SetUpdateServerUrl(const std::string &strUrl) override;
	std::string GetDiscDatabaseUrl() override;
	void SetDiscDatabaseUrl(const std::string &strUrl) override;
	std::string GetManagerVersion() override;
	void SetManagerVersion(const std::string &strVersion) override;

private:
	~Config() override;
	Config(const Config &) = delete;
	Config &operator=(const Config &) = delete;

	// The helpers below expect the caller to hold the lock.
	std::string BuildText() const;
	void ParseText(const std::string &strText);
	bool ReadBool(const std::wstring &strKey) const;
	void WriteBool(const std::wstring &strKey, bool bValue);
	std::string ReadText(const std::wstring &strKey) const;
	void WriteText(const std::wstring &strKey, const std::string &strValue);
	std::string ReadUrl(const std::wstring &strKey, const char *szDefault) const;

	std::shared_ptr<KivThreadMutex> m_pMutexOwner;
	KivThreadMutex *m_pMutex = nullptr;
	std::map<std::wstring, std::wstring> m_mapValues;
	/// The settings file that Load found but could not read or parse; Save
	/// leaves it as it is.
	std::wstring m_strKeepPath;
};

/// Makes a new, empty settings store.
std::shared_ptr<Config> CreateConfig();

/// Path of the settings file in `folder`: folder + "/" + kConfigFileName.
std::wstring GetConfigFilePath(const std::wstring &folder);

/// The cache folder: the user's documents folder + "/KorvelCache", created
/// (mode 0700, with missing parents) when absent. Throws std::runtime_error
/// "Could not create Korvel cache folder" when it cannot be created.
std::wstring GetCacheFolder();
