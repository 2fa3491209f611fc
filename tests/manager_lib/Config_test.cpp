/*
 * Tests the settings store, which reads a "config_v1" JSON object from config.json.txt in a given
 * folder (or from any stream), offers typed getters and setters over its text values, and saves
 * them back as one line with keys in sorted order. The helpers drive it through memory streams, a
 * redirected HOME and a lowered file-size limit that makes writes fail as they would on a full
 * disk. The tests cover first-start defaults, escaping, how booleans are read, failed loads and
 * saves that leave both the values and the previous file unchanged, and unusable files that are
 * reported by name and never written over. One of these cases runs a second time as an ordinary
 * user.
 */
#include "Config.h"

#include "as_user.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
// Load and Save look for this name inside whatever folder they are given.
const std::string kFileName = "config.json.txt";

// Loads `text` through a memory stream; returns the exception's message, or
// "" when the load succeeded.
std::string LoadText(IConfig &config, const std::string &text)
{
	// Only std::runtime_error is caught here, so any other exception type escapes to the test and
	// fails it.
	std::shared_ptr<IBlockingStream> pStream = CreateMemStream(text.data(), text.size());
	try
	{
		config.LoadFromStream(*pStream);
	}
	catch (const std::runtime_error &e)
	{
		return e.what();
	}
	return "";
}

// The settings text as SaveToStream writes it.
std::string SavedText(IConfig &config)
{
	std::shared_ptr<IBlockingStream> pStream = CreateMemStream();
	config.SaveToStream(*pStream);
	// Seeks back to offset 0 so that ReadAll returns the saved text instead of starting at the end
	// where the write stopped.
	pStream->Seek(0, 0);
	return ReadAll(pStream);
}

// Sets HOME for the life of the object and restores it afterwards.
class ScopedHome
{
public:
	explicit ScopedHome(const std::string &home)
	{
		// Records whether HOME was set at all, so that the destructor can unset it again instead
		// of leaving it set to an empty string.
		const char *szOld = getenv("HOME");
		m_bHadOld = szOld != nullptr;
		if (m_bHadOld) m_strOld = szOld;
		setenv("HOME", home.c_str(), 1);
	}
	~ScopedHome()
	{
		if (m_bHadOld)
			setenv("HOME", m_strOld.c_str(), 1);
		else
			unsetenv("HOME");
	}

private:
	bool m_bHadOld = false;
	std::string m_strOld;
};

// Limits the size of files this process may write, for the life of the
// object, so that writes beyond it fail as on a full disk (EFBIG).
class ScopedFileSizeLimit
{
public:
	explicit ScopedFileSizeLimit(rlim_t limit)
	{
		getrlimit(RLIMIT_FSIZE, &m_old);
		// SIGXFSZ is ignored before the limit is lowered, because a write past RLIMIT_FSIZE
		// otherwise raises that signal and its default action ends the process; while it is
		// ignored, the write fails with EFBIG instead.
		m_pOldHandler = signal(SIGXFSZ, SIG_IGN);
		rlimit r = m_old;
		// Only the soft limit changes; the hard limit is copied from the saved values, so the
		// destructor can raise the soft limit again.
		r.rlim_cur = limit;
		// If setrlimit fails, ok() reports false and the tests stop with ASSERT instead of running
		// without a limit.
		m_bOk = setrlimit(RLIMIT_FSIZE, &r) == 0;
	}
	~ScopedFileSizeLimit()
	{
		setrlimit(RLIMIT_FSIZE, &m_old);
		signal(SIGXFSZ, m_pOldHandler);
	}
	bool ok() const { return m_bOk; }

private:
	rlimit m_old{};
	void (*m_pOldHandler)(int) = nullptr;
	bool m_bOk = false;
};
} // namespace

// Load on an empty folder is a first start and leaves every value at its default.
TEST(Config, FirstStartGivesDefaultsAndSaveCreatesTheFile)
{
	TempDir dir;
	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->Load(dir.wpath());

	EXPECT_FALSE(pConfig->GetUpdatesExpanded());
	EXPECT_FALSE(pConfig->GetShowAdvanced());
	EXPECT_TRUE(pConfig->GetUseStableBuilds());
	EXPECT_EQ("", pConfig->GetCtrlLastModified());
	EXPECT_EQ("", pConfig->GetCtrlETag());
	EXPECT_EQ("http://updates.korvel.example", pConfig->GetUpdateServerUrl());
	EXPECT_EQ("http://discdb.korvel.example", pConfig->GetDiscDatabaseUrl());

	pConfig->Save(dir.wpath());
	// Values that still equal their defaults are not written, so this save yields an empty
	// config_v1 object.
	EXPECT_EQ("{\"config_v1\":{}}", ReadTextFile(dir.file(kFileName)));
}

