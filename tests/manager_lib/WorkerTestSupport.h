#pragma once

// Helpers for the worker's tests: disc images written with the container
// code, drives made of real folders listed in a mount table of the test's
// own, a file service whose cache folder is private to the test, and a
// worker started over a real settings store, policy factory and loopback
// HTTP server.

#include "Config.h"
#include "FileUtil.h"
#include "IWorker.h"
#include "Policy.h"
#include "Worker.h"
#include "kiv_container.h"
#include "kiv_net.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"
#include "test_http_server.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace worker_test
{

/// Writes a disc image whose disc-ID header entry holds `header` (the
/// version bytes included), followed by one small payload entry.
inline void WriteImage(const std::string &path, const std::string &header, uint32_t uHeaderId = 0xF0)
{
	std::shared_ptr<IBlockingStream> stream = OpenFileStream(Utf8ToWStr(path), KIV_OPEN_READ_WRITE);
	if (!stream) throw std::runtime_error("cannot create " + path);
	std::shared_ptr<KivContainer> container = OpenContainer(stream.get(), false);
	if (!container || !container->StartWrite() || !container->StartEntry(uHeaderId) ||
	    container->WriteEntry(header.data(), header.size()) != header.size() || !container->EndEntry())
		throw std::runtime_error("cannot write the header of " + path);
	const std::string strPayload(512, 'p');
	if (!container->StartEntry(1) ||
	    container->WriteEntry(strPayload.data(), strPayload.size()) != strPayload.size() ||
	    !container->Finish())
		throw std::runtime_error("cannot finish " + path);
}

/// A version 2 image with the JSON text `json`.
inline void WriteImageV2(const std::string &path, const std::string &json)
{
	WriteImage(path, "2LDI" + json);
}

/// A version 1 image with the values A, B and C.
inline void WriteImageV1(const std::string &path, uint32_t a, uint32_t b, uint32_t c = 0)
{
	std::string strHeader = "1LDI";
	for (uint32_t v : {a, b, c})
		for (int i = 0; i < 4; ++i)
			strHeader.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
	WriteImage(path, strHeader);
}

/// Names of a folder's entries in the order the system lists them.
inline std::vector<std::string> ListInDirectoryOrder(const std::string &path)
{
	std::vector<std::string> lstNames;
	DIR *pDir = opendir(path.c_str());
	if (!pDir) return lstNames;
	while (dirent *pEntry = readdir(pDir))
	{
		const std::string strName = pEntry->d_name;
		if (strName != "." && strName != "..") lstNames.push_back(strName);
	}
	closedir(pDir);
	return lstNames;
}

inline void MakeFolder(const std::string &path)
{
	if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + path);
}

/// Makes `root` a Korvel drive: the folders "korvel" and "disc".
inline void MakeDriveFolders(const std::string &root)
{
	MakeFolder(root);
	MakeFolder(root + "/korvel");
	MakeFolder(root + "/disc");
}

/// Encodes a mount point as the mount table writes it (blanks as octal escapes).
inline std::string EncodeMountField(const std::string &field)
{
	std::string strOut;
	for (char c : field)
	{
		if (c == ' ')
			strOut += "\\040";
		else if (c == '\t')
			strOut += "\\011";
		else if (c == '\\')
			strOut += "\\134";
		else
			strOut.push_back(c);
	}
	return strOut;
}

/// The file service with the cache folder replaced by a folder of the test.
class TestFileUtil : public IFileUtil
{
public:
	explicit TestFileUtil(const std::wstring &cacheFolder)
	    : m_cacheFolder(cacheFolder), m_real(CreateFileUtil())
	{
	}
	std::shared_ptr<IBlockingStream> CreateFile(const std::wstring &path) override
	{
		return m_real->CreateFile(path);
	}
	std::shared_ptr<IBlockingStream> OpenFile(const std::wstring &path) override
	{
		return m_real->OpenFile(path);
	}
	std::string ReadFile(const std::wstring &path) override { return m_real->ReadFile(path); }
	bool DeleteFile(const std::wstring &path) override { return m_real->DeleteFile(path); }
	bool FileExists(const std::wstring &path) override { return m_real->FileExists(path); }
	std::wstring GetCurrentDir() override { return m_real->GetCurrentDir(); }
	std::wstring GetCacheFolder() override { return m_cacheFolder; }

private:
	std::wstring m_cacheFolder;
	std::shared_ptr<FileUtil> m_real;
};

/// Polls `condition` every 10 ms for up to `timeoutMs`; true when it held.
inline bool WaitUntil(const std::function<bool()> &condition, uint32_t timeoutMs)
{
	const uint32_t uStart = GetTicks();
	for (;;)
	{
		if (condition()) return true;
		if (GetElapsed(uStart) >= timeoutMs) return false;
		SleepMs(10);
	}
}

/// One scan interval plus a margin: the longest a change takes to show.
inline constexpr uint32_t kScanWaitMs = 4000;

