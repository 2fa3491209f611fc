/*
 * Tests a downloader that is driven by repeated Think calls from the test thread, against a
 * loopback HTTP test server whose replies each test queues. The fixture writes into a fresh
 * memory-stream sink and builds downloaders through the factory. Drive calls Think with 1 ms
 * sleeps until a condition holds or a time limit passes, and ThinkError turns the first
 * runtime_error thrown by Think into its message. A download counts as complete only when its
 * total is known and non-zero and the bytes received equal it. The cases cover ordering, batching,
 * status codes, connection failures, length checks, resuming with Range and If-Range, stalls and a
 * sink that accepts nothing.
 */
#include "Downloader.h"

#include "kiv_net.h"
#include "kiv_stream.h"
#include "kiv_thread.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace
{

class DownloaderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		net_init();
		// Each test needs the fixture's server listening before it queues replies.
		ASSERT_TRUE(m_server.IsRunning());
		m_sink = CreateMemStream();
	}

	std::shared_ptr<IDownloader> Make(const std::string &url, uint64_t uExpectedLength = 0)
	{
		// A zero `uExpectedLength` means no expected length, so any non-empty body is accepted.
		return CreateDownloaderFactory()->Create(m_sink.get(), url, kDownloadUserAgent, uExpectedLength);
	}

	/// The sink's bytes.
	std::string SinkBytes()
	{
		// Writes leave the sink positioned at its end, so it is rewound before reading everything
		// back.
		m_sink->Seek(0, 0);
		return ReadAll(m_sink);
	}

	/// Calls Think as the window's timer would (about every millisecond)
	/// until `done` holds or `limitMs` passes; returns whether `done` held.
	static bool Drive(IDownloader &dl, const std::function<bool()> &done, uint32_t limitMs = 5000)
	{
		const uint32_t uStart = GetTicks();
		while (!done())
		{
			// The condition is checked before each Think, so a test can stop as soon as it holds.
			// A time-out returns false without throwing.
			if (GetElapsed(uStart) > limitMs) return false;
			dl.Think();
			SleepMs(1);
		}
		return true;
	}

	static bool Complete(IDownloader &dl)
	{
		// A total of 0 means not yet known, so a download that has received nothing is never
		// complete, and neither is an empty body.
		return dl.GetTotalBytes() != 0 && dl.GetBytesReceived() == dl.GetTotalBytes();
	}

	/// The message Think throws within `limitMs`, or "" when it throws nothing.
	static std::string ThinkError(IDownloader &dl, uint32_t limitMs = 5000)
	{
		try
		{
			// The condition never holds, so only an exception ends Drive early. Otherwise it runs
			// out after `limitMs` and "" is returned.
			Drive(
			    dl, [] { return false; }, limitMs);
		}
		catch (const std::runtime_error &e)
		{
			return e.what();
		}
		return "";
	}

	TestHttpServer m_server;
	std::shared_ptr<IBlockingStream> m_sink;
};

std::string Pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; ++i)
		s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
	return s;
}

TEST_F(DownloaderTest, BodyArrivesInOrderAcrossSeveralThinkCalls)
{
	const std::string body = Pattern(10000);
	// The body is dripped out in pieces over time, so it cannot all arrive in one Think.
	m_server.QueueReply(TestHttpReply::Drip(TestHttpReply::Fixed(body), 2500, 40));
	const std::string url = m_server.GetUrl("/packages/drive.pk3");
	auto dl = Make(url);
	// Before the first Think, neither the total nor any bytes are known.
	EXPECT_EQ(0u, dl->GetTotalBytes());
	EXPECT_EQ(0u, dl->GetBytesReceived());

	int iThinksWithBytes = 0;
	uint64_t uLast = 0;
	ASSERT_TRUE(Drive(*dl,
	                  [&]
	                  {
		                  // Counts the calls in which the received count moved. At least three
		                  // shows the body was taken in several steps.
		                  if (dl->GetBytesReceived() != uLast) ++iThinksWithBytes;
		                  uLast = dl->GetBytesReceived();
		                  return Complete(*dl);
	                  }));
	EXPECT_EQ(10000u, dl->GetTotalBytes());
	EXPECT_GE(iThinksWithBytes, 3);
	EXPECT_EQ(body, SinkBytes());

	// A plain GET: no conditional headers, the connection closed after the reply.
	const auto requests = m_server.GetRequests();
	ASSERT_EQ(1u, requests.size());
	EXPECT_EQ("GET", requests[0].strMethod);
	EXPECT_EQ("/packages/drive.pk3", requests[0].strPath);
	EXPECT_EQ("127.0.0.1", requests[0].GetHeader("Host"));
	EXPECT_EQ("KorvelManager", requests[0].GetHeader("User-Agent"));
	EXPECT_EQ("close", requests[0].GetHeader("Connection"));
	EXPECT_FALSE(requests[0].HasHeader("If-Modified-Since"));
	EXPECT_FALSE(requests[0].HasHeader("If-None-Match"));

	// Done: further calls change nothing.
	dl->Think();
	EXPECT_EQ(10000u, dl->GetBytesReceived());
}

