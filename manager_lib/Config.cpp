/*
 * Keeps the settings as a sorted map from key to text and stores them as a JSON file whose single
 * section object holds every value as a string. Each public accessor takes the mutex and then
 * calls the unlocked helpers ReadBool, ReadText, WriteBool and WriteText; BuildText and ParseText
 * turn the map into text and back. Load remembers in m_strKeepPath a file it could not read or
 * parse, and Save refuses to write to that same path, so settings the store never saw are not
 * replaced by defaults. Booleans are stored as "0" and "1", numbers as decimal text.
 */
#include "Config.h"

#include "FileUtil.h"
#include "kiv_json.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace
{
const char kMsgSaveFailed[] = "Save failed";
const char kMsgUnableToCreate[] = "Unable to create config file";
const char kMsgNoConfigSection[] = "Settings file has no 'config_v1' object";
const char kMsgCacheFolder[] = "Could not create Korvel cache folder";
const char kMsgUnreadable[] = "Unable to read the settings file ";
const char kMsgDamaged[] = "The settings file is damaged: ";
const char kMsgRunningOnDefaults[] =
    ". Korvel Manager runs on its default settings and leaves the file as it is.";
const char kMsgKeptUnsaved[] =
    "Settings not saved: the settings file could not be read at start and is left as it is: ";

const wchar_t kSectionName[] = L"config_v1";

// Appends `text` as the body of a JSON string (without the quotes), escaped
// as the program's JSON writer escapes keys and strings.
void AppendEscaped(std::wstring &out, const std::wstring &text)
{
	for (wchar_t c : text)
	{
		switch (c)
		{
		case L'\b':
			out += L"\\b";
			break;
		case L'\t':
			out += L"\\t";
			break;
		case L'\n':
			out += L"\\n";
			break;
		case L'\f':
			out += L"\\f";
			break;
		case L'\r':
			out += L"\\r";
			break;
		case L'"':
			out += L"\\\"";
			break;
		case L'\\':
			out += L"\\\\";
			break;
		default:
			if (c >= 0 && c < 32)
			{
				const std::string hex = IToStr(static_cast<int32_t>(c), 16, 4);
				out += L"\\u";
				out.append(hex.begin(), hex.end());
			}
			else
			{
				// Characters from 32 upward, non-ASCII ones included, are copied unchanged;
				// BuildText encodes them to UTF-8 at the end.
				out += c;
			}
		}
	}
}

// True when `folder` names an existing folder this process may create files in.
bool IsWritableFolder(const std::wstring &folder)
{
	std::string path;
	if (!TryWStrToUtf8(folder, path)) return false;
	// Creating a file in a folder needs both write and search permission on it, hence W_OK with
	// X_OK.
	return access(path.c_str(), W_OK | X_OK) == 0;
}

// A URL as stored, without the trailing slashes that would double the '/' of
// the paths appended to it.
std::string TrimTrailingSlashes(std::string url)
{
	// For example "a/b//" becomes "a/b"; a value of only slashes becomes empty, which ReadUrl
	// replaces with its default.
	while (!url.empty() && url.back() == '/')
		url.pop_back();
	return url;
}
} // namespace

// The mutex is created here, and m_pMutex points at it for the locks each accessor takes.
Config::Config() : m_pMutexOwner(CreateThreadMutex()), m_pMutex(m_pMutexOwner.get()) {}

Config::~Config() = default;

void Config::DeleteThis()
{
	delete this;
}

// Produces {"config_v1":{"key":"value",...}} with keys in the map's sorted order; an empty map
// gives {"config_v1":{}}. Callers hold the mutex.
std::string Config::BuildText() const
{
	std::wstring text = L"{\"";
	text += kSectionName;
	text += L"\":{";
	// bFirst places commas only between members, never before the first.
	bool bFirst = true;
	for (const auto &entry : m_mapValues)
	{
		if (!bFirst) text += L',';
		bFirst = false;
		text += L'"';
		AppendEscaped(text, entry.first);
		text += L"\":\"";
		AppendEscaped(text, entry.second);
		text += L'"';
	}
	text += L"}}";
	return WStrToUtf8(text);
}

