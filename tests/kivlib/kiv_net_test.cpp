#include "kiv_net.h"

#include "kiv_thread.h"
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
/// Upper bound for any wait in these tests; loopback answers in far less.
const uint32_t kPatienceMs = 5000;

/// Whether the hosts file at `path` maps the name localhost to an IPv4
/// address in 127.0.0.0/8.
bool HostsFileHasLoopbackLocalhost(const std::string &path)
{
	std::ifstream file(path);
	std::string line;
	while (std::getline(file, line))
	{
		std::istringstream fields(line.substr(0, line.find('#')));
		std::string address;
		std::string name;
		if (!(fields >> address) || address.rfind("127.", 0) != 0) continue;
		while (fields >> name)
			if (name == "localhost") return true;
	}
	return false;
}

/// Polls WaitConnect(0) until it stops answering 2 or patience runs out.
int PollConnect(kiv_client &client)
{
	uint32_t uStart = GetTicks();
	int iResult = 2;
	while (iResult == 2 && GetElapsed(uStart) < kPatienceMs)
	{
		iResult = client.WaitConnect(0);
		if (iResult == 2) SleepMs(1);
	}
	return iResult;
}

bool IsOpenDescriptor(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

/// A client connected to `listener`, and the server side of that connection.
struct Connected
{
	kiv_client client;
	TestSocket server;
};

void ConnectTo(TestListener &listener, Connected &connection)
{
	ASSERT_TRUE(listener.IsOpen());
	ASSERT_EQ(0, connection.client.Connect("127.0.0.1", listener.GetPort(), kPatienceMs));
	connection.server = listener.Accept(kPatienceMs);
	ASSERT_TRUE(connection.server.IsOpen());
}
} // namespace

TEST(NetSplitUrl, SplitsHostPortAndPath)
{
	struct Case
	{
		const char *url;
		const char *host;
		int port;
		const char *path;
	};
	const Case cases[] = {
	    {"http://H:8080/a/b", "H", 8080, "/a/b"},
	    {"http://updates.example", "updates.example", 80, "/"},
	    {"http://updates.example/updates/control.json.pk3", "updates.example", 80,
	     "/updates/control.json.pk3"},
	    {"http://h:/x", "h", 80, "/x"},    // a colon followed at once by the slash keeps 80
	    {"http://h:", "h", 80, "/"},       // nothing after the colon
	    {"http://h:8080", "h", 8080, "/"}, // port, no path
	    {"http://127.0.0.1:1234/", "127.0.0.1", 1234, "/"},
	    {"http://h/a:b/c", "h", 80, "/a:b/c"}, // a colon in the path is not a port separator
	};
	for (const Case &c : cases)
	{
		std::string host = "unchanged", path;
		int port = -1;
		EXPECT_TRUE(net_split_url(c.url, host, port, path)) << c.url;
		EXPECT_EQ(c.host, host) << c.url;
		EXPECT_EQ(c.port, port) << c.url;
		EXPECT_EQ(c.path, path) << c.url;
	}
}

TEST(NetSplitUrl, RejectsOtherSchemesAndLeavesHostAlone)
{
	for (const char *url : {"HTTP://h/x", "Http://h/x", "https://h/x", "ftp://h/x", "h/x", ""})
	{
		std::string host = "unchanged", path = "x";
		int port = 0;
		EXPECT_FALSE(net_split_url(url, host, port, path)) << url;
		EXPECT_EQ("unchanged", host) << url;
		EXPECT_EQ(80, port) << url;
		EXPECT_EQ("/", path) << url;
	}
}

TEST(NetResolve, ResolvesDottedText)
{
	std::string out = "old";
	ASSERT_TRUE(net_resolve("127.0.0.1", out));
	EXPECT_EQ("127.0.0.1", out);
	ASSERT_TRUE(net_resolve("127.1.2.3", out));
	EXPECT_EQ("127.1.2.3", out);
}