TEST_F(DownloaderTest, OneThinkMovesEverythingThatIsReady)
{
	// A first small piece, then a large one that piles up in the socket
	// while nobody calls Think: one call must take all of it that arrived,
	// not one small piece per call.
	const std::string body = Pattern(200000);
	TestHttpReply reply;
	// The headers and the first 1000 bytes go out as one piece. The rest follows later as a second
	// piece.
	reply.Then("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 1000));
	reply.Then(body.substr(1000), 200);
	m_server.QueueReply(reply);
	auto dl = Make(m_server.GetUrl("/big.pk3"));
	ASSERT_TRUE(Drive(*dl, [&] { return dl->GetBytesReceived() >= 1000; }));
	// Exactly 1000: the second piece has not been read yet.
	ASSERT_EQ(1000u, dl->GetBytesReceived());

	SleepMs(400);
	dl->Think();
	// More than 64 KiB taken by one Think shows it keeps reading while data is ready, rather than
	// reading once per call.
	EXPECT_GT(dl->GetBytesReceived() - 1000, 64u * 1024);

	ASSERT_TRUE(Drive(*dl, [&] { return Complete(*dl); }));
	EXPECT_EQ(body, SinkBytes());
}

TEST_F(DownloaderTest, ResultCodeOtherThan200NamesCodeAndUrl)
{
	const struct
	{
		const char *szStatus;
		const char *szCode;
	} cases[] = {{"HTTP/1.1 404 Not Found", "404"},
	             {"HTTP/1.0 304 Not Modified", "304"},
	             {"HTTP/1.1 500 Internal Server Error", "500"}};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szStatus);
		// 304 fails like any other non-200 code, because a plain download sends no conditional
		// header.
		m_server.QueueReply(TestHttpReply::Fixed("nothing here", c.szStatus));
		const std::string url = m_server.GetUrl("/missing/package.pk3");
		auto dl = Make(url);
		EXPECT_EQ(std::string("Got HTTP result code ") + c.szCode + " when trying to GET from URL: " + url,
		          ThinkError(*dl));
		// An error status writes no body bytes to the sink.
		EXPECT_EQ("", SinkBytes());
	}
}

TEST_F(DownloaderTest, UnresolvableHostFailsOnFirstThink)
{
	// A 64-character label can never be looked up, so the resolver refuses it
	// without sending a query anywhere.
	const std::string host = std::string(64, 'x') + ".invalid";
	auto dl = Make("http://" + host + "/control.json.pk3");
	try
	{
		dl->Think();
		FAIL() << "Think did not throw";
	}
	catch (const std::runtime_error &e)
	{
		// The host name follows " : " in the message.
		EXPECT_EQ("Error connecting to host : " + host, std::string(e.what()));
	}
}

TEST_F(DownloaderTest, RefusedConnectionIsReported)
{
	auto dl = Make("http://127.0.0.1:" + std::to_string(TestFreeTcpPort()) + "/x.pk3");
	const std::string message = ThinkError(*dl);
	// Depending on timing, the refusal is seen either by the connect call or while waiting for the
	// connection, so either message is accepted.
	EXPECT_TRUE(message == "Error connecting to host : 127.0.0.1" ||
	            message == "Error waiting to connect to host")
	    << message;
}