void Config::ParseText(const std::string &strText)
{
	kiv_json_doc doc;
	kiv_json_ptr pRoot = doc.Parse(strText);
	// The parser's own message is thrown; Load wraps it in its damaged-file message.
	if (!pRoot) throw std::runtime_error(doc.GetLastError());

	kiv_json_map mapRoot = AsObject(pRoot)->GetMap();
	kiv_json_ptr pSection = mapRoot[kSectionName];
	// A missing section shows up as a null pointer here and is reported with kMsgNoConfigSection.
	if (!pSection) throw std::runtime_error(kMsgNoConfigSection);

	// Values are collected aside and swapped in only when every one was read,
	// so a damaged file never leaves the store half loaded (it would be saved
	// that way at exit and the user's remaining settings lost).
	std::map<std::wstring, std::wstring> mapValues;
	for (const auto &member : AsObject(pSection)->GetMembers())
		mapValues[member.first] = AsString(member.second)->GetValue();
	m_mapValues.swap(mapValues);
}

bool Config::ReadBool(const std::wstring &strKey) const
{
	auto it = m_mapValues.find(strKey);
	if (it == m_mapValues.end()) return false;
	// Any stored number other than 0 reads as true; a missing key reads as false, so a setting
	// never written takes its false default.
	return StrToU(WStrToUtf8(it->second), 10) != 0;
}

void Config::WriteBool(const std::wstring &strKey, bool bValue)
{
	// Stored as "1" or "0".
	m_mapValues[strKey] = Utf8ToWStr(UToStr(static_cast<uint32_t>(bValue ? 1 : 0), 10, 0));
}

std::string Config::ReadText(const std::wstring &strKey) const
{
	auto it = m_mapValues.find(strKey);
	if (it == m_mapValues.end()) return std::string();
	return WStrToUtf8(it->second);
}

void Config::WriteText(const std::wstring &strKey, const std::string &strValue)
{
	m_mapValues[strKey] = Utf8ToWStr(strValue);
}

std::string Config::ReadUrl(const std::wstring &strKey, const char *szDefault) const
{
	// An empty value would leave the program without a server; take the default.
	std::string url = TrimTrailingSlashes(ReadText(strKey));
	if (url.empty()) return szDefault;
	return url;
}

void Config::SaveToStream(IBlockingStream &stream)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	const std::string text = BuildText();
	// Writing starts at the beginning of the stream; a write of fewer bytes than the text throws
	// kMsgSaveFailed.
	stream.Seek(0, 0);
	if (stream.Write(text.data(), text.size()) != text.size()) throw std::runtime_error(kMsgSaveFailed);
}

void Config::LoadFromStream(IBlockingStream &stream)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	stream.Seek(0, 0);
	// ParseText either replaces every value or throws and leaves them as they were; unlike Load,
	// this path does not set m_strKeepPath.
	ParseText(ReadAll(&stream));
}

void Config::Save(const std::wstring &folder)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	const std::wstring path = GetConfigFilePath(folder);
	// A file that could not be read or parsed holds settings this store never
	// saw (server addresses, the user's own keys); writing the defaults over
	// it would lose them.
	if (!m_strKeepPath.empty() && path == m_strKeepPath)
		throw std::runtime_error(kMsgKeptUnsaved + PathForMessage(path));
	// Built under the lock, so the text reflects one state of the map.
	const std::string text = BuildText();
	// The file is replaced in one step: a failed or short write leaves the
	// previous settings file as it was.
	if (KivReplaceFileAtomically(path, text)) return;
	// After a failed replace the folder is checked only to choose the message: one the process
	// cannot write in gives kMsgUnableToCreate, anything else kMsgSaveFailed.
	if (!IsWritableFolder(folder)) throw std::runtime_error(kMsgUnableToCreate);
	throw std::runtime_error(kMsgSaveFailed);
}

void Config::Load(const std::wstring &folder)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	const std::wstring path = GetConfigFilePath(folder);
	// Only a file that does not exist at all is a first start.
	if (PathIsMissing(path)) return;
	std::shared_ptr<IBlockingStream> pStream = OpenFileStream(path, KIV_OPEN_READ);
	if (!pStream)
	{
		// errno is copied at once, before building the message can change it.
		const int error = errno;
		// Remembering the path makes a later Save to the same folder throw instead of overwriting
		// the unreadable file; the store keeps its defaults.
		m_strKeepPath = path;
		throw std::runtime_error(kMsgUnreadable + PathForMessage(path) + ": " + std::strerror(error) +
		                         kMsgRunningOnDefaults);
	}
	try
	{
		// A damaged file leaves the defaults in place, because ParseText swaps values in only
		// after reading all of them.
		ParseText(ReadAll(pStream));
	}
	catch (const std::exception &e)
	{
		m_strKeepPath = path;
		throw std::runtime_error(kMsgDamaged + PathForMessage(path) + " (" + e.what() + ")" +
		                         kMsgRunningOnDefaults);
	}
}