TEST(Config, SaveWritesExactlyOneLineInKeyOrder)
{
	TempDir dir;
	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->Load(dir.wpath());
	pConfig->SetUpdatesExpanded(true);
	// UseStableBuilds is stored inverted as DevEnabled: false here is saved as "1". Booleans are
	// saved as "1" or "0".
	pConfig->SetUseStableBuilds(false);
	pConfig->Save(dir.wpath());
	EXPECT_EQ("{\"config_v1\":{\"DevEnabled\":\"1\",\"UpdatesExpanded\":\"1\"}}",
	          ReadTextFile(dir.file(kFileName)));

	pConfig->SetShowAdvanced(true);
	pConfig->SetCtrlLastModified("Tue, 01 Dec 2026 10:00:00 GMT");
	pConfig->SetCtrlETag("e1");
	// A key that has been set stays in the file once it is false, saved as "0" rather than
	// dropped. Compare the first save, where a default value left no key at all.
	pConfig->SetUpdatesExpanded(false);
	pConfig->Save(dir.wpath());
	EXPECT_EQ("{\"config_v1\":{\"CtrlETag\":\"e1\",\"CtrlLastModified\":\"Tue, 01 Dec 2026 10:00:00 "
	          "GMT\",\"DevEnabled\":\"1\",\"ShowAdvanced\":\"1\",\"UpdatesExpanded\":\"0\"}}",
	          ReadTextFile(dir.file(kFileName)));
}

TEST(Config, TextValuesAreEscapedAndReadBackUnchanged)
{
	TempDir dir;
	// The quote and the backslash must be escaped in the file.
	const std::string etag = "W/\"abc\\def\"";
	const std::string odd = "tab\there\x01 caf\xC3\xA9 / end";
	{
		std::shared_ptr<Config> pConfig = CreateConfig();
		pConfig->SetCtrlETag(etag);
		pConfig->SetCtrlLastModified(odd);
		pConfig->Save(dir.wpath());
	}
	EXPECT_EQ(
	    "{\"config_v1\":{\"CtrlETag\":\"W/\\\"abc\\\\def\\\"\",\"CtrlLastModified\":\"tab\\there\\u0001 "
	    "caf\xC3\xA9 / end\"}}",
	    ReadTextFile(dir.file(kFileName)));

	std::shared_ptr<Config> pLoaded = CreateConfig();
	pLoaded->Load(dir.wpath());
	EXPECT_EQ(etag, pLoaded->GetCtrlETag());
	EXPECT_EQ(odd, pLoaded->GetCtrlLastModified());
}

TEST(Config, BooleansAreReadAsDecimalNumbers)
{
	struct Case
	{
		const char *value;
		bool expected;
	};
	// Only leading decimal digits count: "7x" reads as 7 (true) and "00" as 0 (false), while words
	// and "" read as false.
	const Case cases[] = {{"1", true},    {"10", true},    {"7x", true}, {"0", false},
	                      {"yes", false}, {"true", false}, {"", false},  {"00", false}};
	for (const Case &c : cases)
	{
		std::shared_ptr<Config> pConfig = CreateConfig();
		const std::string value = c.value;
		ASSERT_EQ("", LoadText(*pConfig, "{\"config_v1\":{\"UpdatesExpanded\":\"" + value +
		                                     "\",\"ShowAdvanced\":\"" + value + "\",\"DevEnabled\":\"" +
		                                     value + "\"}}"));
		EXPECT_EQ(c.expected, pConfig->GetUpdatesExpanded()) << value;
		EXPECT_EQ(c.expected, pConfig->GetShowAdvanced()) << value;
		// GetUseStableBuilds is the negation of DevEnabled, so it is the opposite of the other two
		// getters.
		EXPECT_EQ(!c.expected, pConfig->GetUseStableBuilds()) << value;
	}
}

