// The disc database step of the worker and its HTTP download, against a real
// HTTP server on loopback.

#include "Worker.h"

#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

using namespace worker_test;

namespace
{

/// The names the worker gives to disc `discId` and player `playerId`, read
/// back through a scanned image (the tables themselves are private).
struct Names
{
	std::string strDisc;
	std::string strPlayer;
};

// Writes a probe image whose JSON names the two ids, scans it and returns the disc name and the
// first player name. The file name holds both ids, so each probe pair gets its own file in `dir`.
Names NamesOf(Worker &worker, const TempDir &dir, const std::string &discId, const std::string &playerId)
{
	const std::string strPath = dir.file("probe-" + discId + "-" + playerId + ".ldimg");
	// The ids are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
	WriteImageV2(strPath, "{\"d_id\": \"" + discId + "\", \"p_ids\": [\"" + playerId + "\"]}");
	const DiscInfo info = worker.ScanImage(Utf8ToWStr(strPath));
	// at(0) requires the scan to return at least one player name for the single id written.
	return Names{info.discName, info.playerNames.at(0)};
}

/// Announces ten bytes, sends four and then nothing, keeping the connection open.
TestHttpReply StalledBody()
{
	// The header promises 10 bytes but only 4 follow. With bClose false the socket stays open, so
	// the client waits for more data until its stall limit runs out instead of seeing the stream
	// end.
	TestHttpReply reply = TestHttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
	reply.bClose = false;
	return reply;
}

std::string Url(const WorkerWorld &world, const char *szPath)
{
	// The same URL the worker builds from its configured base, so an error line can be compared
	// with kDownloadFailed plus this string.
	return "http://127.0.0.1:" + std::to_string(world.m_server.GetPort()) + szPath;
}

} // namespace

TEST(WorkerDiscDatabase, MemberNamesAreReadAsTheirFirstNumber)
{
	WorkerWorld world;
	// Keys are read by their leading number. "12x" counts as 12, while "abc" and "x6" have none
	// and name nothing. The later "6" replaces the earlier "x6"-free "6" entry only by order, and
	// "0" is present here yet disc 0 still gets an empty name below.
	world.m_server.ServeBody(kDiscNamesPath, "{\"5\": \"Five\", \"abc\": \"Nothing\", \"0\": \"Zero\", "
	                                         "\"12x\": \"Twelve\", \"x6\": \"Six\", \"6\": \"Six again\"}");
	// An empty player table, so player 1 has no name and no error is raised.
	world.m_server.ServeBody(kPlayerNamesPath, "{}");
	Worker &worker = world.StartReady();
	TempDir dir;
	EXPECT_EQ(NamesOf(worker, dir, "5", "1").strDisc, "Five");
	EXPECT_EQ(NamesOf(worker, dir, "12", "1").strDisc, "Twelve");
	EXPECT_EQ(NamesOf(worker, dir, "6", "1").strDisc, "Six again")
	    << "a later duplicate replaces an earlier one";
	EXPECT_EQ(NamesOf(worker, dir, "0", "1").strDisc, "");
	EXPECT_EQ(NamesOf(worker, dir, "5", "1").strPlayer, "");
	EXPECT_TRUE(world.TakeOwnErrors().empty()) << "an empty table is no error";
}

TEST(WorkerDiscDatabase, FailedDownloadIsReportedOnceAndPublishesNothing)
{
	WorkerWorld world;
	// Only the player table fails. The disc table is still served, so the single error line names
	// the player URL.
	world.m_server.RemovePath(kPlayerNamesPath);
	Worker &worker = world.StartReady();
	EXPECT_EQ(world.TakeOwnErrors(),
	          (std::vector<std::string>{WorkerMessage::kDownloadFailed + Url(world, kPlayerNamesPath)}));
	TempDir dir;
	// Disc 42 has no name even though its table was downloaded: one failed table keeps both from
	// being published.
	EXPECT_EQ(NamesOf(worker, dir, "42", "1").strDisc, "");
}

