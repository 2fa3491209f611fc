// How long the window's timer can be held up by the update work: the real
// updater, driven by Think every millisecond as the window's timer drives it,
// while it checks a downloaded drive-software package (length, SHA-512, then
// the digest of the cached package) and then installs it onto a drive folder.
// Records the longest single Think of each phase.
//
//   think_stall_bench PACKAGE
//
// PACKAGE is a drive-software zip (every entry under korvel/). Prints two rows
// with an absolute target (< 50 ms).

#include "Config.h"
#include "CtrlFile.h"
#include "Downloader.h"
#include "FileUtil.h"
#include "IPolicy.h"
#include "IWorker.h"
#include "Manifest.h"
#include "Platform.h"
#include "Timer.h"
#include "Unzip.h"
#include "Updater.h"
#include "UpdaterState.h"
#include "UpdaterUtil.h"
#include "Version.h"
#include "bench_util.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_thread.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace
{
const double kTargetMs = 50.0;
const uint32_t kPhaseLimitMs = 600000;

/// Publishes one control file and one drive; collects the errors.
class BenchWorker : public IWorker
{
public:
	std::shared_ptr<ICtrlFile> pCtrl;
	std::set<std::wstring> setRoots;
	std::vector<std::string> lstErrors;

	ICtrlFile *GetCtrlFile() override { return pCtrl.get(); }
	std::set<std::wstring> GetDriveRoots() override { return setRoots; }
	void RefreshDrive(const std::wstring &) override {}
	DriveMap GetDrives() override { return {}; }
	BoardMap GetBoards() override { return {}; }
	uint32_t GetBoardsVersion() override { return 0; }
	void SetRequestedBoard(const std::string &) override {}
	std::string TakeBoardLog() override { return {}; }
	void SavePolicy(std::shared_ptr<IPolicy>, const std::wstring &) override {}
	bool IsReady() override { return true; }
	void AddError(const std::string &message) override { lstErrors.push_back(message); }
	std::vector<std::string> TakeErrors() override
	{
		std::vector<std::string> errors;
		errors.swap(lstErrors);
		return errors;
	}
};

/// Calls Think every millisecond until `done` holds; returns the longest
/// Think in milliseconds (negative when the phase did not end in time).
double LongestThink(IUpdater &updater, const std::function<bool()> &done, double &dSeconds)
{
	double dLongest = 0;
	const auto start = std::chrono::steady_clock::now();
	while (!done())
	{
		if (bench::Seconds(start) * 1000 > kPhaseLimitMs) return -1;
		const auto before = std::chrono::steady_clock::now();
		updater.Think();
		const double dMs = bench::Seconds(before) * 1000;
		if (dMs > dLongest) dLongest = dMs;
		SleepMs(1);
	}
	dSeconds = bench::Seconds(start);
	return dLongest;
}

std::string Milliseconds(double dMs)
{
	char text[64];
	std::snprintf(text, sizeof(text), "%.1f ms", dMs);
	return text;
}
} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		std::fprintf(stderr, "usage: think_stall_bench PACKAGE\n");
		return 2;
	}
	const std::string strPackage = std::filesystem::absolute(argv[1]).string();
	const std::string strWork = std::filesystem::path(strPackage).parent_path().string() + "/think-stall";
	std::filesystem::remove_all(strWork);
	std::filesystem::create_directories(strWork + "/home");
	std::filesystem::create_directories(strWork + "/drive/korvel");
	setenv("HOME", (strWork + "/home").c_str(), 1);

	std::shared_ptr<Config> pConfig = CreateConfig();
	std::shared_ptr<FileUtil> pFileUtil = CreateFileUtil();
	std::shared_ptr<ManifestFactory> pManifests = CreateManifestFactory();
	std::shared_ptr<UnzipFactory> pUnzips = CreateUnzipFactory();
	std::shared_ptr<IPlatform> pPlatform = CreatePlatform();
	std::shared_ptr<ITimer> pTimer = CreateTimer();
	std::shared_ptr<IUpdaterState> pState = CreateUpdaterState();
	std::shared_ptr<Version> pVersion = CreateVersion(1, 0, 20);
	std::shared_ptr<IDownloaderFactory> pDownloaders = CreateDownloaderFactory();
	BenchWorker worker;
	std::shared_ptr<IUpdaterUtil> pUtil =
	    CreateUpdaterUtil(&worker, pManifests.get(), pUnzips.get(), pPlatform.get(), pFileUtil.get(),
	                      pTimer.get(), pState.get(), pConfig.get());
	std::shared_ptr<IUpdaterUtilHelper> pHelper = CreateUpdaterUtilHelper(pTimer.get(), pUtil.get(), &worker);
	std::shared_ptr<UpdaterInjected> pInjected = CreateUpdaterInjected();
	pInjected->pConfig = pConfig.get();
	pInjected->pWorker = &worker;
	pInjected->pVersion = pVersion.get();
	pInjected->pUpdaterUtil = pUtil.get();
	pInjected->pUpdaterUtilHelper = pHelper.get();
	pInjected->pDownloaderFactory = pDownloaders.get();
	pInjected->pFileUtil = pFileUtil.get();
	pInjected->pPlatform = pPlatform.get();
	pInjected->pUpdaterState = pState.get();
	std::shared_ptr<IUpdater> pUpdater = CreateUpdater(pInjected.get());

	// The drive software as published; the package is "downloaded" already.
	const uint64_t uLength = std::filesystem::file_size(strPackage);
	const std::string strDigest = pUtil->HashFile(Utf8ToWStr(strPackage));
	const std::string strEntry = "{\"ver\":{\"major\":2,\"minor\":0,\"build\":0},\"sha512\":\"" + strDigest +
	                             "\",\"length\":" + std::to_string(uLength) +
	                             ",\"url\":\"http://127.0.0.1:9/launcher.zip\"}";
	// No manager is published (an empty URL): only the drive software moves.
	const std::string strManager = "{\"ver\":{\"major\":1,\"minor\":0,\"build\":20},\"sha512\":\"\","
	                               "\"length\":0,\"url\":\"\"}";
	const std::string strPlatform = GetHostPlatform() == 2 ? "mac_osx" : "linux_x86";
	const std::string strChannel =
	    "{\"manager\":{\"" + strPlatform + "\":" + strManager + "},\"launcher\":{\"pi\":" + strEntry + "}}";
	worker.pCtrl = CreateCtrlFile("{\"v1\":{\"dev\":" + strChannel + ",\"stable\":" + strChannel + "}}");

	std::filesystem::create_directories(WStrToUtf8(pFileUtil->GetCacheFolder()));
	const std::wstring cached = pUtil->GetLauncherPackagePath();
	std::filesystem::copy_file(strPackage, WStrToUtf8(cached));
	DownloadRecord record;
	record.file = cached;
	record.fileStream = OpenFileStream(cached, 1);
	record.pFileStream = record.fileStream.get();
	record.state = DOWNLOAD_DOWNLOADED;
	record.sha512 = strDigest;
	record.length = uLength;
	record.url = "http://127.0.0.1:9/launcher.zip";
	pState->SetDownload(UPDATE_KIND_LAUNCHER, record);
	record = DownloadRecord();

	const std::string strMb = std::to_string(uLength / 1000000) + " MB";
	int iStatus = 0;
	double dCheckSeconds = 0;
	// Verified, the cache manifest written, and the new package's digest known.
	const double dCheck = LongestThink(
	    *pUpdater,
	    [&] {
		    return !pState->FindDownload(UPDATE_KIND_LAUNCHER) &&
		           pUpdater->GetStatus(UPDATE_KIND_LAUNCHER) == 1;
	    },
	    dCheckSeconds);

	const std::wstring drive = Utf8ToWStr(strWork + "/drive");
	worker.setRoots = {drive};
	InstallRecord install;
	install.source = cached;
	install.destination = drive;
	install.kind = UPDATE_KIND_LAUNCHER;
	pState->SetInstall(drive, install);
	double dInstallSeconds = 0;
	const double dInstall = LongestThink(
	    *pUpdater, [&] { return !pState->FindInstall(drive); }, dInstallSeconds);

	if (dCheck < 0 || dInstall < 0 || !worker.lstErrors.empty())
	{
		for (const std::string &error : worker.lstErrors)
			std::fprintf(stderr, "error: %s\n", error.c_str());
		iStatus = 2;
	}
	std::printf("# think stall: check %.2f s, install %.2f s in all\n", dCheckSeconds, dInstallSeconds);
	bench::RowAbsolute("Longest Think while a " + strMb + " download is checked", Milliseconds(dCheck), "-",
	                   "< 50 ms", dCheck >= 0 && dCheck < kTargetMs);
	bench::RowAbsolute("Longest Think while a " + strMb + " package is installed", Milliseconds(dInstall),
	                   "-", "< 50 ms", dInstall >= 0 && dInstall < kTargetMs);

	pUpdater.reset();
	pState.reset();
	std::filesystem::remove_all(strWork);
	return iStatus;
}