bool Config::GetUpdatesExpanded()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadBool(ConfigKey::kUpdatesExpanded);
}

void Config::SetUpdatesExpanded(bool bExpanded)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteBool(ConfigKey::kUpdatesExpanded, bExpanded);
}

std::string Config::GetCtrlLastModified()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadText(ConfigKey::kCtrlLastModified);
}

void Config::SetCtrlLastModified(const std::string &strValue)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteText(ConfigKey::kCtrlLastModified, strValue);
}

std::string Config::GetCtrlETag()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadText(ConfigKey::kCtrlETag);
}

void Config::SetCtrlETag(const std::string &strValue)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteText(ConfigKey::kCtrlETag, strValue);
}

int64_t Config::GetCtrlIssued()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	const std::string strValue = ReadText(ConfigKey::kCtrlIssued);
	// At most 18 digits, so stoll cannot overflow int64_t, whose maximum has 19; a sign, space or
	// empty value reads as 0, so "-5" gives 0 and "1700" gives 1700.
	if (strValue.empty() || strValue.size() > 18 ||
	    strValue.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	return static_cast<int64_t>(std::stoll(strValue));
}

void Config::SetCtrlIssued(int64_t iIssued)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	// Zero or a negative value is stored as empty text, which GetCtrlIssued reads back as 0.
	WriteText(ConfigKey::kCtrlIssued, iIssued > 0 ? std::to_string(iIssued) : std::string());
}

bool Config::GetShowAdvanced()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadBool(ConfigKey::kShowAdvanced);
}

void Config::SetShowAdvanced(bool bShow)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteBool(ConfigKey::kShowAdvanced, bShow);
}

bool Config::GetUseStableBuilds()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	// Stored inverted under kDevEnabled, so a missing key, which ReadBool reads as false, means
	// stable builds.
	return !ReadBool(ConfigKey::kDevEnabled);
}

void Config::SetUseStableBuilds(bool bStable)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteBool(ConfigKey::kDevEnabled, !bStable);
}

std::string Config::GetUpdateServerUrl()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadUrl(ConfigKey::kUpdateServerUrl, kDefaultUpdateServerUrl);
}

void Config::SetUpdateServerUrl(const std::string &strUrl)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	// Stored as given; trailing slashes are trimmed only when ReadUrl reads it back.
	WriteText(ConfigKey::kUpdateServerUrl, strUrl);
}

std::string Config::GetDiscDatabaseUrl()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadUrl(ConfigKey::kDiscDatabaseUrl, kDefaultDiscDatabaseUrl);
}

void Config::SetDiscDatabaseUrl(const std::string &strUrl)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteText(ConfigKey::kDiscDatabaseUrl, strUrl);
}

std::string Config::GetManagerVersion()
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	return ReadText(ConfigKey::kManagerVersion);
}

void Config::SetManagerVersion(const std::string &strVersion)
{
	auto lock = CreateThreadMutexSafe(m_pMutex);
	WriteText(ConfigKey::kManagerVersion, strVersion);
}

std::shared_ptr<Config> CreateConfig()
{
	return KivMakeShared<Config>();
}

std::wstring GetConfigFilePath(const std::wstring &folder)
{
	std::wstring name;
	const std::string narrow = kConfigFileName;
	// Widens the name char by char, with no UTF-8 decoding.
	name.assign(narrow.begin(), narrow.end());
	return folder + L"/" + name;
}

std::wstring GetCacheFolder()
{
	const std::string narrow = kCacheFolderName;
	std::wstring path;
	// A false return from GetDocumentsFolder throws kMsgCacheFolder; otherwise path holds the
	// folder's full path.
	if (!GetDocumentsFolder(std::wstring(narrow.begin(), narrow.end()), path))
		throw std::runtime_error(kMsgCacheFolder);
	return path;
}
