// Faults injected with real parts where the other tests of a component do
// not already cover them: servers that break off or stall inside the reply
// headers, send more than they announced or send headers for ever (against
// the window's downloader and the worker's blocking download); a settings
// save onto a real full volume; a cache folder that cannot be written; a
// drive unmounted after it was listed for an install. Each case checks what
// the user keeps: the old files, a clear error, and no hang.

#include "Config.h"
#include "CtrlFile.h"
#include "Downloader.h"
#include "StagedInstall.h"
#include "Worker.h"

#include "WorkerTestSupport.h"
#include "loop_mount.h"
#include "test_zip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace worker_test;

namespace
{

#define REQUIRE_LOOP_MOUNT()                                                                                 \
	if (!LoopMount::Available()) GTEST_SKIP() << "no loop-mounted volume: " << LoopMount::UnavailableReason()

/// Status line and the start of the headers of a reply announcing ten bytes.
const std::string kHeadStart = "HTTP/1.1 200 OK\r\nContent-Len";
const std::string kWholeHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";

/// A reply of `bytes` after which the server keeps the connection open and says nothing more.
TestHttpReply ThenSilence(const std::string &bytes)
{
	TestHttpReply reply = TestHttpReply::Raw(bytes);
	reply.bClose = false;
	return reply;
}

/// Runs the worker's blocking download; returns its error ("" when it
/// succeeded) and stores the body in `body`.
std::string BlockingGet(const std::string &url, const HttpGetLimits &limits, std::string *body = nullptr)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::string strLastModified, strETag;
	const std::string message =
	    ThrownMessage([&] { HttpGetToStream(url, *stream, strLastModified, strETag, limits); });
	if (body)
	{
		stream->Seek(0, 0);
		*body = ReadAll(stream);
	}
	return message;
}

/// Drives a window download as the window's timer does, until it completes
/// or throws; returns the message ("" when it completed). Each Think must
/// return within `maxThinkMs` (the window must stay responsive), and the
/// whole within `limitMs`.
std::string DriveDownload(IDownloader &downloader, uint32_t limitMs, uint32_t maxThinkMs = 1000)
{
	const auto start = std::chrono::steady_clock::now();
	try
	{
		while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs))
		{
			const auto before = std::chrono::steady_clock::now();
			downloader.Think();
			const auto took = std::chrono::steady_clock::now() - before;
			EXPECT_LT(took, std::chrono::milliseconds(maxThinkMs)) << "one Think held up the window";
			if (downloader.GetTotalBytes() != 0 &&
			    downloader.GetBytesReceived() == downloader.GetTotalBytes())
				return "";
			SleepMs(1);
		}
	}
	catch (const std::runtime_error &e)
	{
		return e.what();
	}
	return "still running after " + std::to_string(limitMs) + " ms";
}

std::string SinkBytes(const std::shared_ptr<IBlockingStream> &sink)
{
	sink->Seek(0, 0);
	return ReadAll(sink);
}

} // namespace

// ---- Servers that misbehave inside the headers ----

TEST(FaultInjectionHttp, RepliesBrokenOffOrStalledInsideTheHeadersFailWithTheirMessage)
{
	net_init();
	TestHttpServer server;
	const struct
	{
		const char *szName;
		TestHttpReply reply;
		bool bStalls;
	} cases[] = {
	    {"closed inside the status line", TestHttpReply::Raw("HTTP/1.1 20"), false},
	    {"closed inside a header line", TestHttpReply::Raw(kHeadStart), false},
	    {"closed before the empty line", TestHttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"),
	     false},
	    {"reset inside a header line",
	     []
	     {
		     TestHttpReply reply = TestHttpReply::Raw(kHeadStart);
		     reply.bReset = true;
		     return reply;
	     }(),
	     false},
	    {"stalls inside the status line", ThenSilence("HTTP/1.1 20"), true},
	    {"stalls inside a header line", ThenSilence(kHeadStart), true},
	    {"stalls before the empty line", ThenSilence("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"), true},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		const std::string url = server.GetUrl("/drive-software.zip");

		// The window's download: a clear message, and a stalled one ends at
		// its stall time-out.
		server.QueueReply(c.reply);
		std::shared_ptr<IBlockingStream> sink = CreateMemStream();
		auto downloader = KivMakeShared<Downloader>(sink.get(), url, kDownloadUserAgent, 0, 300);
		EXPECT_EQ(DriveDownload(*downloader, 5000),
		          c.bStalls ? kMsgDownloadStalled + url : std::string(kMsgDownloadHeadersFailed));
		EXPECT_EQ(SinkBytes(sink), "");

		// The worker's download (disc database, control package).
		server.QueueReply(c.reply);
		HttpGetLimits limits;
		limits.uStallMs = 300;
		const auto start = std::chrono::steady_clock::now();
		std::string body;
		EXPECT_EQ(BlockingGet(url, limits, &body), WorkerMessage::kHeadersFailed);
		EXPECT_EQ(body, "");
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
	}
}