TEST_F(DownloaderTest, RepliesWithoutALengthAreReadToTheirEnd)
{
	// Chunked and close-delimited replies, slow and fast, with and without
	// an expected length: each completes with the whole body, only at its end.
	const std::string body = Pattern(10000);
	const struct
	{
		const char *szName;
		TestHttpReply reply;
	} replies[] = {
	    {"chunked", TestHttpReply::Chunked(body, {3000, 4096, 1})},
	    {"chunked, dripping", TestHttpReply::Drip(TestHttpReply::Chunked(body, {1500}), 700, 5)},
	    {"no length", TestHttpReply::NoLength(body)},
	    {"no length, dripping", TestHttpReply::Drip(TestHttpReply::NoLength(body), 2500, 20)},
	};
	for (const auto &r : replies)
	{
		// Each reply is tried both without an expected length and with exactly the right one. Both
		// must complete.
		for (uint64_t uExpected : {uint64_t(0), uint64_t(body.size())})
		{
			SCOPED_TRACE(std::string(r.szName) + ", expected " + std::to_string(uExpected));
			m_sink = CreateMemStream();
			m_server.QueueReply(r.reply);
			auto dl = Make(m_server.GetUrl("/drive.pk3"), uExpected);
			ASSERT_TRUE(Drive(*dl,
			                  [&]
			                  {
				                  // Never complete before the body has ended.
				                  EXPECT_TRUE(dl->GetTotalBytes() == 0 ||
				                              dl->GetBytesReceived() == body.size());
				                  return Complete(*dl);
			                  }));
			EXPECT_EQ(body.size(), dl->GetTotalBytes());
			EXPECT_EQ(body, SinkBytes());
		}
	}
}

TEST_F(DownloaderTest, RepliesOfTheWrongLengthFail)
{
	const std::string body = Pattern(10000);
	const std::string url = m_server.GetUrl("/drive.pk3");
	const std::string tooLong = "The server sent more than the expected 6000 bytes from URL: " + url;
	// Longer replies that then stay open: the failure must not wait for their end.
	TestHttpReply chunkedOpen = TestHttpReply::Chunked(body, {2000});
	// Dropping the last piece leaves the body unfinished. With bClose false the connection stays
	// open, so only the length check can end it.
	chunkedOpen.lstPieces.pop_back();
	chunkedOpen.bClose = false;
	TestHttpReply noLengthOpen = TestHttpReply::NoLength(body);
	noLengthOpen.bClose = false;
	// A chunked reply cut off before its last chunk.
	TestHttpReply chunkedCut = TestHttpReply::Chunked(body, {2000});
	// The same cut reply, but the connection closes, so the read fails rather than running over
	// the limit.
	chunkedCut.lstPieces.pop_back();

	const struct
	{
		const char *szName;
		TestHttpReply reply;
		uint64_t uExpected;
		std::string strMessage;
		size_t stMaxSinkBytes;
	} cases[] = {
	    {"chunked, too long", chunkedOpen, 6000, tooLong, 6000},
	    {"no length, too long", noLengthOpen, 6000, tooLong, 6000},
	    {"announced too long", TestHttpReply::Fixed(body), 6000,
	     "The server announced 10000 bytes instead of the expected 6000 from URL: " + url, 0},
	    {"announced too short", TestHttpReply::Fixed(body), 20000,
	     "The server announced 10000 bytes instead of the expected 20000 from URL: " + url, 0},
	    {"chunked, too short", TestHttpReply::Chunked(body, {3000}), 20000,
	     "The download ended after 10000 of the expected 20000 bytes from URL: " + url, 10000},
	    {"no length, too short", TestHttpReply::NoLength(body), 20000,
	     "The download ended after 10000 of the expected 20000 bytes from URL: " + url, 10000},
	    {"chunked, cut off", chunkedCut, 0, kMsgDownloadBodyFailed, 10000},
	    {"no length, empty", TestHttpReply::NoLength(""), 0, kMsgDownloadEmpty + url, 0},
	    {"chunked, empty", TestHttpReply::Chunked(""), 0, kMsgDownloadEmpty + url, 0},
	    {"length 0", TestHttpReply::Fixed(""), 0, kMsgDownloadEmpty + url, 0},
	    {"length 0, expected", TestHttpReply::Fixed(""), 100,
	     "The download ended after 0 of the expected 100 bytes from URL: " + url, 0},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		m_sink = CreateMemStream();
		m_server.QueueReply(c.reply);
		auto dl = Make(url, c.uExpected);
		EXPECT_EQ(c.strMessage, ThinkError(*dl));
		EXPECT_FALSE(Complete(*dl));
		// An announced length that does not match fails before anything is written. A reply that
		// runs past the expected length never puts more than that length into the sink.
		EXPECT_LE(SinkBytes().size(), c.stMaxSinkBytes);
	}
}