TEST(NetResolve, ResolvesLocalhostFromTheHostsFile)
{
	// The name comes from the hosts file; a system without one (a minimal
	// Debian tree has none) would ask its name servers instead, which a test
	// must not do, so the check runs only where the file names it.
	const std::string hostsPath = "/etc/hosts";
	if (!HostsFileHasLoopbackLocalhost(hostsPath))
		GTEST_SKIP() << hostsPath << " has no IPv4 loopback entry for localhost; not resolving it";
	std::string out = "old";
	ASSERT_TRUE(net_resolve("localhost", out));
	EXPECT_EQ(0u, out.rfind("127.", 0)) << out;
}

TEST(NetResolve, UnresolvableNameGivesFalseAndEmptyText)
{
	// Both names fail inside the resolver without any query leaving the
	// machine: the empty name, and a label longer than 63 characters.
	const std::string tooLongLabel = std::string(70, 'a') + ".example";
	for (const std::string &name : {std::string(), tooLongLabel})
	{
		std::string out = "old";
		EXPECT_FALSE(net_resolve(name, out)) << name;
		EXPECT_EQ("", out);
	}
}

TEST(NetResolve, ThreadsResolvingAtOnceEachGetTheirOwnAnswer)
{
	// Worker and main thread resolve at the same time; a lookup that shares
	// one static result between threads hands one thread another's address.
	const int kThreads = 6;
	const int kRounds = 2000;
	std::atomic<int> mismatches{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
	{
		threads.emplace_back(
		    [t, &mismatches]()
		    {
			    const std::string name = "127.0.0." + std::to_string(t + 1);
			    for (int i = 0; i < kRounds; ++i)
			    {
				    std::string out;
				    if (!net_resolve(name, out) || out != name) ++mismatches;
			    }
		    });
	}
	for (std::thread &thread : threads)
		thread.join();
	EXPECT_EQ(0, mismatches.load());
}

TEST(NetAddrToStr, WritesIPv4AndIPv6AndRejectsOtherFamilies)
{
	struct sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	inet_pton(AF_INET, "127.0.0.9", &v4.sin_addr);
	EXPECT_EQ("127.0.0.9", net_addr_to_str(reinterpret_cast<struct sockaddr *>(&v4)));

	struct sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "::1", &v6.sin6_addr);
	EXPECT_EQ("::1", net_addr_to_str(reinterpret_cast<struct sockaddr *>(&v6)));

	struct sockaddr_storage other = {};
	other.ss_family = AF_UNIX;
	try
	{
		net_addr_to_str(reinterpret_cast<struct sockaddr *>(&other));
		FAIL() << "expected an exception";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_STREQ("Unknown AF type", e.what());
	}
}