TEST(WorkerDiscDatabase, BadRepliesAreReportedAndTheWorkerStillBecomesReady)
{
	struct Case
	{
		const char *szName;
		TestHttpReply reply;
	};
	const Case cases[] = {
	    {"not JSON", TestHttpReply::Fixed("<html>busy</html>")},
	    {"an array", TestHttpReply::Fixed("[\"a\", \"b\"]")},
	    {"a number as name", TestHttpReply::Fixed("{\"5\": 17}")},
	    {"an empty body", TestHttpReply::Fixed("")},
	    {"invalid UTF-8", TestHttpReply::Fixed("{\"5\": \"\xff\xfe\"}")},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.szName);
		WorkerWorld world;
		// The handler lambda captures a copy of the reply, since `c` is a loop reference.
		const TestHttpReply reply = c.reply;
		world.m_server.SetHandler([reply](const TestHttpRequest &) { return reply; });
		// With its path removed, the disc table falls through to the handler and gets the bad
		// reply, while the player table is still served normally.
		world.m_server.RemovePath(kDiscNamesPath);
		Worker &worker = world.StartReady();
		EXPECT_TRUE(worker.IsReady());
		// Every kind of bad body gives exactly one kInvalidDatabase line, with no URL appended.
		EXPECT_EQ(world.TakeOwnErrors(), (std::vector<std::string>{WorkerMessage::kInvalidDatabase}));
		TempDir dir;
		// The player table was fine, yet it is not published either once the disc table is
		// rejected.
		EXPECT_EQ(NamesOf(worker, dir, "42", "1").strPlayer, "") << "no table was published";
	}
}

TEST(WorkerDiscDatabase, RepliesWithoutLengthOrChunkedAreReadWhole)
{
	WorkerWorld world;
	// Both paths are removed so the handler below answers each of them.
	world.m_server.RemovePath(kDiscNamesPath);
	world.m_server.RemovePath(kPlayerNamesPath);
	world.m_server.SetHandler(
	    [](const TestHttpRequest &request)
	    {
		    if (request.strPath == kDiscNamesPath)
			    return TestHttpReply::NoLength("{\"42\": \"Without length\"}");
		    // The player table arrives chunked, split by the sizes given, while the disc table has
		    // neither a length nor chunking and ends when the connection closes.
		    return TestHttpReply::Chunked("{\"1\": \"Chunked player\"}", {3, 5});
	    });
	Worker &worker = world.StartReady();
	TempDir dir;
	const Names names = NamesOf(worker, dir, "42", "1");
	EXPECT_EQ(names.strDisc, "Without length");
	EXPECT_EQ(names.strPlayer, "Chunked player");
	EXPECT_TRUE(world.TakeOwnErrors().empty());
}

TEST(WorkerDiscDatabase, UnreachableServerCostsOneLineAndTheCachedCopyServes)
{
	WorkerWorld world;
	// One world, cache folder and probe directory are shared by all four phases, so each phase
	// depends on what the previous one left in the cache.
	TempDir dir;
	{
		// A good start keeps the tables in the cache folder.
		Worker &worker = world.StartReady();
		EXPECT_EQ(NamesOf(worker, dir, "42", "2").strDisc, "Dragon's Lair");
		world.Stop();
		// The cache file is checked after Stop, once the good start has written it.
		EXPECT_TRUE(PathExists(world.m_cache.file(kDiscDatabaseCacheName)));
	}
	{
		// Without the server the cached copy names the discs.
		const std::string strDown = "http://127.0.0.1:" + std::to_string(TestFreeTcpPort());
		world.m_config->SetDiscDatabaseUrl(strDown);
		Worker &worker = world.StartReady();
		EXPECT_EQ(world.TakeOwnErrors(),
		          (std::vector<std::string>{WorkerMessage::kDownloadFailed + strDown + kDiscNamesPath}));
		const Names names = NamesOf(worker, dir, "42", "2");
		EXPECT_EQ(names.strDisc, "Dragon's Lair");
		// The player name also comes from the cached copy, which holds both tables.
		EXPECT_EQ(names.strPlayer, "Sega");
		world.Stop();
	}
	{
		// A bad reply also falls back to the cached copy.
		world.m_config->SetDiscDatabaseUrl("http://127.0.0.1:" + std::to_string(world.m_server.GetPort()));
		// The bad body makes the start fail validation. The name below proves the cache was not
		// overwritten by it.
		world.m_server.ServeBody(kDiscNamesPath, "not json");
		Worker &worker = world.StartReady();
		EXPECT_EQ(NamesOf(worker, dir, "42", "2").strDisc, "Dragon's Lair");
		world.Stop();
	}
	{
		// A fresh download replaces the cached copy.
		world.m_server.ServeBody(kDiscNamesPath, "{\"42\": \"Renamed\"}");
		// This start downloads the renamed table and rewrites the cache. The next start cannot
		// reach the server, so "Renamed" can only come from the cache.
		world.StartReady();
		world.Stop();
		world.m_config->SetDiscDatabaseUrl("http://127.0.0.1:" + std::to_string(TestFreeTcpPort()));
		Worker &worker = world.StartReady();
		EXPECT_EQ(NamesOf(worker, dir, "42", "2").strDisc, "Renamed");
	}
}

