/*
 * Exercises the UDP helpers over the loopback address. CreateUdpReceiver and CreateUdpSender form
 * a one-way pair: the tests send first, then call Receive with a timeout and check its numeric
 * answer, the payload and the sender address. KivUdpFactory endpoints send to their own port with
 * SendPacketTo and read back with ReceivePacket. Other tests check how creation and sending fail:
 * a port that is already bound, a host that is not dotted IPv4 text, and a datagram that is too
 * large.
 */
#include "kiv_udp.h"

#include "test_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

// Every datagram in these tests goes to 127.0.0.1; none is a broadcast.

namespace
{
// Timeout handed to Receive when a datagram has been sent and must arrive. A lost datagram then
// costs at most five seconds instead of hanging the test.
const uint32_t kPatienceMs = 5000;
const char kLoopback[] = "127.0.0.1";

/// A receiver on a port the system chooses.
std::shared_ptr<KivUdpReceiver> NewReceiver()
{
	// Port 0 lets the system choose a free port. The nonzero check shows that GetPort reports the
	// port actually bound, not the 0 that was requested. EXPECT is used because the helper must
	// return a value, so callers ASSERT on the pointer themselves.
	std::shared_ptr<KivUdpReceiver> receiver = CreateUdpReceiver(0);
	EXPECT_TRUE(receiver && receiver->GetPort() != 0);
	return receiver;
}

/// A general endpoint on a port that was free a moment ago (retried, since
/// another test may take it in between).
std::shared_ptr<IKivUdp> NewEndpoint(KivUdpFactory &factory, int &port)
{
	for (int attempt = 0; attempt < 10; ++attempt)
	{
		port = TestFreeUdpPort();
		std::shared_ptr<IKivUdp> udp = factory.CreateUdp(port, false);
		// A null result means the bind failed. After ten misses the caller gets null, and its
		// ASSERT stops the test.
		if (udp) return udp;
	}
	return std::shared_ptr<IKivUdp>();
}

std::string Text(const char *prefix, size_t size)
{
	// Pads the prefix to `size` bytes with letters chosen by position, so a cut at any point shows
	// up in a comparison. For example, Text("big:", 6) gives "big:ef", because positions 4 and 5
	// map to 'a'+4 and 'a'+5. A prefix already at least `size` long is returned unchanged.
	std::string text(prefix);
	while (text.size() < size)
		text += static_cast<char>('a' + text.size() % 26);
	return text;
}
} // namespace

TEST(KivUdpReceiver, TimeoutZeroOnAnIdleSocketAnswersTwo)
{
	std::shared_ptr<KivUdpReceiver> receiver = NewReceiver();
	ASSERT_TRUE(receiver);
	std::string payload = "old", sender = "old";
	// Timeout 0 only polls. With nothing waiting, the test expects 2 and an untouched payload, and
	// it expects the same 2 again after a 20 ms wait.
	EXPECT_EQ(2, receiver->Receive(payload, sender, 0));
	EXPECT_EQ("old", payload);
	EXPECT_EQ(2, receiver->Receive(payload, sender, 20));
}

TEST(KivUdpReceiver, DatagramsArriveOnePerCallInOrderWithTheirSender)
{
	std::shared_ptr<KivUdpReceiver> receiver = NewReceiver();
	ASSERT_TRUE(receiver);
	std::shared_ptr<KivUdpSender> sender = CreateUdpSender(receiver->GetPort(), kLoopback, false);
	ASSERT_TRUE(sender);
	// Both datagrams are sent before any Receive, so the receiver holds them queued. This checks
	// that each call takes exactly one datagram, in the order they were sent.
	ASSERT_TRUE(sender->Send("KorvelWrapper"));
	ASSERT_TRUE(sender->Send("second"));

	std::string payload, from;
	ASSERT_EQ(0, receiver->Receive(payload, from, kPatienceMs));
	EXPECT_EQ("KorvelWrapper", payload);
	EXPECT_EQ(kLoopback, from);
	ASSERT_EQ(0, receiver->Receive(payload, from, kPatienceMs));
	EXPECT_EQ("second", payload);
	// A third call must find the queue empty and answer 2, which proves the two Sends made exactly
	// two datagrams.
	EXPECT_EQ(2, receiver->Receive(payload, from, 0));
}