TEST(FaultInjectionHttp, BytesBeyondTheAnnouncedLengthAreNeitherTakenNorWaitedFor)
{
	// Ten bytes announced; a thousand more follow and the connection stays
	// open. The download ends with exactly the ten, without waiting for a close.
	net_init();
	TestHttpServer server;
	const std::string reply = kWholeHead + "0123456789" + std::string(1000, 'X');
	const std::string url = server.GetUrl("/names.json");

	server.QueueReply(ThenSilence(reply));
	std::shared_ptr<IBlockingStream> sink = CreateMemStream();
	auto downloader = KivMakeShared<Downloader>(sink.get(), url, kDownloadUserAgent, 10, 5000);
	EXPECT_EQ(DriveDownload(*downloader, 3000), "");
	EXPECT_EQ(SinkBytes(sink), "0123456789");

	server.QueueReply(ThenSilence(reply));
	HttpGetLimits limits;
	limits.uStallMs = 5000;
	const auto start = std::chrono::steady_clock::now();
	std::string body;
	EXPECT_EQ(BlockingGet(url, limits, &body), "");
	EXPECT_EQ(body, "0123456789");
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

namespace
{

/// A server on loopback that answers every request with a status line and
/// then header lines as fast as the connection takes them, until the client
/// goes or `uForMs` pass (then it keeps the connection open, silent).
class EndlessHeaderServer
{
public:
	explicit EndlessHeaderServer(uint32_t uForMs) : m_uForMs(uForMs), m_thread([this] { Serve(); }) {}
	~EndlessHeaderServer()
	{
		// The thread notices within one accept wait (100 ms) or when its
		// client has gone; the listener closes after the join.
		m_bStop = true;
		m_thread.join();
	}
	EndlessHeaderServer(const EndlessHeaderServer &) = delete;
	EndlessHeaderServer &operator=(const EndlessHeaderServer &) = delete;

	std::string GetUrl() const { return "http://127.0.0.1:" + std::to_string(m_listener.GetPort()) + "/x"; }

private:
	void Serve()
	{
		while (!m_bStop)
		{
			TestSocket connection = m_listener.Accept(100);
			if (!connection.IsOpen()) continue;
			connection.ReceiveUntil("\r\n\r\n", 2000);
			std::string lines;
			for (int i = 0; i < 1000; ++i)
				lines += "X-Filler: " + std::string(50, 'a') + "\r\n";
			const auto start = std::chrono::steady_clock::now();
			bool bOpen = connection.SendAll("HTTP/1.1 200 OK\r\n");
			while (bOpen && !m_bStop &&
			       std::chrono::steady_clock::now() - start < std::chrono::milliseconds(m_uForMs))
				bOpen = connection.SendAll(lines);
			// Silent now; the client ends it.
			connection.WaitForPeerClose(m_bStop ? 0 : 10000);
		}
	}

	uint32_t m_uForMs;
	TestListener m_listener;
	std::atomic<bool> m_bStop{false};
	std::thread m_thread;
};

} // namespace

TEST(FaultInjectionHttp, AServerThatSendsHeadersForEverIsRefusedPromptly)
{
	net_init();
	// Headers for 4 seconds, far more than any reply has: the download must
	// fail long before, and never hold up the window's tick.
	EndlessHeaderServer server(4000);
	std::shared_ptr<IBlockingStream> sink = CreateMemStream();
	auto downloader = KivMakeShared<Downloader>(sink.get(), server.GetUrl(), kDownloadUserAgent, 0, 30000);
	EXPECT_EQ(DriveDownload(*downloader, 5000, 2000), kMsgDownloadHeadersFailed);
	downloader.reset(); // closes the connection; the server takes the next

	HttpGetLimits limits;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(BlockingGet(server.GetUrl(), limits), WorkerMessage::kHeadersFailed);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---- A settings save onto a full volume ----

TEST(FaultInjectionSettings, SaveOntoAFullVolumeKeepsThePreviousFile)
{
	REQUIRE_LOOP_MOUNT();
	LoopMount volume(4 * 1024 * 1024, "korvel settings");
	ASSERT_TRUE(volume.ok()) << volume.error();
	const std::string strFile = volume.path() + "/config.json.txt";
	const std::string strPrevious =
	    "{\"config_v1\":{\"ShowAdvanced\":\"1\",\"UpdateServerUrl\":\"http://mine\"}}";
	WriteTextFile(strFile, strPrevious);

	std::shared_ptr<Config> pConfig = CreateConfig();
	pConfig->Load(volume.wpath());
	pConfig->SetCtrlETag(std::string(64 * 1024, 'e')); // more than the last free block holds
	ASSERT_TRUE(volume.FillUp());
	EXPECT_EQ(ThrownMessage([&] { pConfig->Save(volume.wpath()); }), "Save failed");
	EXPECT_EQ(ReadTextFile(strFile), strPrevious);
	EXPECT_EQ(SnapshotTree(volume.path()).size(), 1u) << "a temporary file was left behind";

	// Without a previous file nothing half-written is left either, and once
	// there is room the same settings save.
	ASSERT_EQ(unlink(strFile.c_str()), 0);
	volume.ReleaseFill();
	ASSERT_TRUE(volume.FillUp());
	EXPECT_EQ(ThrownMessage([&] { pConfig->Save(volume.wpath()); }), "Save failed");
	EXPECT_TRUE(SnapshotTree(volume.path()).empty());
	volume.ReleaseFill();
	EXPECT_EQ(ThrownMessage([&] { pConfig->Save(volume.wpath()); }), "");
	std::shared_ptr<Config> pReread = CreateConfig();
	pReread->Load(volume.wpath());
	EXPECT_EQ(pReread->GetUpdateServerUrl(), "http://mine");
	EXPECT_EQ(pReread->GetCtrlETag(), std::string(64 * 1024, 'e'));
}

// ---- A cache folder that cannot be written ----

TEST(FaultInjectionCache, AReadOnlyCacheFolderCostsOnlyTheCachingAndKeepsTheCachedFiles)
{
	REQUIRE_LOOP_MOUNT();
	WorkerWorld world;
	// The cache folder is a volume of its own, made read-only after a first
	// good start filled it.
	LoopMount cache(world.m_cache.path(), 4 * 1024 * 1024);
	ASSERT_TRUE(cache.ok()) << cache.error();
	TempDir volume;
	MakeDriveFolders(volume.file("usb"));
	WriteImageV2(volume.file("usb/disc/lair.ldimg"), "{\"d_id\": \"42\", \"p_ids\": [\"2\"]}");
	world.Mount(volume.file("usb"));
	const std::wstring strRoot = Utf8ToWStr(volume.file("usb") + "/");
	world.StartReady();
	world.Stop();
	const std::string strCachedNames = world.m_cache.file(kDiscDatabaseCacheName);
	ASSERT_TRUE(PathExists(strCachedNames));
	const std::string strCachedBefore = ReadTextFile(strCachedNames);
	ASSERT_EQ(RunProgram({"mount", "-o", "remount,ro", cache.path()}), 0);

	// The next start: the server has new names, and the control package
	// would have to be downloaded into the cache.
	world.m_server.ServeBody(kDiscNamesPath, "{\"42\": \"Renamed\"}");
	Worker &worker = world.StartReady();
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.count(strRoot) == 1; }));
	const DriveInfo drive = worker.GetDrives().at(strRoot);
	ASSERT_EQ(drive.discList.size(), 1u);
	EXPECT_EQ(drive.discList[0].discName, "Renamed") << "the fresh names are used though not cached";

	// The control package: one clear line naming the file that could not be made.
	const std::vector<std::string> lstErrors = worker.TakeErrors();
	size_t stTempErrors = 0;
	for (const std::string &strError : lstErrors)
		if (strError == kMsgCtrlTempFileFailed + world.m_cache.file("temp.pk3")) ++stTempErrors;
	EXPECT_EQ(stTempErrors, 1u) << ::testing::PrintToString(lstErrors);
	EXPECT_EQ(ReadTextFile(strCachedNames), strCachedBefore);
	world.Stop();
	RunProgram({"mount", "-o", "remount,rw", cache.path()});
}

// ---- A drive unmounted after it was listed for an install ----

TEST(FaultInjectionInstall, ADriveUnmountedBeforeItsInstallGetsNothingAtTheBareMountPoint)
{
	REQUIRE_LOOP_MOUNT();
	TempDir dir;
	LoopMount volume(8 * 1024 * 1024, "Korvel Drive");
	ASSERT_TRUE(volume.ok()) << volume.error();
	MakeDriveFolders(volume.path());
	WriteTextFile(volume.path() + "/korvel/launcher.sh", "old launcher");
	WritePackage(dir.file("pkg.zip"), {{"korvel/launcher.sh", "new launcher", 0755}});

	// The desktop unmounts the drive after the updater listed it: its path is
	// now an empty folder on the computer's own disk.
	volume.Unmount();
	const std::string error =
	    ThrownMessage([&] { StagedInstall(dir.file("pkg.zip"), volume.path() + "/").Run(); });
	EXPECT_EQ(error, "The drive at " + volume.path() +
	                     " holds no korvel folder (it may have been unplugged); the drive software on it was "
	                     "not changed");
	EXPECT_TRUE(SnapshotTree(volume.path()).empty()) << "drive software was written beside the drive";
}
