// Board discovery and the board log, with boards simulated on loopback:
// datagrams sent to 127.0.0.1 at the worker's test port and a TCP log server.

#include "Worker.h"

#include "WorkerTestSupport.h"
#include "kiv_udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace worker_test;

namespace
{

const char kBoardIp[] = "127.0.0.1";

/// Sends datagrams to the worker's broadcast port on loopback (never a broadcast).
class BoardAnnouncer
{
public:
	explicit BoardAnnouncer(int iPort) : m_sender(CreateUdpSender(iPort, kBoardIp, false)) {}
	bool Send(const std::string &strPayload) { return m_sender && m_sender->Send(strPayload); }

private:
	std::shared_ptr<KivUdpSender> m_sender;
};

/// Collects the worker's board log until it holds `expected` (or time runs out).
std::string CollectLog(Worker &worker, std::string &strLog, const std::string &expected)
{
	WaitUntil(
	    [&]
	    {
		    strLog += worker.TakeBoardLog();
		    return strLog.size() >= expected.size();
	    },
	    5000);
	return strLog;
}

} // namespace

TEST(WorkerBoards, OnlyTheExactPayloadAddsABoardAndOnlyOnce)
{
	WorkerWorld world;
	Worker &worker = world.StartReady();
	BoardAnnouncer board(world.m_options.iBroadcastPort);
	ASSERT_TRUE(board.Send("KorvelWrapper\n"));
	ASSERT_TRUE(board.Send("korvelwrapper"));
	ASSERT_TRUE(board.Send("KorvelWrappe"));
	SleepMs(2500);
	EXPECT_TRUE(worker.GetBoards().empty());
	EXPECT_EQ(worker.GetBoardsVersion(), 0u);

	ASSERT_TRUE(board.Send(std::string(kBoardBroadcastPayload)));
	ASSERT_TRUE(WaitUntil([&] { return worker.GetBoards().count(kBoardIp) == 1; }, kScanWaitMs));
	EXPECT_EQ(worker.GetBoardsVersion(), 1u);
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_TRUE(board.Send(std::string(kBoardBroadcastPayload)));
		SleepMs(900);
	}
	EXPECT_EQ(worker.GetBoards().size(), 1u);
	EXPECT_EQ(worker.GetBoardsVersion(), 1u);
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}

TEST(WorkerBoards, FollowsTheLogReconnectsAndLetsGoOfAnExpiredBoard)
{
	WorkerWorld world;
	TestListener logService;
	ASSERT_TRUE(logService.IsOpen());
	world.m_options.iBoardLogPort = logService.GetPort();
	Worker &worker = world.StartReady();

	// A request for a board that is not listed does nothing yet.
	worker.SetRequestedBoard(kBoardIp);
	EXPECT_FALSE(logService.Accept(500).IsOpen());

	// The board announces itself in bursts, far faster than the scan interval.
	std::atomic<bool> bAnnounce{true};
	std::thread announcer(
	    [&]
	    {
		    BoardAnnouncer board(world.m_options.iBroadcastPort);
		    while (bAnnounce)
		    {
			    for (int i = 0; i < 20; ++i)
				    board.Send(std::string(kBoardBroadcastPayload));
			    SleepMs(300);
		    }
	    });
	struct Joiner
	{
		std::atomic<bool> &bFlag;
		std::thread &thread;
		~Joiner()
		{
			bFlag = false;
			if (thread.joinable()) thread.join();
		}
	} joiner{bAnnounce, announcer};

	TestSocket connection = logService.Accept(kScanWaitMs);
	ASSERT_TRUE(connection.IsOpen()) << "the worker did not connect to the listed board";
	std::string strLog;
	ASSERT_TRUE(connection.SendAll("hello\n"));
	SleepMs(50);
	ASSERT_TRUE(connection.SendAll("world"));
	EXPECT_EQ(CollectLog(worker, strLog, "hello\nworld"), "hello\nworld");

	// The board drops the connection; the worker connects again while the
	// board is listed and requested.
	connection.Reset();
	TestSocket again = logService.Accept(5000);
	ASSERT_TRUE(again.IsOpen()) << "no reconnection";
	ASSERT_TRUE(again.SendAll("again"));
	strLog.clear();
	EXPECT_EQ(CollectLog(worker, strLog, "again"), "again");
	EXPECT_EQ(worker.GetBoardsVersion(), 1u);

	// The board falls silent: it is dropped a little over five seconds after
	// it was last heard, its connection closed, and the version grows.
	bAnnounce = false;
	announcer.join();
	const uint32_t uSilentSince = GetTicks();
	ASSERT_TRUE(WaitUntil([&] { return worker.GetBoards().empty(); }, 12000))
	    << "the silent board stayed listed (queued datagrams not drained?)";
	EXPECT_GE(GetElapsed(uSilentSince), 4500u);
	EXPECT_TRUE(again.WaitForPeerClose(1000)) << "the connection to the expired board stayed open";
	EXPECT_EQ(worker.GetBoardsVersion(), 2u);
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}