TEST_F(DownloaderTest, ResumingAppendsA206AndStartsOverOnA200)
{
	const std::string body = Pattern(10000);
	const std::string url = m_server.GetUrl("/drive.pk3");
	const std::string rest = "Content-Range: bytes 4000-9999/10000";
	const struct
	{
		const char *szName;
		TestHttpReply reply;
		std::string strMessage; ///< "" when the download completes
		bool bResumed;
	} cases[] = {
	    {"206 with the rest", TestHttpReply::Fixed(body.substr(4000), "HTTP/1.1 206 Partial Content", {rest}),
	     "", true},
	    {"200, ranges ignored", TestHttpReply::Fixed(body), "", false},
	    {"206 of another part",
	     TestHttpReply::Fixed(body.substr(3000), "HTTP/1.1 206 Partial Content",
	                          {"Content-Range: bytes 3000-9999/10000"}),
	     kMsgDownloadBadRange + url, false},
	    {"206 of another file",
	     TestHttpReply::Fixed(body.substr(4000), "HTTP/1.1 206 Partial Content",
	                          {"Content-Range: bytes 4000-9999/20000"}),
	     kMsgDownloadBadRange + url, false},
	    {"206 without a range", TestHttpReply::Fixed(body.substr(4000), "HTTP/1.1 206 Partial Content"),
	     kMsgDownloadBadRange + url, false},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		m_sink = CreateMemStream();
		// The sink already holds the first 4000 bytes, as a kept partial download would.
		m_sink->Write(body.data(), 4000);
		m_server.QueueReply(c.reply);
		const size_t stBefore = m_server.GetRequestCount();
		auto dl = CreateDownloaderFactory()->CreateResuming(m_sink.get(), url, kDownloadUserAgent, 10000,
		                                                    4000, "\"tag\"");
		if (c.strMessage.empty())
		{
			// A 206 appends the rest, while a 200 restarts from zero. Either way the sink ends up
			// equal to the whole body.
			ASSERT_TRUE(Drive(*dl, [&] { return Complete(*dl); }));
			EXPECT_EQ(body, SinkBytes());
			EXPECT_EQ(10000u, dl->GetBytesReceived());
		}
		else
		{
			EXPECT_EQ(c.strMessage, ThinkError(*dl));
			// Nothing of the kept start is trusted after a wrong part.
			EXPECT_EQ("", SinkBytes());
		}
		EXPECT_EQ(c.bResumed, dl->IsResumed());
		// The server may record the request after the reply is handled, so the test waits for it
		// before reading it.
		ASSERT_TRUE(m_server.WaitForRequests(stBefore + 1, 2000));
		const TestHttpRequest request = m_server.GetRequests().back();
		// Every resumed request asks for the rest from the kept length and guards it with the
		// given validator.
		EXPECT_EQ("bytes=4000-", request.GetHeader("Range"));
		EXPECT_EQ("\"tag\"", request.GetHeader("If-Range"));
	}

	// Without a validator, or with nothing left to get, the whole file is asked for.
	for (const auto &resume : {std::make_pair<uint64_t, std::string>(4000, ""),
	                           std::make_pair<uint64_t, std::string>(10000, "\"tag\"")})
	{
		m_sink = CreateMemStream();
		m_server.QueueReply(
		    TestHttpReply::Fixed(body, "HTTP/1.1 200 OK", {"ETag: W/\"weak\"", "Last-Modified: x"}));
		auto dl = CreateDownloaderFactory()->CreateResuming(m_sink.get(), url, kDownloadUserAgent, 10000,
		                                                    resume.first, resume.second);
		ASSERT_TRUE(Drive(*dl, [&] { return Complete(*dl); }));
		EXPECT_FALSE(m_server.GetRequests().back().HasHeader("Range"));
		// A weak ETag cannot guard a range; Last-Modified is remembered instead.
		EXPECT_EQ("x", dl->GetValidator());
	}
}

