// The worker against servers that trickle their replies: the start-up
// downloads hold up neither the drive scans nor the worker's end, every
// download ends at its deadline, and a board whose log service never accepts
// does not keep the worker from stopping. Real servers and listeners on
// loopback; a real loop-mounted ext4 volume where one is possible.

#include "Worker.h"

#include "WorkerTestSupport.h"
#include "kiv_udp.h"
#include "loop_mount.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace worker_test;

namespace
{

/// The longest the worker's destruction may take: every blocking call ends
/// within 100 ms of the stop, and a pass under way finishes quickly.
constexpr uint32_t kStopLimitMs = 1000;

/// A reply announcing a large body whose bytes (status line and headers
/// included) come one at a time, `delayMs` apart.
TestHttpReply Trickle(int delayMs)
{
	return TestHttpReply::Drip(TestHttpReply::Fixed(std::string(100000, 'x')), 1, delayMs);
}

/// Makes every request to the world's server trickle, except the paths in
/// `lstServed`, which are answered as the world serves them (404 for the
/// control package).
void TrickleEverything(WorkerWorld &world, int delayMs, const std::vector<std::string> &lstServed = {})
{
	world.m_server.SetHandler(
	    [delayMs, lstServed](const TestHttpRequest &request)
	    {
		    for (const std::string &strPath : lstServed)
			    if (request.strPath == strPath)
				    return strPath == kDiscNamesPath     ? TestHttpReply::Fixed(kDefaultDiscTable)
				           : strPath == kPlayerNamesPath ? TestHttpReply::Fixed(kDefaultPlayerTable)
				                                         : TestHttpReply::NotFound();
		    return Trickle(delayMs);
	    });
}

bool HasRequestFor(const WorkerWorld &world, const std::string &strPathStart)
{
	for (const TestHttpRequest &request : world.m_server.GetRequests())
		if (request.strPath.compare(0, strPathStart.size(), strPathStart) == 0) return true;
	return false;
}

/// Destroys the world's worker and returns how long that took.
uint32_t TimeStop(WorkerWorld &world)
{
	const uint32_t uStart = GetTicks();
	world.Stop();
	return GetElapsed(uStart);
}

/// A TCP port on 127.0.0.1 whose connects hang: it listens with the smallest
/// backlog, and connections that are never accepted fill that backlog, so
/// the system drops further connection requests without an answer.
class HangingPort
{
public:
	HangingPort()
	{
		TestSocket listener(socket(AF_INET, SOCK_STREAM, 0));
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		if (!listener.IsOpen() || bind(listener.Get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
		    listen(listener.Get(), 0) != 0 ||
		    getsockname(listener.Get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
			return;
		m_iPort = ntohs(address.sin_port);
		m_listener = std::move(listener);
		// Fill the backlog, then check that one more connect stays pending.
		for (int i = 0; i < 4; ++i)
		{
			TestSocket filler = StartConnect();
			if (!filler.IsOpen()) return;
			const bool bHangs = !Completes(filler, 300);
			m_lstFillers.push_back(std::move(filler));
			if (bHangs)
			{
				m_bHangs = true;
				return;
			}
		}
	}

	/// Whether a connect to the port now hangs.
	bool Hangs() const { return m_bHangs; }
	int GetPort() const { return m_iPort; }

private:
	TestSocket StartConnect() const
	{
		TestSocket client(socket(AF_INET, SOCK_STREAM, 0));
		if (!client.IsOpen()) return client;
		fcntl(client.Get(), F_SETFL, O_NONBLOCK);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<uint16_t>(m_iPort));
		connect(client.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address));
		return client;
	}

	static bool Completes(const TestSocket &client, int timeoutMs)
	{
		pollfd entry{client.Get(), POLLOUT, 0};
		return poll(&entry, 1, timeoutMs) > 0;
	}

	TestSocket m_listener;
	std::vector<TestSocket> m_lstFillers;
	int m_iPort = 0;
	bool m_bHangs = false;
};

} // namespace

TEST(WorkerShutdown, TricklingServersDoNotKeepTheWorkerFromStopping)
{
	const struct
	{
		const char *szName;
		int iDelayMs;
		std::vector<std::string> lstServed;
		std::string strWaitFor;
	} cases[] = {
	    // One byte every 5 s: the download waits for bytes most of the time.
	    {"control package, a byte every 5 s", 5000, {}, kControlFilePath},
	    // A byte every 20 ms: bytes keep coming, so no wait ever runs out.
	    {"control package, a byte every 20 ms", 20, {}, kControlFilePath},
	    {"disc database, a byte every 5 s", 5000, {std::string(kControlFilePath) + ".pk3"}, kDiscNamesPath},
	    {"disc database, a byte every 20 ms", 20, {std::string(kControlFilePath) + ".pk3"}, kDiscNamesPath},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		WorkerWorld world;
		TrickleEverything(world, c.iDelayMs, c.lstServed);
		world.Start();
		ASSERT_TRUE(WaitUntil([&] { return HasRequestFor(world, c.strWaitFor); }, 5000))
		    << "the download never started";
		// Let the download get under way (the 20 ms drip is well into its headers).
		SleepMs(500);
		EXPECT_LT(TimeStop(world), kStopLimitMs) << "the worker waited for the trickling download";
	}
}

TEST(WorkerShutdown, ABoardWhoseLogConnectionHangsDoesNotKeepTheWorkerFromStopping)
{
	HangingPort port;
	if (!port.Hangs()) GTEST_SKIP() << "no connect can be made to hang on this system";
	WorkerWorld world;
	world.m_options.iBoardLogPort = port.GetPort();
	Worker &worker = world.StartReady();
	std::shared_ptr<KivUdpSender> board = CreateUdpSender(world.m_options.iBroadcastPort, "127.0.0.1", false);
	ASSERT_TRUE(board && board->Send(kBoardBroadcastPayload));
	ASSERT_TRUE(WaitUntil([&] { return worker.GetBoards().count("127.0.0.1") == 1; }, kScanWaitMs));

	worker.SetRequestedBoard("127.0.0.1");
	SleepMs(300);
	EXPECT_LT(TimeStop(world), kStopLimitMs) << "the worker waited for the board's connect";
}

TEST(WorkerShutdown, ANameServerThatNeverAnswersDoesNotHoldUpACancelledDownload)
{
	if (geteuid() != 0) GTEST_SKIP() << "a private name server configuration needs root";
	if (!PathExists("/etc/resolv.conf")) GTEST_SKIP() << "no /etc/resolv.conf to stand in for";
	// A name server on loopback that takes every question and never answers.
	TestSocket nameServer(socket(AF_INET, SOCK_DGRAM, 0));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(53);
	if (!nameServer.IsOpen() ||
	    bind(nameServer.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
		GTEST_SKIP() << "port 53 on 127.0.0.1 is taken";
	TempDir dir;
	WriteTextFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n");

	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
	{
		// Only this process sees the silent name server: a mount namespace of
		// its own, kept from passing mounts back, with the file bound over
		// the system's.
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
			_exit(10);
		std::atomic<bool> bAbort{false};
		std::thread stopper(
		    [&bAbort]
		    {
			    SleepMs(300);
			    bAbort = true;
		    });
		HttpGetLimits limits;
		limits.pAbort = &bAbort;
		limits.uConnectMs = 60000;
		std::shared_ptr<IBlockingStream> stream = CreateMemStream();
		std::string strLastModified, strETag;
		int iCode = 11;
		const uint32_t uStart = GetTicks();
		try
		{
			HttpGetToStream("http://updates.korvel-test.invalid/x", *stream, strLastModified, strETag,
			                limits);
		}
		catch (const std::runtime_error &e)
		{
			iCode = std::string(e.what()) == WorkerMessage::kDownloadCancelled ? 0 : 12;
		}
		const uint32_t uElapsed = GetElapsed(uStart);
		stopper.join();
		_exit(iCode != 0 ? iCode : uElapsed < 1000 ? 0 : 13);
	}

	int iStatus = 0;
	const bool bEnded = WaitUntil([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; }, 15000);
	if (!bEnded)
	{
		kill(pid, SIGKILL);
		waitpid(pid, &iStatus, 0);
	}
	ASSERT_TRUE(bEnded) << "the download waited for the name server";
	ASSERT_TRUE(WIFEXITED(iStatus));
	if (WEXITSTATUS(iStatus) == 10) GTEST_SKIP() << "no private mount namespace possible here";
	EXPECT_NE(WEXITSTATUS(iStatus), 13) << "the download was cancelled, but late";
	EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

TEST(WorkerShutdown, ADownloadThatTricklesEndsAtItsDeadline)
{
	net_init();
	TestHttpServer server;
	// Every byte comes in time, so only the overall deadline can end it.
	server.QueueReply(Trickle(50));
	HttpGetLimits limits;
	limits.uDeadlineMs = 1500;
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::string strLastModified, strETag;
	const std::string strUrl = server.GetUrl("/slow.json");
	const uint32_t uStart = GetTicks();
	try
	{
		HttpGetToStream(strUrl, *stream, strLastModified, strETag, limits);
		ADD_FAILURE() << "no exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_EQ(e.what(), WorkerMessage::kDownloadTooSlow + strUrl);
	}
	const uint32_t uElapsed = GetElapsed(uStart);
	EXPECT_GE(uElapsed, 1400u);
	EXPECT_LT(uElapsed, 3000u);
}

TEST(WorkerShutdown, ADriveMountedWhileTheServersTrickleAppearsInTime)
{
	if (!LoopMount::Available())
		GTEST_SKIP() << "no loop-mounted volume possible: " << LoopMount::UnavailableReason();
	WorkerWorld world;
	world.m_options.strMountTable = kDefaultMountTable;
	TrickleEverything(world, 5000);
	Worker &worker = world.Start();
	ASSERT_TRUE(world.m_server.WaitForRequests(1, 5000));

	LoopMount volume(8 * 1024 * 1024, "korvel volume");
	ASSERT_TRUE(volume.ok()) << volume.error();
	// The worker notices the mount at once: the volume becomes a Korvel drive
	// (its korvel folder) only after its image is written, so the scan never
	// races the writing.
	MakeFolder(volume.path() + "/disc");
	WriteImageV2(volume.path() + "/disc/lair.ldimg", "{\"d_id\": \"42\"}");
	MakeFolder(volume.path() + "/korvel");
	const uint32_t uMounted = GetTicks();
	const std::wstring strRoot = Utf8ToWStr(volume.path() + "/");
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.count(strRoot) == 1; }, 2500))
	    << "the drive was not listed within 2.5 s while the update server trickles";
	EXPECT_LT(GetElapsed(uMounted), 2500u);
	EXPECT_EQ(worker.GetDrives().at(strRoot).discList.size(), 1u);
	EXPECT_FALSE(worker.IsReady()) << "ready means the start-up downloads are done";
}

TEST(WorkerShutdown, DiscsListedBeforeTheDiscDatabaseArrivesAreNamedByTheTimeTheWorkerIsReady)
{
	WorkerWorld world;
	TempDir volume;
	MakeDriveFolders(volume.file("usb"));
	WriteImageV2(volume.file("usb/disc/lair.ldimg"), "{\"d_id\": \"42\", \"p_ids\": [\"2\"]}");
	world.Mount(volume.file("usb"));
	// The control package is missing (404 at once); the disc names come after 1.5 s.
	world.m_server.SetHandler(
	    [](const TestHttpRequest &request)
	    {
		    if (request.strPath == kDiscNamesPath)
			    return TestHttpReply::Drip(TestHttpReply::Fixed(kDefaultDiscTable), 100000, 1500);
		    if (request.strPath == kPlayerNamesPath) return TestHttpReply::Fixed(kDefaultPlayerTable);
		    return TestHttpReply::NotFound();
	    });
	Worker &worker = world.Start();
	const std::wstring strRoot = Utf8ToWStr(volume.file("usb") + "/");
	ASSERT_TRUE(world.WaitForDrives([&](const DriveMap &d) { return d.count(strRoot) == 1; }, 1000))
	    << "the drive waited for the disc database";
	EXPECT_FALSE(worker.IsReady());

	ASSERT_TRUE(WaitUntil([&] { return worker.IsReady(); }, 10000));
	const DriveInfo drive = worker.GetDrives().at(strRoot);
	ASSERT_EQ(drive.discList.size(), 1u);
	EXPECT_EQ(drive.discList[0].discName, "Dragon's Lair");
	EXPECT_EQ(drive.discList[0].playerNames, (std::vector<std::string>{"Sega"}));
}