TEST(NetFunctions, RejectBadArgumentsWithoutTouchingTheSocket)
{
	int fds[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
	TestSocket a(fds[0]), b(fds[1]);

	int32_t sent = 99;
	EXPECT_EQ(1, net_send(a.Get(), "x", 0, &sent, 0));
	EXPECT_EQ(0, sent);
	EXPECT_EQ(1, net_send(a.Get(), "x", -1, &sent, 0));
	EXPECT_EQ(1, net_send(a.Get(), "x", 1, nullptr, 0));

	char buffer[4];
	int32_t received = 99;
	EXPECT_EQ(1, net_recv(a.Get(), buffer, 0, &received, 0));
	EXPECT_EQ(0, received);
	EXPECT_EQ(2, net_recv(a.Get(), buffer, sizeof(buffer), &received, 0)); // nothing waiting
	EXPECT_EQ(2, net_recv(a.Get(), buffer, sizeof(buffer), nullptr, 20));

	EXPECT_EQ(-1, net_wait(a.Get(), 3, 0));
	EXPECT_EQ(-1, net_wait(-1, 0, 0));
	EXPECT_EQ(0, net_wait(a.Get(), 0, 0));
	EXPECT_GT(net_wait(a.Get(), 1, 0), 0);
}

TEST(NetFunctions, WaitOnDescriptorBeyondTheSelectSetFailsSafely)
{
	// select() cannot take a descriptor at or above FD_SETSIZE; putting one
	// into its set would write past the set.
	int fds[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
	TestSocket a(fds[0]), b(fds[1]);
	int high = fcntl(a.Get(), F_DUPFD_CLOEXEC, FD_SETSIZE + 10);
	if (high == -1) GTEST_SKIP() << "cannot open a descriptor above FD_SETSIZE (descriptor limit too low)";
	TestSocket highSocket(high);
	EXPECT_LT(net_wait(high, 0, 0), 0);
	char c;
	EXPECT_EQ(1, net_recv(high, &c, 1, nullptr, 0));
}

TEST(NetFunctions, SendReceiveAndPeerClose)
{
	TestListener listener;
	Connected connection;
	ConnectTo(listener, connection);
	int fd = connection.client.GetPresenter()->GetSocket();

	int32_t sent = 0;
	EXPECT_EQ(0, net_send(fd, "ping", 4, &sent, kPatienceMs));
	EXPECT_EQ(4, sent);
	EXPECT_EQ("ping", connection.server.ReceiveExactly(4, kPatienceMs));

	ASSERT_TRUE(connection.server.SendAll("pong"));
	char buffer[16];
	int32_t received = 0;
	EXPECT_EQ(0, net_recv(fd, buffer, sizeof(buffer), &received, kPatienceMs));
	EXPECT_EQ("pong", std::string(buffer, static_cast<size_t>(received)));

	connection.server.Reset();
	EXPECT_EQ(3, net_recv(fd, buffer, sizeof(buffer), &received, kPatienceMs));
	EXPECT_EQ(0, received);
}

TEST(NetFunctions, SendToClosedPeerFailsInsteadOfEndingTheProgram)
{
	net_init();
	TestListener listener;
	Connected connection;
	ConnectTo(listener, connection);
	int fd = connection.client.GetPresenter()->GetSocket();
	connection.server.Reset();

	// The first sends may still be accepted locally; once the peer's reset
	// is back, a send fails with 1 (and no broken-pipe signal ends the test).
	std::string block(4096, 'x');
	int result = 0;
	uint32_t start = GetTicks();
	while (result == 0 && GetElapsed(start) < kPatienceMs)
	{
		int32_t sent = 0;
		result = net_send(fd, block.data(), static_cast<int32_t>(block.size()), &sent, 100);
		if (result == 0) SleepMs(5);
	}
	EXPECT_EQ(1, result);
	net_shutdown();
}

TEST(KivClient, ConnectWithTimeoutZeroThenPollWaitConnect)
{
	TestListener listener;
	ASSERT_TRUE(listener.IsOpen());
	kiv_client client;
	int first = client.Connect("127.0.0.1", listener.GetPort(), 0);
	ASSERT_TRUE(first == 2 || first == 0) << first; // normally 2: the handshake is still under way
	EXPECT_TRUE(client.GetPresenter());
	EXPECT_EQ(0, PollConnect(client));
	EXPECT_EQ(0, client.WaitConnect(0)); // stays connected

	std::shared_ptr<kiv_socket_presenter> presenter = client.GetPresenter();
	ASSERT_TRUE(presenter);
	EXPECT_EQ(listener.GetPort(), presenter->GetPort());
	EXPECT_EQ("127.0.0.1", presenter->GetAddress());

	TestSocket server = listener.Accept(kPatienceMs);
	ASSERT_TRUE(server.IsOpen());
	std::shared_ptr<KivNetStream> stream = client.CreateStream();
	ASSERT_TRUE(stream);
	EXPECT_EQ(3u, stream->Write("abc", 3, kPatienceMs));
	EXPECT_EQ(0, stream->GetStatus());
	EXPECT_EQ("abc", server.ReceiveExactly(3, kPatienceMs));
}

TEST(KivClient, RefusedPortFailsAndClosesTheSocket)
{
	int port = TestFreeTcpPort();
	ASSERT_NE(0, port);
	kiv_client client;
	EXPECT_EQ(1, client.Connect("127.0.0.1", port, kPatienceMs));
	EXPECT_FALSE(client.GetPresenter());
	EXPECT_FALSE(client.CreateStream());
}

TEST(KivClient, RefusalSeenLaterByWaitConnectKeepsSocketUntilClose)
{
	int port = TestFreeTcpPort();
	ASSERT_NE(0, port);
	kiv_client client;
	int first = client.Connect("127.0.0.1", port, 0);
	if (first == 1)
	{
		// The refusal came back at once: the socket is already closed.
		EXPECT_FALSE(client.GetPresenter());
		return;
	}
	ASSERT_EQ(2, first);
	EXPECT_EQ(1, PollConnect(client));
	std::shared_ptr<kiv_socket_presenter> presenter = client.GetPresenter();
	ASSERT_TRUE(presenter);
	int fd = presenter->GetSocket();
	presenter.reset();
	EXPECT_TRUE(IsOpenDescriptor(fd));
	client.Close();
	EXPECT_FALSE(client.GetPresenter());
	EXPECT_EQ(1, client.WaitConnect(0)); // nothing left to wait on
}

TEST(KivClient, UnresolvableHostFailsWithoutASocket)
{
	kiv_client client;
	EXPECT_EQ(1, client.Connect("", 80, 0));
	EXPECT_FALSE(client.GetPresenter());
	EXPECT_EQ(1, client.WaitConnect(0));
}

TEST(KivClient, NewConnectReplacesTheEarlierConnection)
{
	TestListener listener;
	Connected connection;
	ConnectTo(listener, connection);
	ASSERT_EQ(0, connection.client.Connect("127.0.0.1", listener.GetPort(), kPatienceMs));
	// The first connection's socket was released and closed.
	EXPECT_TRUE(connection.server.WaitForPeerClose(kPatienceMs));
}

TEST(KivNetStream, StreamOutlivesTheClientsClose)
{
	TestListener listener;
	Connected connection;
	ConnectTo(listener, connection);
	std::shared_ptr<KivNetStream> stream = connection.client.CreateStream();
	ASSERT_TRUE(stream);
	connection.client.Close();
	EXPECT_FALSE(connection.client.GetPresenter());

	EXPECT_EQ(5u, stream->Write("still", 5, kPatienceMs));
	EXPECT_EQ(0, stream->GetStatus());
	EXPECT_EQ("still", connection.server.ReceiveExactly(5, kPatienceMs));
	EXPECT_FALSE(connection.server.WaitForPeerClose(50));

	stream.reset(); // the last holder goes: now the socket closes
	EXPECT_TRUE(connection.server.WaitForPeerClose(kPatienceMs));
}

TEST(KivNetStream, StatusFollowsTheLastReadOrWrite)
{
	TestListener listener;
	Connected connection;
	ConnectTo(listener, connection);
	std::shared_ptr<KivNetStream> stream = connection.client.CreateStream();
	ASSERT_TRUE(stream);
	EXPECT_EQ(1, stream->GetStatus()); // nothing moved yet
	EXPECT_FALSE(stream->IsReadReady());

	char buffer[8];
	EXPECT_EQ(0u, stream->Read(buffer, sizeof(buffer), 0));
	EXPECT_EQ(2, stream->GetStatus());

	ASSERT_TRUE(connection.server.SendAll("hi"));
	uint32_t start = GetTicks();
	while (!stream->IsReadReady() && GetElapsed(start) < kPatienceMs)
		SleepMs(1);
	EXPECT_TRUE(stream->IsReadReady());
	EXPECT_EQ(2u, stream->Read(buffer, sizeof(buffer), kPatienceMs));
	EXPECT_EQ(0, stream->GetStatus());
	EXPECT_EQ("hi", std::string(buffer, 2));

	connection.server.Reset();
	EXPECT_EQ(0u, stream->Read(buffer, sizeof(buffer), kPatienceMs));
	EXPECT_EQ(3, stream->GetStatus()); // the peer closed
	EXPECT_TRUE(stream->IsReadReady());

	EXPECT_EQ(0u, stream->Write("", 0, 0));
	EXPECT_EQ(1, stream->GetStatus());
}

TEST(KivNetStream, StreamOverBareDescriptorNeverClosesIt)
{
	int fds[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
	TestSocket a(fds[0]), b(fds[1]);
	{
		std::shared_ptr<KivNetStream> stream = CreateNetStream(a.Get());
		ASSERT_TRUE(stream);
		EXPECT_EQ(1u, stream->Write("z", 1, kPatienceMs));
	}
	EXPECT_TRUE(IsOpenDescriptor(a.Get()));
	EXPECT_EQ("z", b.ReceiveExactly(1, kPatienceMs));
	EXPECT_FALSE(CreateNetStream(std::shared_ptr<kiv_socket_presenter>()));
}
