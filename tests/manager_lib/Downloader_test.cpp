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
		ASSERT_TRUE(m_server.IsRunning());
		m_sink = CreateMemStream();
	}

	std::shared_ptr<IDownloader> Make(const std::string &url)
	{
		return CreateDownloaderFactory()->Create(m_sink.get(), url, kDownloadUserAgent);
	}

	/// The sink's bytes.
	std::string SinkBytes()
	{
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
			if (GetElapsed(uStart) > limitMs) return false;
			dl.Think();
			SleepMs(1);
		}
		return true;
	}

	static bool Complete(IDownloader &dl)
	{
		return dl.GetTotalBytes() != 0 && dl.GetBytesReceived() == dl.GetTotalBytes();
	}

	/// The message Think throws within `limitMs`, or "" when it throws nothing.
	static std::string ThinkError(IDownloader &dl, uint32_t limitMs = 5000)
	{
		try
		{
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
	m_server.QueueReply(TestHttpReply::Drip(TestHttpReply::Fixed(body), 2500, 40));
	const std::string url = m_server.GetUrl("/packages/drive.pk3");
	auto dl = Make(url);
	EXPECT_EQ(0u, dl->GetTotalBytes());
	EXPECT_EQ(0u, dl->GetBytesReceived());

	int iThinksWithBytes = 0;
	uint64_t uLast = 0;
	ASSERT_TRUE(Drive(*dl,
	                  [&]
	                  {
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
	// while nobody calls Think: one call must take more than one block.
	const std::string body = Pattern(200000);
	TestHttpReply reply;
	reply.Then("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 1000));
	reply.Then(body.substr(1000), 200);
	m_server.QueueReply(reply);
	auto dl = Make(m_server.GetUrl("/big.pk3"));
	ASSERT_TRUE(Drive(*dl, [&] { return dl->GetBytesReceived() >= 1000; }));
	ASSERT_EQ(1000u, dl->GetBytesReceived());

	SleepMs(400);
	dl->Think();
	EXPECT_GT(dl->GetBytesReceived() - 1000, 4u * kDownloadBlockSize);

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
		m_server.QueueReply(TestHttpReply::Fixed("nothing here", c.szStatus));
		const std::string url = m_server.GetUrl("/missing/package.pk3");
		auto dl = Make(url);
		EXPECT_EQ(std::string("Got HTTP result code ") + c.szCode + " when trying to GET from URL: " + url,
		          ThinkError(*dl));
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
		EXPECT_EQ("Error connecting to host : " + host, std::string(e.what()));
	}
}

TEST_F(DownloaderTest, RefusedConnectionIsReported)
{
	auto dl = Make("http://127.0.0.1:" + std::to_string(TestFreeTcpPort()) + "/x.pk3");
	const std::string message = ThinkError(*dl);
	EXPECT_TRUE(message == "Error connecting to host : 127.0.0.1" ||
	            message == "Error waiting to connect to host")
	    << message;
}

TEST_F(DownloaderTest, ResponseWithoutLengthNeverCompletes)
{
	const TestHttpReply replies[] = {TestHttpReply::NoLength("some bytes"), TestHttpReply::Fixed("")};
	for (const auto &reply : replies)
	{
		m_server.QueueReply(reply);
		auto dl = Make(m_server.GetUrl("/nolength"));
		Drive(*dl, [&] { return static_cast<Downloader &>(*dl).GetState() == DOWNLOADER_DONE; });
		EXPECT_EQ(DOWNLOADER_DONE, static_cast<Downloader &>(*dl).GetState());
		EXPECT_EQ(0u, dl->GetTotalBytes());
		EXPECT_EQ(0u, dl->GetBytesReceived());
		EXPECT_FALSE(Complete(*dl));
		EXPECT_EQ("", SinkBytes());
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
		auto dl = KivMakeShared<Downloader>(m_sink.get(), url, kDownloadUserAgent, 300);
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(kMsgDownloadStalled + url, ThinkError(*dl, 10000));
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
	}
}

TEST_F(DownloaderTest, UrlThatIsNotHttpStaysIdleUntilTheStallTimeOut)
{
	const std::string url = "https://127.0.0.1/control.json.pk3";
	auto dl = KivMakeShared<Downloader>(m_sink.get(), url, kDownloadUserAgent, 200);
	dl->Think();
	EXPECT_EQ(DOWNLOADER_START, dl->GetState());
	EXPECT_EQ(kMsgDownloadStalled + url, ThinkError(*dl));
	EXPECT_EQ(0u, m_server.GetConnectionCount());
}

/// A sink that takes nothing, like a full disk.
class FullDiskSink : public IBlockingStream, public KivDeleter
{
public:
	uint64_t Read(void *, uint64_t) override { return 0; }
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
	auto dl = CreateDownloaderFactory()->Create(sink.get(), url, kDownloadUserAgent);
	EXPECT_EQ(kMsgDownloadWriteFailed + url, ThinkError(*dl));
}

} // namespace