/// The disc database served by default: disc 42 and players 1 and 2.
inline constexpr const char kDefaultDiscTable[] = "{\"42\": \"Dragon's Lair\", \"7\": \"Space Ace\"}";
inline constexpr const char kDefaultPlayerTable[] = "{\"1\": \"Cinematronics\", \"2\": \"Sega\"}";

/// A worker over real parts: a settings store pointing at a loopback HTTP
/// server (disc database served, control package 404), a policy factory, a
/// private cache folder, free board ports and a mount table of its own.
class WorkerWorld
{
public:
	WorkerWorld() : m_cache("korvel-cache"), m_fileUtil(m_cache.wpath())
	{
		net_init();
		m_config = CreateConfig();
		m_policyFactory = CreatePolicyFactory();
		m_config->SetDiscDatabaseUrl("http://127.0.0.1:" + std::to_string(m_server.GetPort()));
		m_config->SetUpdateServerUrl("http://127.0.0.1:" + std::to_string(m_server.GetPort()));
		m_server.ServeBody(kDiscNamesPath, kDefaultDiscTable);
		m_server.ServeBody(kPlayerNamesPath, kDefaultPlayerTable);
		m_options.iBroadcastPort = TestFreeUdpPort();
		m_options.iBoardLogPort = TestFreeTcpPort();
		m_options.strMountTable = m_mounts.file("mounts");
		WriteMountTable();
	}

	~WorkerWorld() { Stop(); }

	/// Adds a mount-table line for `mountPoint` with the given device.
	void Mount(const std::string &mountPoint, const std::string &device = "/dev/sdz1")
	{
		m_lstMounts.push_back(device + " " + EncodeMountField(mountPoint) + " ext4 rw,relatime 0 0");
		WriteMountTable();
	}

	/// Removes every mount-table line for `mountPoint`.
	void Unmount(const std::string &mountPoint)
	{
		const std::string strField = " " + EncodeMountField(mountPoint) + " ";
		std::vector<std::string> lstKeep;
		for (const std::string &strLine : m_lstMounts)
			if (strLine.find(strField) == std::string::npos) lstKeep.push_back(strLine);
		m_lstMounts.swap(lstKeep);
		WriteMountTable();
	}

	/// Whether the mount table lists a device volume besides the test's
	/// drives (a root file system on a device, as on most machines).
	void ListOtherDevice(bool bListed)
	{
		m_bListOtherDevice = bListed;
		WriteMountTable();
	}

	/// Creates and starts the worker.
	Worker &Start()
	{
		m_worker = CreateWorker(m_config.get(), &m_fileUtil, m_policyFactory.get(), m_options);
		return *m_worker;
	}

	/// Starts the worker and waits until it is ready.
	Worker &StartReady()
	{
		Start();
		EXPECT_TRUE(WaitUntil([this] { return m_worker->IsReady(); }, 10000)) << "worker never became ready";
		return *m_worker;
	}

	/// Destroys the worker (joining its thread).
	void Stop() { m_worker.reset(); }

	/// Waits until the worker's drive table satisfies `condition`.
	bool WaitForDrives(const std::function<bool(const DriveMap &)> &condition,
	                   uint32_t timeoutMs = kScanWaitMs)
	{
		return WaitUntil([&] { return condition(m_worker->GetDrives()); }, timeoutMs);
	}

	/// The worker's errors, dropping the ones every test world produces (the
	/// control package is not served).
	std::vector<std::string> TakeOwnErrors()
	{
		std::vector<std::string> lstOwn;
		for (const std::string &strError : m_worker->TakeErrors())
			if (!IsControlFileError(strError)) lstOwn.push_back(strError);
		return lstOwn;
	}

	static bool IsControlFileError(const std::string &strError)
	{
		return strError.find("control") != std::string::npos ||
		       strError.find("corrupt") != std::string::npos ||
		       strError.find("HTTP GET error") != std::string::npos;
	}

	TempDir m_mounts{"korvel-mounts"};
	TempDir m_cache;
	TestFileUtil m_fileUtil;
	TestHttpServer m_server;
	std::shared_ptr<Config> m_config;
	std::shared_ptr<PolicyFactory> m_policyFactory;
	WorkerOptions m_options;
	std::shared_ptr<Worker> m_worker;

private:
	void WriteMountTable()
	{
		// Like a real table, it always lists a device volume (here one that is
		// no Korvel drive), so an unplugged last drive leaves a non-empty list.
		std::string strText = "proc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n";
		if (m_bListOtherDevice)
			strText = "/dev/sda1 " + EncodeMountField(m_mounts.path()) + " ext4 rw 0 0\n" + strText;
		for (const std::string &strLine : m_lstMounts)
			strText += strLine + "\n";
		// Replaced in one step: the worker may be reading it right now.
		if (!KivReplaceFileAtomically(m_options.strMountTable, strText))
			throw std::runtime_error("cannot write the mount table");
	}

	std::vector<std::string> m_lstMounts;
	bool m_bListOtherDevice = true;
};

} // namespace worker_test