TEST(Config, FailedLoadsReportAndLeaveEveryValueAsItWas)
{
	struct Case
	{
		const char *text;
		const char *message; // exact, or the start for parser errors
		bool bPrefixOnly;
	};
	// Each case starts from UpdatesExpanded true and CtrlETag "keep". The saved text must be the
	// same after the failed load, so no member parsed before the error may be applied.
	const Case cases[] = {
	    {"", "Parse error: ", true},
	    {"{\"config_v1\":{\"DevEnabled\":\"1\"}", "Parse error: ", true},
	    {"[\"config_v1\"]", "Invalid JSON cast", false},
	    {"{\"config_v1\":[]}", "Invalid JSON cast", false},
	    {"{\"config_v1\":\"x\"}", "Invalid JSON cast", false},
	    // A number where a string belongs; the earlier members must not be kept either.
	    {"{\"config_v1\":{\"DevEnabled\":\"1\",\"ShowAdvanced\":1}}", "Invalid JSON cast", false},
	    {"{\"config_v1\":{\"CtrlETag\":null}}", "Invalid JSON cast", false},
	    {"{}", "Settings file has no 'config_v1' object", false},
	    {"{\"config_v2\":{\"DevEnabled\":\"1\"}}", "Settings file has no 'config_v1' object", false},
	};
	for (const Case &c : cases)
	{
		std::shared_ptr<Config> pConfig = CreateConfig();
		pConfig->SetUpdatesExpanded(true);
		pConfig->SetCtrlETag("keep");
		const std::string before = SavedText(*pConfig);

		const std::string message = LoadText(*pConfig, c.text);
		// rfind(prefix, 0) returns 0 only when the message starts with the prefix.
		if (c.bPrefixOnly)
			EXPECT_EQ(0u, message.rfind(c.message, 0)) << c.text << " gave: " << message;
		else
			EXPECT_EQ(c.message, message) << c.text;
		EXPECT_EQ(before, SavedText(*pConfig)) << c.text;
	}
}

TEST(Config, LoadReplacesValuesAndKeepsUnknownKeys)
{
	TempDir dir;
	// "Zeta" appears twice and its later value, "later", wins. The unknown keys Alpha and Zeta are
	// kept and saved in key order, and other_section is dropped on save.
	WriteTextFile(dir.file(kFileName),
	              "{\"config_v1\":{\"Zeta\":\"z\",\"ShowAdvanced\":\"1\",\"Alpha\":\"caf\xC3\xA9\","
	              "\"Zeta\":\"later\"},\"other_section\":{\"x\":1}}");
	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->SetUpdatesExpanded(true); // not in the file: gone after the load
	pConfig->Load(dir.wpath());
	EXPECT_TRUE(pConfig->GetShowAdvanced());
	EXPECT_FALSE(pConfig->GetUpdatesExpanded());

	pConfig->Save(dir.wpath());
	EXPECT_EQ("{\"config_v1\":{\"Alpha\":\"caf\xC3\xA9\",\"ShowAdvanced\":\"1\",\"Zeta\":\"later\"}}",
	          ReadTextFile(dir.file(kFileName)));
}

TEST(Config, StartWithoutDevSwitchRewritesDevEnabled)
{
	// What start-up and exit do: load, record the switch, save.
	TempDir dir;
	// DevEnabled "1" in the file makes GetUseStableBuilds false.
	WriteTextFile(dir.file(kFileName), "{\"config_v1\":{\"DevEnabled\":\"1\"}}");
	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->Load(dir.wpath());
	EXPECT_FALSE(pConfig->GetUseStableBuilds());
	pConfig->SetUseStableBuilds(true);
	pConfig->Save(dir.wpath());
	// Setting the switch back to true rewrites the key as "0" instead of removing it.
	EXPECT_EQ("{\"config_v1\":{\"DevEnabled\":\"0\"}}", ReadTextFile(dir.file(kFileName)));
}