TEST(KivUdpReceiver, LongDatagramIsCutTo1024BytesAndEmptyOneAnswersThree)
{
	std::shared_ptr<KivUdpReceiver> receiver = NewReceiver();
	ASSERT_TRUE(receiver);
	std::shared_ptr<KivUdpSender> sender = CreateUdpSender(receiver->GetPort(), kLoopback, false);
	ASSERT_TRUE(sender);
	const std::string big = Text("big:", 1500);
	ASSERT_TRUE(sender->Send(big));
	ASSERT_TRUE(sender->Send(""));
	ASSERT_TRUE(sender->Send("after"));

	std::string payload, from;
	ASSERT_EQ(0, receiver->Receive(payload, from, kPatienceMs));
	EXPECT_EQ(1024u, payload.size());
	EXPECT_EQ(big.substr(0, 1024), payload);
	// Sentinel value: the empty datagram must answer 3 and leave the payload as it was.
	payload = "kept";
	EXPECT_EQ(3, receiver->Receive(payload, from, kPatienceMs));
	EXPECT_EQ("kept", payload);
	ASSERT_EQ(0, receiver->Receive(payload, from, kPatienceMs)); // the rest of the long one is gone
	EXPECT_EQ("after", payload);
}

TEST(KivUdpReceiver, PortAlreadyBoundGivesEmptyReceiver)
{
	std::shared_ptr<KivUdpReceiver> first = NewReceiver();
	ASSERT_TRUE(first);
	// The first receiver still holds the port, so a second bind fails and gives an empty pointer.
	// The reset afterwards releases the port explicitly.
	EXPECT_FALSE(CreateUdpReceiver(first->GetPort()));
	first.reset();
}

TEST(KivUdpSender, HostMustBeDottedIPv4Text)
{
	// Text that is not an address must never become the all-ones broadcast address.
	for (const char *host : {"localhost", "", "not an address", "255.255.255.256", "1.2.3"})
		EXPECT_FALSE(CreateUdpSender(2023, host, true)) << host;

	std::shared_ptr<KivUdpReceiver> receiver = NewReceiver();
	ASSERT_TRUE(receiver);
	std::shared_ptr<KivUdpSender> sender = CreateUdpSender(receiver->GetPort(), kLoopback, true);
	ASSERT_TRUE(sender); // the broadcast option is set, the datagram itself is unicast to loopback
	ASSERT_TRUE(sender->Send("hello"));
	std::string payload, from;
	ASSERT_EQ(0, receiver->Receive(payload, from, kPatienceMs));
	EXPECT_EQ("hello", payload);
}

TEST(KivUdp, SendsToItselfAndReceivesWholeLargeDatagrams)
{
	KivUdpFactory factory;
	int port = 0;
	std::shared_ptr<IKivUdp> udp = NewEndpoint(factory, port);
	ASSERT_TRUE(udp);
	const std::string large = Text("large:", 60000);
	// SendPacketTo answers the number of bytes sent: 5 for "short" and 60000 for the large text,
	// which still fits in one UDP datagram.
	EXPECT_EQ(5, udp->SendPacketTo("short", kLoopback, port));
	EXPECT_EQ(60000, udp->SendPacketTo(large, kLoopback, port));

	std::string payload;
	ASSERT_EQ(0, udp->ReceivePacket(payload)); // both are already waiting: no block
	EXPECT_EQ("short", payload);
	ASSERT_EQ(0, udp->ReceivePacket(payload));
	EXPECT_EQ(large.size(), payload.size());
	EXPECT_TRUE(large == payload);
}

TEST(KivUdp, RefusedSendThrowsWithTheResult)
{
	KivUdpFactory factory;
	int port = 0;
	std::shared_ptr<IKivUdp> udp = NewEndpoint(factory, port);
	ASSERT_TRUE(udp);
	// Larger than any UDP datagram: the system refuses it before anything is sent.
	const std::string tooLarge(70000, 'x');
	// `address == kLoopback` compares pointers, and that works here because the list holds
	// kLoopback itself. The loopback case sends the 70000-byte text and the bad address sends one
	// byte; both must throw the same message.
	for (const char *address : {kLoopback, "not an address"})
	{
		try
		{
			udp->SendPacketTo(address == kLoopback ? tooLarge : std::string("x"), address, port);
			ADD_FAILURE() << "expected an exception for " << address;
		}
		catch (const std::runtime_error &e)
		{
			EXPECT_STREQ("SendPacketTo failed: -1", e.what()) << address;
		}
	}
}

TEST(KivUdp, PortInUseGivesEmptyEndpoint)
{
	KivUdpFactory factory;
	int port = 0;
	std::shared_ptr<IKivUdp> udp = NewEndpoint(factory, port);
	ASSERT_TRUE(udp);
	// Neither value of the second argument, nor a plain receiver, can bind a port the first
	// endpoint still holds.
	EXPECT_FALSE(factory.CreateUdp(port, false));
	EXPECT_FALSE(factory.CreateUdp(port, true));
	EXPECT_FALSE(CreateUdpReceiver(port));
}