TEST(WorkerDiscDatabase, DamagedCachedCopyIsIgnored)
{
	WorkerWorld world;
	// Cut-off JSON in the cache, and an unreachable server below, leave no usable table at all.
	WriteTextFile(world.m_cache.file(kDiscDatabaseCacheName), "{\"discids\": [1, 2]");
	world.m_config->SetDiscDatabaseUrl("http://127.0.0.1:" + std::to_string(TestFreeTcpPort()));
	Worker &worker = world.StartReady();
	TempDir dir;
	EXPECT_EQ(NamesOf(worker, dir, "42", "1").strDisc, "");
	// Only the count is checked: the one download failure, with no extra line for the unreadable
	// cache.
	EXPECT_EQ(world.TakeOwnErrors().size(), 1u);
}

// ---- HttpGetToStream ----

TEST(WorkerHttpGet, ConditionalRequestAnd304)
{
	net_init();
	TestHttpServer server;
	// Serves the body with a Last-Modified and an ETag, which HttpGetToStream stores into its two
	// output strings.
	server.ServeBody("/t.json", "{\"a\": 1}", "Mon, 01 Jan 2024 00:00:00 GMT", "\"v1\"");
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	std::string strLastModified, strETag;
	EXPECT_EQ(HttpGetToStream(server.GetUrl("/t.json"), *stream, strLastModified, strETag), 200u);
	// The download leaves the stream position at its end, so it is rewound before reading.
	stream->Seek(0, 0);
	EXPECT_EQ(ReadAll(stream), "{\"a\": 1}");
	EXPECT_EQ(strLastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
	EXPECT_EQ(strETag, "\"v1\"");
	// The first call starts with empty validators, so no conditional header is sent.
	EXPECT_FALSE(server.GetRequests().at(0).HasHeader("If-None-Match"));

	std::shared_ptr<IBlockingStream> second = CreateMemStream();
	// The stored ETag is sent back as If-None-Match. The 304 is returned as the status and nothing
	// is written.
	EXPECT_EQ(HttpGetToStream(server.GetUrl("/t.json"), *second, strLastModified, strETag), 304u);
	EXPECT_EQ(second->GetSize(), 0u);
	const TestHttpRequest request = server.GetRequests().at(1);
	EXPECT_EQ(request.GetHeader("If-None-Match"), "\"v1\"");
	EXPECT_EQ(request.GetHeader("User-Agent"), "KorvelManager");
	EXPECT_EQ(request.GetHeader("Connection"), "close");
}

TEST(WorkerHttpGet, FailuresThrowTheirMessages)
{
	net_init();
	TestHttpServer server;
	HttpGetLimits quick;
	// Short stall and connect limits keep the time-out cases fast.
	quick.uStallMs = 300;
	quick.uConnectMs = 1000;
	HttpGetLimits small;
	// A 10-byte cap, so the 13-byte fixed reply and the 100-byte close-delimited reply both exceed
	// it.
	small.uMaxBytes = 10;
	struct Case
	{
		const char *szName;
		std::string strUrl;
		TestHttpReply reply;
		HttpGetLimits limits;
		std::string strMessage;
	};
	const std::string strUrl = server.GetUrl("/x");
	const Case cases[] = {
	    {"not http", "https://127.0.0.1/x", TestHttpReply::NotFound(), quick,
	     WorkerMessage::kConnectionFailed},
	    {"refused", "http://127.0.0.1:" + std::to_string(TestFreeTcpPort()) + "/x", TestHttpReply::NotFound(),
	     quick, WorkerMessage::kConnectionFailed},
	    {"404", strUrl, TestHttpReply::NotFound(), quick, std::string(WorkerMessage::kHttpStatus) + "404"},
	    {"silent server", strUrl, TestHttpReply::Silence(), quick, WorkerMessage::kHeadersFailed},
	    {"closed at once", strUrl, TestHttpReply::CloseAtOnce(), quick, WorkerMessage::kHeadersFailed},
	    {"stalled body", strUrl, StalledBody(), quick, WorkerMessage::kBodyFailed},
	    {"truncated", strUrl, TestHttpReply::Truncated("0123456789", 4), quick, WorkerMessage::kBodyFailed},
	    {"too large", strUrl, TestHttpReply::Fixed("0123456789abc"), small, WorkerMessage::kBodyTooLarge},
	    {"too large without length", strUrl, TestHttpReply::NoLength(std::string(100, 'x')), small,
	     WorkerMessage::kBodyTooLarge},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.szName);
		// Only cases aimed at the test server queue a reply. A reply queued for a case that never
		// connects would be served to the next case instead.
		if (c.strUrl == strUrl) server.QueueReply(c.reply);
		std::shared_ptr<IBlockingStream> stream = CreateMemStream();
		std::string strLastModified, strETag;
		try
		{
			HttpGetToStream(c.strUrl, *stream, strLastModified, strETag, c.limits);
			// ADD_FAILURE rather than FAIL, so the remaining cases still run.
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_EQ(e.what(), c.strMessage);
		}
	}
}