TEST(Config, ServerUrlsComeFromTheFileAndSurviveSave)
{
	TempDir dir;
	// The disc database URL in the file ends with a slash; the getter returns it without that
	// slash.
	WriteTextFile(dir.file(kFileName), "{\"config_v1\":{\"DiscDatabaseUrl\":\"http://127.0.0.1:8081/\","
	                                   "\"UpdateServerUrl\":\"http://127.0.0.1:8080\"}}");
	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->Load(dir.wpath());
	EXPECT_EQ("http://127.0.0.1:8080", pConfig->GetUpdateServerUrl());
	// A trailing slash would double the one of the paths appended to it.
	EXPECT_EQ("http://127.0.0.1:8081", pConfig->GetDiscDatabaseUrl());

	pConfig->SetUpdateServerUrl("http://127.0.0.1:9090");
	pConfig->Save(dir.wpath());
	std::shared_ptr<Config> pLoaded = CreateConfig();
	pLoaded->Load(dir.wpath());
	EXPECT_EQ("http://127.0.0.1:9090", pLoaded->GetUpdateServerUrl());
	// The URL that was not touched survives the save and reload unchanged.
	EXPECT_EQ("http://127.0.0.1:8081", pLoaded->GetDiscDatabaseUrl());

	// An empty value leaves the program with the compiled-in server.
	pLoaded->SetDiscDatabaseUrl("");
	EXPECT_EQ("http://discdb.korvel.example", pLoaded->GetDiscDatabaseUrl());
}

TEST(Config, SaveToStreamReportsAShortWrite)
{
	TempDir dir;
	WriteTextFile(dir.file("read-only"), "old");
	// A stream opened for reading takes no bytes.
	std::shared_ptr<IBlockingStream> pStream = OpenFileStream(dir.wfile(L"read-only"), KIV_OPEN_READ);
	ASSERT_TRUE(pStream);
	std::shared_ptr<Config> pConfig = CreateConfig();
	try
	{
		// A stream that accepts fewer bytes than the text holds makes SaveToStream throw "Save
		// failed".
		pConfig->SaveToStream(*pStream);
		FAIL() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ("Save failed", e.what());
	}
}

TEST(Config, FailedSaveKeepsThePreviousFile)
{
	TempDir dir;
	const std::string previous = "{\"config_v1\":{\"ShowAdvanced\":\"1\"}}";
	WriteTextFile(dir.file(kFileName), previous);

	std::shared_ptr<Config> pConfig = CreateConfig();
	// The 4096-byte tag makes the saved text far longer than the 100-byte limit set below.
	pConfig->SetCtrlETag(std::string(4096, 'e'));
	{
		// Any file this process writes stops at 100 bytes, as on a full disk.
		ScopedFileSizeLimit limit(100);
		ASSERT_TRUE(limit.ok());
		try
		{
			pConfig->Save(dir.wpath());
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_STREQ("Save failed", e.what());
		}
	}
	// The failed save left the file's previous text in place.
	EXPECT_EQ(previous, ReadTextFile(dir.file(kFileName)));

	try
	{
		// When the folder does not exist, Save throws, and the check below shows that it does not
		// create the folder.
		pConfig->Save(dir.wfile(L"missing folder"));
		ADD_FAILURE() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ("Unable to create config file", e.what());
	}
	EXPECT_FALSE(PathExists(dir.file("missing folder")));
}

TEST(Config, CacheFolderIsCreatedInTheDocumentsFolder)
{
	// The home folder's name contains a space, so the path must survive a space.
	TempDir dir("korvel home");
	{
		ScopedHome home(dir.path());
		const std::wstring folder = GetCacheFolder();
		// The cache folder is HOME followed by /Documents/KorvelCache, and the call creates it.
		EXPECT_EQ(dir.wpath() + L"/Documents/KorvelCache", folder);
		EXPECT_TRUE(PathExists(dir.path() + "/Documents/KorvelCache"));
		EXPECT_EQ(folder, GetCacheFolder()); // existing folder: no error
	}
	WriteTextFile(dir.file("not-a-folder"), "x");
	{
		// HOME names a regular file, so the folders below it cannot be created and GetCacheFolder
		// throws.
		ScopedHome home(dir.file("not-a-folder"));
		try
		{
			GetCacheFolder();
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_STREQ("Could not create Korvel cache folder", e.what());
		}
	}
}