TEST_F(DownloaderTest, ConnectionClosedMidBodyIsReported)
{
	m_server.QueueReply(TestHttpReply::Truncated(Pattern(10000), 3000));
	auto dl = Make(m_server.GetUrl("/short.pk3"));
	EXPECT_EQ("Error when receiving HTTP stream", ThinkError(*dl));
	EXPECT_FALSE(Complete(*dl));
}

TEST_F(DownloaderTest, SilentServerFailsAfterTheStallTimeOut)
{
	// No reply at all, and a reply that stops halfway and keeps the line open.
	TestHttpReply halfway;
	halfway.Then("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a'));
	halfway.bClose = false;
	const TestHttpReply replies[] = {TestHttpReply::Silence(), halfway};
	for (const auto &reply : replies)
	{
		m_server.QueueReply(reply);
		const std::string url = m_server.GetUrl("/stall.pk3");
		// Built directly rather than through the factory, so that a 300 ms stall time-out can be
		// passed as the fifth argument.
		auto dl = KivMakeShared<Downloader>(m_sink.get(), url, kDownloadUserAgent, 0, 300);
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(kMsgDownloadStalled + url, ThinkError(*dl, 10000));
		// The stall error must come well before the 10 s limit, shown here as under 5 s.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
	}
}

TEST_F(DownloaderTest, UrlThatIsNotHttpStaysIdleUntilTheStallTimeOut)
{
	const std::string url = "https://127.0.0.1/control.json.pk3";
	auto dl = KivMakeShared<Downloader>(m_sink.get(), url, kDownloadUserAgent, 0, 200);
	// An https URL is never connected. The downloader stays in its start state and fails only by
	// the stall time-out.
	dl->Think();
	EXPECT_EQ(DOWNLOADER_START, dl->GetState());
	EXPECT_EQ(kMsgDownloadStalled + url, ThinkError(*dl));
	// No connection ever reached the test server.
	EXPECT_EQ(0u, m_server.GetConnectionCount());
}

/// A sink that takes nothing, like a full disk.
class FullDiskSink : public IBlockingStream, public KivDeleter
{
public:
	uint64_t Read(void *, uint64_t) override { return 0; }
	// Write accepts nothing on every call, which the downloader must treat as a failed write.
	uint32_t Write(const void *, uint64_t) override { return 0; }
	bool Seek(int64_t, int) override { return true; }
	uint64_t GetSize() override { return 0; }
	uint64_t Tell() override { return 0; }
	bool CanRead() override { return false; }
	bool CanWrite() override { return true; }
	bool CanSeek() override { return false; }
	void DeleteThis() override { delete this; }
};

TEST_F(DownloaderTest, SinkThatTakesNothingFailsTheDownload)
{
	m_server.QueueReply(TestHttpReply::Fixed(Pattern(5000)));
	const std::string url = m_server.GetUrl("/full.pk3");
	auto sink = KivMakeShared<FullDiskSink>();
	// The factory gets a raw pointer to the sink, which stays alive through the shared pointer
	// held by the test.
	auto dl = CreateDownloaderFactory()->Create(sink.get(), url, kDownloadUserAgent, 5000);
	EXPECT_EQ(kMsgDownloadWriteFailed + url, ThinkError(*dl));
}

} // namespace