namespace
{
// What start-up and exit do with a settings file that cannot be used: the
// load reports the file by name, the values stay at their defaults, and the
// save at exit refuses to write over it.
void LoadAndSaveAsAtStartAndExit(const std::string &folder, const std::string &filePath)
{
	std::shared_ptr<Config> pConfig = CreateConfig();
	// ThrownMessage yields the exception's text, and "" when nothing was thrown (as the
	// missing-file case below expects).
	const std::string strLoad = ThrownMessage([&] { pConfig->Load(Utf8ToWStr(folder)); });
	EXPECT_NE(strLoad.find(filePath), std::string::npos) << "the message names the file: " << strLoad;
	// After the failed load, the values are still the compiled-in defaults.
	EXPECT_EQ(pConfig->GetUpdateServerUrl(), kDefaultUpdateServerUrl) << "runs on the defaults";
	pConfig->SetUseStableBuilds(true);
	// The save must also throw and name the file, which is kept as it was.
	const std::string strSave = ThrownMessage([&] { pConfig->Save(Utf8ToWStr(folder)); });
	EXPECT_NE(strSave.find(filePath), std::string::npos) << "the save names the kept file: " << strSave;
}

// This is the user's own text, including MyOwnKey, a key that Config does not know; byte-for-byte
// equality afterwards shows that nothing rewrote it.
const char kUsersSettings[] = "{\"config_v1\":{\"DiscDatabaseUrl\":\"http://127.0.0.1:8081\","
                              "\"MyOwnKey\":\"mine\",\"UpdateServerUrl\":\"http://127.0.0.1:8080\"}}";
} // namespace

TEST(ConfigUnusableFile, AnUnreadableFileIsReportedAndNeverWrittenOver)
{
	// In the child process run as the ordinary user, only the load and save check runs, with the
	// paths passed through the environment; the parent then checks the file.
	if (RunningAsOrdinaryUser())
	{
		LoadAndSaveAsAtStartAndExit(getenv("KORVEL_SETTINGS_FOLDER"), getenv("KORVEL_SETTINGS_FILE"));
		return;
	}
	if (!OrdinaryUserAvailable()) GTEST_SKIP() << OrdinaryUserUnavailableReason();

	// The user's own cache folder, with a settings file the user cannot read.
	TempDir dir("korvel-settings");
	const std::string strFile = dir.file(kFileName);
	WriteTextFile(strFile, kUsersSettings);
	GiveToOrdinaryUser(dir.path(), 0700);
	// The folder belongs to the user with mode 0700, and the file has mode 0000, so the user
	// cannot read it.
	GiveToOrdinaryUser(strFile, 0000);

	std::string strOutput;
	// Reruns this test as the ordinary user; exit status 0 means the child's expectations held.
	EXPECT_EQ(RunThisTestAsOrdinaryUser(
	              {{"KORVEL_SETTINGS_FOLDER", dir.path()}, {"KORVEL_SETTINGS_FILE", strFile}}, &strOutput),
	          0)
	    << strOutput;
	EXPECT_EQ(ReadTextFile(strFile), kUsersSettings);
	struct stat st;
	ASSERT_EQ(stat(strFile.c_str(), &st), 0);
	// Masking with 07777 compares the permission bits together with the setuid, setgid and sticky
	// bits; all of them must still be zero.
	EXPECT_EQ(st.st_mode & 07777, 0u) << "the file is left exactly as it was";
}

TEST(ConfigUnusableFile, ADamagedFileIsReportedAndNeverWrittenOver)
{
	const char *cases[] = {
	    "{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:8080\",", // cut short
	    "{\"config_v1\":{\"ShowAdvanced\":1}}",                           // a value not text
	    "{\"settings\":{}}",                                              // no config_v1
	};
	for (const char *szText : cases)
	{
		SCOPED_TRACE(szText);
		TempDir dir("korvel-settings");
		WriteTextFile(dir.file(kFileName), szText);
		LoadAndSaveAsAtStartAndExit(dir.path(), dir.file(kFileName));
		// Each damaged file still holds exactly the text written to it.
		EXPECT_EQ(ReadTextFile(dir.file(kFileName)), szText);
	}

	// A missing file is a first start: no message, and the save creates it.
	TempDir dir("korvel-settings");
	std::shared_ptr<Config> pConfig = CreateConfig();
	// A missing file makes Load throw nothing.
	EXPECT_EQ(ThrownMessage([&] { pConfig->Load(dir.wpath()); }), "");
	EXPECT_EQ(ThrownMessage([&] { pConfig->Save(dir.wpath()); }), "");
	EXPECT_TRUE(PathExists(dir.file(kFileName)));
}
