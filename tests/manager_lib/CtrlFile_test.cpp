#include "CtrlFile.h"

#include "Config.h"
#include "PublishTool.h"
#include "Worker.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_zip.h"
#include "test_http_server.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// ---- Control texts ----

std::string EntryJson(int major, int minor, int build, const std::string &sha, long long length,
                      const std::string &url)
{
	return "{\"ver\":{\"major\":" + std::to_string(major) + ",\"minor\":" + std::to_string(minor) +
	       ",\"build\":" + std::to_string(build) + "},\"sha512\":\"" + sha +
	       "\",\"length\":" + std::to_string(length) + ",\"url\":\"" + url + "\"}";
}

/// Every entry present, each with its own numbers.
std::string FullText()
{
	return "{\"v1\":{"
	       "\"dev\":{\"manager\":{"
	       "\"win32\":" +
	       EntryJson(0, 1, 1, "d0", 101, "http://h/dev-win.pk3") +
	       ",\"linux_x86\":" + EntryJson(0, 1, 2, "d1", 102, "http://h/dev-linux.pk3") +
	       ",\"mac_osx\":" + EntryJson(0, 1, 3, "d2", 103, "http://h/dev-mac.pk3") +
	       "},\"launcher\":{\"pi\":" + EntryJson(0, 2, 0, "dl", 200, "http://h/dev-pi.pk3") +
	       "}},"
	       "\"stable\":{\"manager\":{"
	       "\"win32\":" +
	       EntryJson(1, 0, 1, "s0", 1001, "http://h/win.pk3") +
	       ",\"linux_x86\":" + EntryJson(1, 0, 2, "s1", 1002, "http://h/linux.pk3") +
	       ",\"mac_osx\":" + EntryJson(1, 0, 21, "s2", 9000000000LL, "http://h/mac.pk3") +
	       "},\"launcher\":{\"pi\":" + EntryJson(2, 5, 7, "sl", 2000, "http://h/pi.pk3") +
	       "},\"ignored\":[1,2,3]}}}";
}

/// Only the stable manager for the Mac; no launcher anywhere.
std::string NoLauncherText(int build = 21)
{
	return "{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":" +
	       EntryJson(1, 0, build, "abc", 42, "http://h/mac.pk3") + "}}}}";
}

/// A short control text with an ignored member of scattered characters: it
/// barely compresses, so the output buffer (the larger of declared length and
/// body length) holds it even when the declared length is 1.
std::string BarelyCompressibleText()
{
	std::wstring scattered;
	for (int i = 0; i < 22; ++i)
		scattered += static_cast<wchar_t>(0x9000 + (16 + (i * 37) % 48) * 64 + 16 + (i * 11) % 48);
	return "{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{}}},\"x\":\"" + WStrToUtf8(scattered) +
	       "\"}";
}

void ExpectEntry(const CtrlEntry &e, int64_t major, int64_t minor, int64_t build, const std::string &sha,
                 int64_t length, const std::string &url)
{
	EXPECT_EQ(major, e.major);
	EXPECT_EQ(minor, e.minor);
	EXPECT_EQ(build, e.build);
	EXPECT_EQ(sha, e.sha512);
	EXPECT_EQ(length, e.length);
	EXPECT_EQ(url, e.url);
}

void ExpectEmpty(const CtrlEntry &e)
{
	ExpectEntry(e, 0, 0, 0, "", 0, "");
}

/// The message CreateCtrlFile throws, or "" when it parses.
std::string ParseError(const std::string &text)
{
	try
	{
		CreateCtrlFile(text);
	}
	catch (const std::exception &e)
	{
		return e.what();
	}
	return "";
}

// ---- Packages ----

struct Members
{
	KivBuffer key, body, sig;
};

Members ReadMembers(const std::string &package, const std::string &name = "control.json")
{
	Members m;
	KivZipArchive zip;
	EXPECT_TRUE(zip.Open(package)) << package;
	EXPECT_TRUE(ZipExtractToBuffer(zip.Get(), name + ".key", m.key));
	EXPECT_TRUE(ZipExtractToBuffer(zip.Get(), name + ".bf", m.body));
	EXPECT_TRUE(ZipExtractToBuffer(zip.Get(), name + ".sig", m.sig));
	return m;
}

/// Writes a zip holding exactly the given members.
void WriteZip(const std::string &path, const std::map<std::string, const KivBuffer *> &members)
{
	zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
	ASSERT_NE(nullptr, zip);
	for (const auto &member : members)
	{
		zip_fileinfo info;
		std::memset(&info, 0, sizeof(info));
		ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip(zip, member.first.c_str(), &info, nullptr, 0, nullptr, 0,
		                                      nullptr, Z_DEFLATED, 6));
		ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, member.second->Data(), member.second->Length()));
		ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
	}
	ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));
}

/// A raw deflate stream of `uMiB` MiB of zero bytes, about 1 KiB per MiB, and
/// the CRC-32 of those bytes. One compressed MiB ends with a full flush, so it
/// refers to nothing before it and can simply be repeated.
std::string DeflatedZeros(uint32_t uMiB, uLong &crc)
{
	const std::vector<unsigned char> zeros(1024 * 1024, 0);
	std::vector<unsigned char> out(deflateBound(nullptr, zeros.size()) + 64);
	z_stream zs;
	std::memset(&zs, 0, sizeof(zs));
	EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
	zs.next_in = const_cast<unsigned char *>(zeros.data());
	zs.avail_in = static_cast<uInt>(zeros.size());
	zs.next_out = out.data();
	zs.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(Z_OK, deflate(&zs, Z_FULL_FLUSH));
	EXPECT_EQ(0u, zs.avail_in);
	const std::string piece(reinterpret_cast<const char *>(out.data()), out.size() - zs.avail_out);
	deflateEnd(&zs);

	std::string stream;
	const uLong uPieceCrc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
	crc = crc32(0, nullptr, 0);
	for (uint32_t i = 0; i < uMiB; ++i)
	{
		stream += piece;
		crc = crc32_combine(crc, uPieceCrc, static_cast<z_off_t>(zeros.size()));
	}
	// The last block: fixed codes, final bit set, nothing but the end code.
	return stream + std::string("\x03\x00", 2);
}

/// Writes a zip holding the given members, then `rawName` as an entry whose
/// data is the raw deflate stream `deflated` of `uSize` bytes with CRC `crc`.
void WriteZipWithRawMember(const std::string &path, const std::map<std::string, const KivBuffer *> &members,
                           const std::string &rawName, const std::string &deflated, uint64_t uSize, uLong crc)
{
	WriteZip(path, members);
	zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_ADDINZIP);
	ASSERT_NE(nullptr, zip);
	zip_fileinfo info;
	std::memset(&info, 0, sizeof(info));
	ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip2(zip, rawName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
	                                       Z_DEFLATED, 9, 1));
	ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, deflated.data(), static_cast<unsigned>(deflated.size())));
	ASSERT_EQ(ZIP_OK, zipCloseFileInZipRaw64(zip, uSize, crc));
	ASSERT_EQ(ZIP_OK, zipClose(zip, nullptr));
}

/// Peak resident memory of this process so far, in bytes.
uint64_t PeakMemory()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

std::string Text(const KivBuffer &buffer)
{
	return std::string(reinterpret_cast<const char *>(buffer.Data()), buffer.Length());
}

bool BuiltWithDemoKey()
{
	const std::string pub = ReadTextFile(DemoPublicKeyPath());
	return pub.size() == kCtrlPublicKeyLength && std::memcmp(pub.data(), GetCtrlPublicKey(), pub.size()) == 0;
}

/// Packs texts with the demo key through korvel-publish.
class PackageMaker
{
public:
	explicit PackageMaker(const std::string &folder) : m_strFolder(folder) {}

	/// A package of `text` made with `extra` pack options; its path.
	std::string Make(const std::string &text, const std::vector<std::string> &extra = {})
	{
		const std::string dir = m_strFolder + "/pkg" + std::to_string(++m_iCount);
		mkdir(dir.c_str(), 0700);
		WriteTextFile(dir + "/control.txt", text);
		std::vector<std::string> args = {"pack", "--key", DemoPrivateKeyPath(), dir + "/control.txt",
		                                 dir + "/control.json.pk3"};
		args.insert(args.end(), extra.begin(), extra.end());
		// The text as given, unless the caller stamps an issue time.
		if (std::find(extra.begin(), extra.end(), "--issued") == extra.end() &&
		    std::find(extra.begin(), extra.end(), "--unchecked") == extra.end())
			args.insert(args.end(), {"--issued", "keep"});
		const ToolRun run = RunPublishTool(args, dir);
		EXPECT_EQ(0, run.iExitCode) << run.strErr;
		return dir + "/control.json.pk3";
	}

private:
	std::string m_strFolder;
	int m_iCount = 0;
};

// ---- CreateCtrlFile ----

TEST(CreateCtrlFileTest, ReadsEveryEntryIntoItsChannelAndPlatform)
{
	const std::shared_ptr<ICtrlFile> file = CreateCtrlFile(FullText());
	ExpectEntry(file->GetManagerEntry(0, 0), 0, 1, 1, "d0", 101, "http://h/dev-win.pk3");
	ExpectEntry(file->GetManagerEntry(0, 1), 0, 1, 2, "d1", 102, "http://h/dev-linux.pk3");
	ExpectEntry(file->GetManagerEntry(0, 2), 0, 1, 3, "d2", 103, "http://h/dev-mac.pk3");
	ExpectEntry(file->GetLauncherEntry(0), 0, 2, 0, "dl", 200, "http://h/dev-pi.pk3");
	ExpectEntry(file->GetManagerEntry(1, 0), 1, 0, 1, "s0", 1001, "http://h/win.pk3");
	ExpectEntry(file->GetManagerEntry(1, 1), 1, 0, 2, "s1", 1002, "http://h/linux.pk3");
	ExpectEntry(file->GetManagerEntry(1, 2), 1, 0, 21, "s2", 9000000000LL, "http://h/mac.pk3");
	ExpectEntry(file->GetLauncherEntry(1), 2, 5, 7, "sl", 2000, "http://h/pi.pk3");
}

TEST(CreateCtrlFileTest, AbsentEntriesAreZeroAndEmpty)
{
	const std::shared_ptr<ICtrlFile> file = CreateCtrlFile(NoLauncherText());
	ExpectEntry(file->GetManagerEntry(1, 2), 1, 0, 21, "abc", 42, "http://h/mac.pk3");
	ExpectEmpty(file->GetLauncherEntry(1));
	ExpectEmpty(file->GetLauncherEntry(0));
	ExpectEmpty(file->GetManagerEntry(1, 0));
	ExpectEmpty(file->GetManagerEntry(0, 2));
}

TEST(CreateCtrlFileTest, RefusesBadTexts)
{
	const std::string entry = EntryJson(1, 0, 0, "a", 1, "http://h/x");
	const std::string cast = "Invalid JSON cast";
	const std::string missing = kMsgCtrlFileMissingMember;
	const struct
	{
		std::string text;
		std::string message;
	} cases[] = {
	    {"not json at all", kMsgCtrlFileParseFailed},
	    {"", kMsgCtrlFileParseFailed},
	    {"[1,2]", cast},
	    {"{}", missing + "v1"},
	    {"{\"v1\":{\"stable\":{\"manager\":{}}}}", missing + "v1/dev"},
	    {"{\"v1\":{\"dev\":{\"manager\":{}}}}", missing + "v1/stable"},
	    {"{\"v1\":{\"dev\":{},\"stable\":{\"manager\":{}}}}", missing + "v1/dev/manager"},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{},\"launcher\":{}}}}",
	     missing + "v1/stable/launcher/pi"},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":"
	     "{\"ver\":{\"major\":1,\"minor\":0,\"build\":0},\"sha512\":\"a\",\"length\":1}}}}}",
	     missing + "v1/stable/manager/mac_osx/url"},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"win32\":"
	     "{\"ver\":{\"major\":1,\"build\":0},\"sha512\":\"a\",\"length\":1,\"url\":\"u\"}}}}}",
	     missing + "v1/stable/manager/win32/ver/minor"},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":"
	     "{\"ver\":{\"major\":1.5,\"minor\":0,\"build\":0},\"sha512\":\"a\",\"length\":1,\"url\":\"u\"}}}}}",
	     cast},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":"
	     "{\"ver\":{\"major\":1,\"minor\":0,\"build\":0},\"sha512\":\"a\",\"length\":1e3,\"url\":\"u\"}}}}}",
	     cast},
	    {"{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":"
	     "{\"ver\":{\"major\":1,\"minor\":0,\"build\":0},\"sha512\":7,\"length\":1,\"url\":\"u\"}}}}}",
	     cast},
	    {"{\"v1\":{\"dev\":{\"manager\":[]},\"stable\":{\"manager\":{}}}}", cast},
	    {"{\"v1\":{\"dev\":{\"manager\":{\"linux_x86\":\"x\"}},\"stable\":{\"manager\":{}}}}", cast},
	    {"{\"v1\":{\"dev\":{\"manager\":{},\"launcher\":{\"pi\":" + entry +
	         "}},\"stable\":{\"manager\":{},"
	         "\"launcher\":{\"pi\":null}}}}",
	     cast},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.message, ParseError(c.text)) << c.text;

	// The optional issue time: a positive whole number when present.
	const std::string head = "{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{}},\"issued\":";
	EXPECT_EQ(cast, ParseError(head + "\"2026\"}}"));
	EXPECT_EQ(cast, ParseError(head + "1.5}}"));
	EXPECT_EQ(kMsgCtrlBadIssued, ParseError(head + "0}}"));
	EXPECT_EQ(kMsgCtrlBadIssued, ParseError(head + "-5}}"));
	EXPECT_EQ(1796000000, CreateCtrlFile(head + "1796000000}}")->GetIssued());
	EXPECT_EQ(0, CreateCtrlFile(FullText())->GetIssued());
}

// ---- DecodeCtrlPackage ----

class CtrlDecodeTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(PathExists(PublishToolPath())) << PublishToolPath(); }

	/// Decodes with the demo public key (whatever key this build embeds).
	bool Decode(const Members &m, std::string &text, std::string &message)
	{
		const std::string pub = ReadTextFile(DemoPublicKeyPath());
		KivBuffer out;
		const bool bOk = DecodeCtrlPackage(reinterpret_cast<const unsigned char *>(pub.data()), m.key, m.body,
		                                   m.sig, out, message);
		text = Text(out);
		return bOk;
	}

	std::string DecodeMessage(const Members &m)
	{
		std::string text, message;
		EXPECT_FALSE(Decode(m, text, message));
		return message;
	}

	TempDir m_dir;
	PackageMaker m_maker{m_dir.path()};
};

TEST_F(CtrlDecodeTest, DecodesWhatThePublisherPacked)
{
	const std::string text = FullText();
	const Members m = ReadMembers(m_maker.Make(text));
	EXPECT_EQ(kCtrlModulusLength, m.key.Length());
	EXPECT_EQ(kCtrlModulusLength, m.sig.Length());
	std::string out, message;
	ASSERT_TRUE(Decode(m, out, message)) << message;
	EXPECT_EQ(text, out);
}

TEST_F(CtrlDecodeTest, DamagedPackagesFailWithTheFirstFailedCheck)
{
	const std::string text = NoLauncherText();
	const std::string other = NoLauncherText(22);
	const Members good = ReadMembers(m_maker.Make(text));
	const Members otherText = ReadMembers(m_maker.Make(other));

	EXPECT_EQ(kMsgVersionHeaderMismatch,
	          DecodeMessage(ReadMembers(m_maker.Make(text, {"--payload-version", "2"}))));
	EXPECT_EQ(kMsgKeyDecryptionFailed,
	          DecodeMessage(ReadMembers(m_maker.Make(text, {"--payload-key-length", "32"}))));
	EXPECT_EQ(kMsgOutputAllocationFailed,
	          DecodeMessage(ReadMembers(m_maker.Make(text, {"--declared-length", "4000000000"}))));

	// The signature of another control text.
	Members swapped = good;
	swapped.sig = otherText.sig;
	EXPECT_EQ(kMsgSignatureVerificationFailed, DecodeMessage(swapped));

	// The key member of another package decrypts the body to garbage. Its
	// first byte is 1 about once in 256 packages; then the garbage declares
	// some length, which is either refused as too large or fails to inflate.
	Members wrongKey = good;
	wrongKey.key = otherText.key;
	const std::string wrongKeyMessage = DecodeMessage(wrongKey);
	EXPECT_TRUE(wrongKeyMessage == kMsgVersionHeaderMismatch ||
	            wrongKeyMessage == kMsgOutputAllocationFailed || wrongKeyMessage == kMsgDecompressionFailed)
	    << wrongKeyMessage;

	// Key blobs of the wrong length, short ones included, are refused without
	// writing past the key buffer.
	for (uint32_t uLength : {0u, 16u, 100u, 255u, 257u})
	{
		Members m = good;
		std::vector<unsigned char> blob(uLength, 0x5a);
		m.key.Assign(blob.data(), uLength);
		EXPECT_EQ(kMsgKeyDecryptionFailed, DecodeMessage(m)) << uLength;
	}

	// Bodies too short to hold the header.
	Members empty = good;
	empty.body.Clear();
	EXPECT_EQ(kMsgVersionHeaderMismatch, DecodeMessage(empty));
	Members cut = good;
	cut.body.Assign(good.body.Data(), 3);
	EXPECT_EQ(kMsgDecompressionFailed, DecodeMessage(cut));

	// A damaged zlib stream, and a signature of the wrong length.
	Members damaged = good;
	damaged.body.Data()[damaged.body.Length() - 3] ^= 0xff;
	EXPECT_EQ(kMsgDecompressionFailed, DecodeMessage(damaged));
	Members shortSig = good;
	shortSig.sig.Assign(good.sig.Data(), 255);
	EXPECT_EQ(kMsgSignatureVerificationFailed, DecodeMessage(shortSig));
}

TEST_F(CtrlDecodeTest, DeclaredLengthSmallerThanTheBodyStillDecompresses)
{
	const std::string text = BarelyCompressibleText();
	const Members m = ReadMembers(m_maker.Make(text, {"--declared-length", "1"}));
	ASSERT_GE(m.body.Length(), text.size());
	std::string out, message;
	ASSERT_TRUE(Decode(m, out, message)) << message;
	EXPECT_EQ(text, out);

	// A declared length larger than the text is no problem either.
	const Members larger = ReadMembers(m_maker.Make(text, {"--declared-length", "100000"}));
	ASSERT_TRUE(Decode(larger, out, message)) << message;
	EXPECT_EQ(text, out);
}

/// The demo private key, loaded in the test for signing by hand.
struct DemoSigner
{
	DemoSigner()
	{
		const std::string pem = ReadTextFile(DemoPrivateKeyPath());
		BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
		EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
		BIO_free(bio);
		if (pkey)
		{
			rsa.reset(EVP_PKEY_get1_RSA(pkey));
			EVP_PKEY_free(pkey);
		}
	}

	/// A signature of an arbitrary block with PKCS #1 type 1 padding.
	KivBuffer SignBlock(const std::vector<unsigned char> &block) const
	{
		std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(rsa.get())));
		EXPECT_EQ(RSA_size(rsa.get()), RSA_private_encrypt(static_cast<int>(block.size()), block.data(),
		                                                   sig.data(), rsa.get(), RSA_PKCS1_PADDING));
		KivBuffer out;
		out.Assign(sig.data(), static_cast<uint32_t>(sig.size()));
		return out;
	}

	struct RsaFree
	{
		void operator()(RSA *p) const { RSA_free(p); }
	};
	std::unique_ptr<RSA, RsaFree> rsa;
};

std::vector<unsigned char> Sha512Of(const std::string &text)
{
	std::vector<unsigned char> digest(64);
	unsigned int uLength = 0;
	EVP_Digest(text.data(), text.size(), digest.data(), &uLength, EVP_sha512(), nullptr);
	return digest;
}

TEST_F(CtrlDecodeTest, AcceptsBothDigestInfoFormsAndWritesTheDerForm)
{
	DemoSigner signer;
	ASSERT_TRUE(signer.rsa);
	const std::string text = NoLauncherText();
	Members m = ReadMembers(m_maker.Make(text));
	const std::vector<unsigned char> digest = Sha512Of(text);

	// The publisher writes the well-formed DER prefix.
	{
		const std::string pub = ReadTextFile(DemoPublicKeyPath());
		std::vector<unsigned char> block(256);
		RSA *rsa = RSA_new();
		RSA_set0_key(rsa, BN_bin2bn(reinterpret_cast<const unsigned char *>(pub.data()), 256, nullptr),
		             BN_bin2bn(reinterpret_cast<const unsigned char *>(pub.data()) + 256, 1, nullptr),
		             nullptr);
		const int n = RSA_public_decrypt(static_cast<int>(m.sig.Length()), m.sig.Data(), block.data(), rsa,
		                                 RSA_PKCS1_PADDING);
		RSA_free(rsa);
		ASSERT_EQ(79, n);
		EXPECT_EQ(0, std::memcmp(block.data(), kCtrlDigestInfoDer, 15));
		EXPECT_EQ(0, std::memcmp(block.data() + 15, digest.data(), 64));
	}

	// OpenSSL 3's RSA_sign keeps SHA-1's length bytes; such packages decode too.
	{
		std::vector<unsigned char> sig(256);
		unsigned int uSigLength = 0;
		ASSERT_EQ(1, RSA_sign(NID_sha1, digest.data(), 64, sig.data(), &uSigLength, signer.rsa.get()));
		m.sig.Assign(sig.data(), uSigLength);
		std::string out, message;
		EXPECT_TRUE(Decode(m, out, message)) << message;
		EXPECT_EQ(text, out);
	}

	// Other prefixes and other digests are refused.
	const std::vector<unsigned char> sha256Prefix = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86,
	                                                 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
	std::vector<unsigned char> block(sha256Prefix);
	block.insert(block.end(), digest.begin(), digest.end());
	m.sig = signer.SignBlock(block);
	EXPECT_EQ(kMsgSignatureVerificationFailed, DecodeMessage(m));

	block.assign(kCtrlDigestInfoDer, kCtrlDigestInfoDer + 15);
	const std::vector<unsigned char> otherDigest = Sha512Of(text + " ");
	block.insert(block.end(), otherDigest.begin(), otherDigest.end());
	m.sig = signer.SignBlock(block);
	EXPECT_EQ(kMsgSignatureVerificationFailed, DecodeMessage(m));

	block.assign(kCtrlDigestInfoDer, kCtrlDigestInfoDer + 15);
	block.insert(block.end(), digest.begin(), digest.end());
	block.push_back(0);
	m.sig = signer.SignBlock(block);
	EXPECT_EQ(kMsgSignatureVerificationFailed, DecodeMessage(m));
}

// ---- FetchCtrlFile against a real server ----

class CtrlFetchTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(PathExists(PublishToolPath())) << PublishToolPath();
		if (!BuiltWithDemoKey()) GTEST_SKIP() << "this build embeds a public key other than the demo key";
		ASSERT_TRUE(m_server.IsRunning());
		m_strCache = m_dir.file("cache");
		mkdir(m_strCache.c_str(), 0700);
		m_config = CreateConfig();
	}

	std::string Url() const { return m_server.GetUrl("/updates/control.json"); }
	std::string UnreachableUrl()
	{
		if (m_strUnreachableUrl.empty())
			m_strUnreachableUrl =
			    "http://127.0.0.1:" + std::to_string(TestFreeTcpPort()) + "/updates/control.json";
		return m_strUnreachableUrl;
	}
	/// The connection failure as reported: it names the package's URL.
	std::string ConnectionFailed()
	{
		return std::string(WorkerMessage::kConnectionFailed) + " (" + UnreachableUrl() + ".pk3)";
	}
	std::string CachedPath() const { return m_strCache + "/control.json.pk3"; }
	std::string TempPath() const { return m_strCache + "/temp.pk3"; }

	void Serve(const std::string &package, const std::string &lastModified = "", const std::string &etag = "")
	{
		m_server.ServeFile("/updates/control.json.pk3", package, lastModified, etag);
	}
	void ServeBytes(const std::string &bytes) { m_server.ServeBody("/updates/control.json.pk3", bytes); }

	std::string Fetch(const std::string &url)
	{
		return FetchCtrlFile(*m_config, StrToWStr(m_strCache), url, HttpGet(), ErrorSink());
	}

	/// The message Fetch throws, or "" when it returns.
	std::string FetchError(const std::string &url)
	{
		try
		{
			Fetch(url);
		}
		catch (const std::exception &e)
		{
			return e.what();
		}
		return "";
	}

	static CtrlHttpGet HttpGet()
	{
		return [](const std::string &url, IBlockingStream &out, std::string &lastModified, std::string &etag)
		{
			HttpGetLimits limits;
			limits.uConnectMs = 2000;
			limits.uStallMs = 3000;
			// The worker's cap on a control package.
			limits.uMaxBytes = 16u * 1024u * 1024u;
			return HttpGetToStream(url, out, lastModified, etag, limits);
		};
	}
	CtrlErrorSink ErrorSink()
	{
		return [this](const std::string &message) { m_lstErrors.push_back(message); };
	}

	/// A valid cached package holding `text`.
	void SeedCache(const std::string &text) { WriteTextFile(CachedPath(), ReadTextFile(m_maker.Make(text))); }

	TempDir m_dir;
	PackageMaker m_maker{m_dir.path()};
	TestHttpServer m_server;
	std::string m_strCache;
	std::shared_ptr<Config> m_config;
	std::vector<std::string> m_lstErrors;
	std::string m_strUnreachableUrl;
};

TEST_F(CtrlFetchTest, FreshPackageIsDecodedCachedAndItsValidatorsStored)
{
	const std::string text = FullText();
	const std::string package = m_maker.Make(text);
	Serve(package, "Sat, 12 Dec 2026 10:00:00 GMT", "\"v7\"");

	EXPECT_EQ(text, Fetch(Url()));
	EXPECT_TRUE(m_lstErrors.empty());
	EXPECT_EQ(ReadTextFile(package), ReadTextFile(CachedPath()));
	EXPECT_FALSE(PathExists(TempPath()));
	EXPECT_EQ("Sat, 12 Dec 2026 10:00:00 GMT", m_config->GetCtrlLastModified());
	EXPECT_EQ("\"v7\"", m_config->GetCtrlETag());

	// No cache yet: the first request was not conditional.
	const auto requests = m_server.GetRequests();
	ASSERT_EQ(1u, requests.size());
	EXPECT_EQ("/updates/control.json.pk3", requests[0].strPath);
	EXPECT_FALSE(requests[0].HasHeader("If-None-Match"));
	EXPECT_FALSE(requests[0].HasHeader("If-Modified-Since"));
}

TEST_F(CtrlFetchTest, ReplayedOlderPackagesAreRefusedAndTheNewerOneStays)
{
	const int64_t iOld = 1796000000, iNew = iOld + 86400, iNewer = iNew + 3600;
	const std::string newText = FullText();
	const std::string newPackage = m_maker.Make(newText, {"--issued", std::to_string(iNew)});
	Serve(newPackage, "Sun, 13 Dec 2026 10:00:00 GMT", "\"new\"");
	const std::string accepted = Fetch(Url());
	EXPECT_EQ(iNew, ReadCtrlIssued(accepted));
	EXPECT_EQ(iNew, m_config->GetCtrlIssued());
	EXPECT_TRUE(m_lstErrors.empty());
	const std::string cachedBytes = ReadTextFile(CachedPath());

	// A validly signed package issued a day earlier, served fresh with new
	// validators: refused with a message naming it and both dates; the newer
	// package stays in use and in the cache, and so do its validators.
	const std::string packageUrl = Url() + kCtrlPackageExtension;
	Serve(m_maker.Make(NoLauncherText(), {"--issued", std::to_string(iOld)}), "Mon, 14 Dec 2026 10:00:00 GMT",
	      "\"replayed\"");
	EXPECT_EQ(accepted, Fetch(Url()));
	ASSERT_EQ(1u, m_lstErrors.size());
	EXPECT_EQ(CtrlRefusalMessage(packageUrl, iOld, iNew), m_lstErrors[0]);
	EXPECT_NE(std::string::npos, m_lstErrors[0].find("2026-11-30 "));
	EXPECT_EQ(cachedBytes, ReadTextFile(CachedPath()));
	EXPECT_FALSE(PathExists(TempPath()));
	EXPECT_EQ(iNew, m_config->GetCtrlIssued());
	EXPECT_EQ("\"new\"", m_config->GetCtrlETag());

	// An undated package (as an old publisher made) is refused once a dated
	// one was accepted.
	m_lstErrors.clear();
	Serve(m_maker.Make(NoLauncherText()), "", "\"undated\"");
	EXPECT_EQ(accepted, Fetch(Url()));
	ASSERT_EQ(1u, m_lstErrors.size());
	EXPECT_EQ(CtrlRefusalMessage(packageUrl, 0, iNew), m_lstErrors[0]);
	EXPECT_NE(std::string::npos, m_lstErrors[0].find("no issue date"));

	// The same issue time again, and a newer one, are accepted.
	m_lstErrors.clear();
	Serve(newPackage, "", "\"again\"");
	EXPECT_EQ(accepted, Fetch(Url()));
	const std::string newerText = NoLauncherText();
	Serve(m_maker.Make(newerText, {"--issued", std::to_string(iNewer)}), "", "\"newer\"");
	EXPECT_EQ(iNewer, ReadCtrlIssued(Fetch(Url())));
	EXPECT_TRUE(m_lstErrors.empty()) << m_lstErrors[0];
	EXPECT_EQ(iNewer, m_config->GetCtrlIssued());

	// The remembered issue time outlives a restart (the settings file); a
	// cached package older than it (put back by hand) gives no control file.
	m_config->Save(StrToWStr(m_strCache));
	m_config = CreateConfig();
	m_config->Load(StrToWStr(m_strCache));
	EXPECT_EQ(iNewer, m_config->GetCtrlIssued());
	WriteTextFile(CachedPath(), ReadTextFile(newPackage));
	EXPECT_EQ(CtrlRefusalMessage(CachedPath(), iNew, iNewer), FetchError(UnreachableUrl()));
}

TEST_F(CtrlFetchTest, NotModifiedReplyUsesTheCacheWithoutAnyErrorLine)
{
	const std::string text = FullText();
	Serve(m_maker.Make(text), "Sat, 12 Dec 2026 10:00:00 GMT", "\"v7\"");
	ASSERT_EQ(text, Fetch(Url()));

	// The next start asks conditionally and gets 304.
	EXPECT_EQ(text, Fetch(Url()));
	EXPECT_TRUE(m_lstErrors.empty());
	const auto requests = m_server.GetRequests();
	ASSERT_EQ(2u, requests.size());
	EXPECT_EQ("\"v7\"", requests[1].GetHeader("If-None-Match"));
	EXPECT_EQ("Sat, 12 Dec 2026 10:00:00 GMT", requests[1].GetHeader("If-Modified-Since"));
	EXPECT_EQ("\"v7\"", m_config->GetCtrlETag());
}

TEST_F(CtrlFetchTest, UnreachableServerFallsBackToTheCacheAfterOneErrorLine)
{
	const std::string cachedText = NoLauncherText();
	SeedCache(cachedText);
	const std::string cachedBytes = ReadTextFile(CachedPath());

	EXPECT_EQ(cachedText, Fetch(UnreachableUrl()));
	EXPECT_EQ(std::vector<std::string>{ConnectionFailed()}, m_lstErrors);
	EXPECT_EQ(cachedBytes, ReadTextFile(CachedPath()));

	// The worker then parses it: the stable channel has no launcher.
	const std::shared_ptr<ICtrlFile> file = CreateCtrlFile(cachedText);
	ExpectEmpty(file->GetLauncherEntry(CTRL_CHANNEL_STABLE));
}

TEST_F(CtrlFetchTest, NoServerAndNoCacheFailsWithTheConnectionFailureOnly)
{
	// A first start without the server: nothing was received and nothing is
	// cached, so no package is called corrupt.
	EXPECT_EQ(ConnectionFailed(), FetchError(UnreachableUrl()));
	EXPECT_TRUE(m_lstErrors.empty());
	EXPECT_FALSE(PathExists(CachedPath()));
}

TEST_F(CtrlFetchTest, NotFoundReplyFallsBackToTheCache)
{
	SeedCache(NoLauncherText());
	EXPECT_EQ(NoLauncherText(), Fetch(Url()));
	ASSERT_EQ(1u, m_lstErrors.size());
	EXPECT_EQ(std::string(WorkerMessage::kHttpStatus) + "404 (" + Url() + ".pk3)", m_lstErrors[0]);
}

TEST_F(CtrlFetchTest, BrokenFreshPackagesFallBackToTheCache)
{
	const std::string cachedText = NoLauncherText();
	const std::string freshText = NoLauncherText(30);

	// Packages that the manager must refuse, each served fresh while a good
	// package is cached, then each as the cached package with no server.
	std::vector<std::pair<std::string, std::string>> broken; // (package bytes, message when cached)
	broken.emplace_back("this is not a zip archive", kMsgDownloadedFileIsCorrupt + CachedPath());
	broken.emplace_back(ReadTextFile(m_maker.Make(freshText, {"--payload-version", "2"})),
	                    kMsgVersionHeaderMismatch);
	broken.emplace_back(ReadTextFile(m_maker.Make(freshText, {"--payload-key-length", "32"})),
	                    kMsgKeyDecryptionFailed);
	{
		// The control text changed after signing: the signature of another text.
		const Members fresh = ReadMembers(m_maker.Make(freshText));
		const Members other = ReadMembers(m_maker.Make(cachedText));
		const std::string path = m_dir.file("changed.pk3");
		WriteZip(path, {{"control.json.key", &fresh.key},
		                {"control.json.bf", &fresh.body},
		                {"control.json.sig", &other.sig}});
		broken.emplace_back(ReadTextFile(path), kMsgSignatureVerificationFailed);
	}
	{
		const Members fresh = ReadMembers(m_maker.Make(freshText));
		const std::string path = m_dir.file("nosig.pk3");
		WriteZip(path, {{"control.json.key", &fresh.key}, {"control.json.bf", &fresh.body}});
		broken.emplace_back(ReadTextFile(path), kMsgFileCannotBeRead);
	}

	for (const auto &b : broken)
	{
		SCOPED_TRACE(b.second);
		SeedCache(cachedText);
		const std::string seeded = ReadTextFile(CachedPath());
		m_lstErrors.clear();
		ServeBytes(b.first);
		EXPECT_EQ(cachedText, Fetch(Url()));
		EXPECT_EQ(std::vector<std::string>{kMsgDownloadedFileWasCorrupt}, m_lstErrors);
		EXPECT_EQ(seeded, ReadTextFile(CachedPath()));

		// The same package as the cache, with the server gone.
		WriteTextFile(CachedPath(), b.first);
		m_lstErrors.clear();
		EXPECT_EQ(b.second, FetchError(UnreachableUrl()));
		EXPECT_EQ(std::vector<std::string>{ConnectionFailed()}, m_lstErrors);
	}
}

TEST_F(CtrlFetchTest, ABrokenCacheIsNotAskedAboutConditionally)
{
	// A good fetch stores the validators; then the cache gets damaged and the
	// server is down: the fetch fails and forgets the validators, so the next
	// start downloads the package whole instead of getting 304.
	const std::string text = FullText();
	Serve(m_maker.Make(text), "Sat, 12 Dec 2026 10:00:00 GMT", "\"v7\"");
	ASSERT_EQ(text, Fetch(Url()));
	WriteTextFile(CachedPath(), "damaged");
	EXPECT_EQ(kMsgDownloadedFileIsCorrupt + CachedPath(), FetchError(UnreachableUrl()));
	EXPECT_EQ("", m_config->GetCtrlETag());
	EXPECT_EQ("", m_config->GetCtrlLastModified());

	m_lstErrors.clear();
	EXPECT_EQ(text, Fetch(Url()));
	EXPECT_TRUE(m_lstErrors.empty());
	EXPECT_FALSE(m_server.GetRequests().back().HasHeader("If-None-Match"));
}

TEST_F(CtrlFetchTest, FailedRenameStillReturnsTheFreshText)
{
	// A folder where the cached package belongs cannot be replaced.
	ASSERT_EQ(0, mkdir(CachedPath().c_str(), 0700));
	WriteTextFile(CachedPath() + "/keep", "x");
	const std::string text = FullText();
	Serve(m_maker.Make(text), "", "\"v8\"");

	EXPECT_EQ(text, Fetch(Url()));
	EXPECT_EQ(std::vector<std::string>{kMsgRenameCtrlFileFailed}, m_lstErrors);
	EXPECT_EQ("", m_config->GetCtrlETag());
}

TEST_F(CtrlFetchTest, UncreatableTempFileFallsBackToTheCache)
{
	SeedCache(NoLauncherText());
	ASSERT_EQ(0, mkdir(TempPath().c_str(), 0700));
	Serve(m_maker.Make(FullText()));

	EXPECT_EQ(NoLauncherText(), Fetch(Url()));
	EXPECT_EQ(std::vector<std::string>{kMsgCtrlTempFileFailed + TempPath()}, m_lstErrors);
	EXPECT_EQ(0u, m_server.GetRequestCount());
}

TEST_F(CtrlFetchTest, DeclaredLengthSmallerThanTheBodyIsServedAndDecoded)
{
	const std::string text = BarelyCompressibleText();
	Serve(m_maker.Make(text, {"--declared-length", "1"}));
	EXPECT_EQ(text, Fetch(Url()));
	EXPECT_TRUE(m_lstErrors.empty());
}

TEST_F(CtrlFetchTest, LoadCtrlFileParsesWhatWasFetched)
{
	m_config->SetUpdateServerUrl(m_server.GetUrl(""));
	EXPECT_EQ(Url(), GetCtrlUrl(*m_config));

	// A channel without "launcher".
	Serve(m_maker.Make(NoLauncherText()));
	std::shared_ptr<ICtrlFile> file = LoadCtrlFile(*m_config, StrToWStr(m_strCache), HttpGet(), ErrorSink());
	ExpectEntry(file->GetManagerEntry(CTRL_CHANNEL_STABLE, CTRL_PLATFORM_MAC_OSX), 1, 0, 21, "abc", 42,
	            "http://h/mac.pk3");
	ExpectEmpty(file->GetLauncherEntry(CTRL_CHANNEL_STABLE));

	// "major": 1.5 decodes (the signature is fine) but does not parse.
	const std::string badText =
	    "{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{\"mac_osx\":"
	    "{\"ver\":{\"major\":1.5,\"minor\":0,\"build\":0},\"sha512\":\"a\",\"length\":1,"
	    "\"url\":\"http://h/x\"}}}}}";
	Serve(m_maker.Make(badText, {"--unchecked"}));
	try
	{
		LoadCtrlFile(*m_config, StrToWStr(m_strCache), HttpGet(), ErrorSink());
		FAIL() << "LoadCtrlFile did not throw";
	}
	catch (const std::runtime_error &e)
	{
		EXPECT_EQ(std::string("Invalid JSON cast"), e.what());
	}
	EXPECT_TRUE(m_lstErrors.empty());
}

TEST_F(CtrlFetchTest, InflatingPackagesAreRefusedBeforeAnythingIsInflated)
{
	// A 1 MB package whose member inflates to 1 GiB, in each member's place,
	// with the other two members genuine.
	const std::string cachedText = NoLauncherText();
	const Members good = ReadMembers(m_maker.Make(NoLauncherText(30)));
	uLong crc = 0;
	const std::string bomb = DeflatedZeros(1024, crc);
	const uint64_t uBombSize = 1024ull * 1024 * 1024;
	ASSERT_LT(bomb.size(), 2u * 1024 * 1024);

	const struct
	{
		const char *szMember;
		uint64_t uLimit;
	} cases[] = {{"control.json.bf", kCtrlMaxPayloadLength},
	             {"control.json.key", kCtrlModulusLength},
	             {"control.json.sig", kCtrlModulusLength}};
	const uint64_t uPeakBefore = PeakMemory();
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szMember);
		std::map<std::string, const KivBuffer *> members = {{"control.json.key", &good.key},
		                                                    {"control.json.bf", &good.body},
		                                                    {"control.json.sig", &good.sig}};
		members.erase(c.szMember);
		const std::string hostile = m_dir.file("hostile.pk3");
		WriteZipWithRawMember(hostile, members, c.szMember, bomb, uBombSize, crc);

		// Fresh from the server: refused, the cached package is used, and the
		// download does not stay behind in the cache.
		SeedCache(cachedText);
		const std::string seeded = ReadTextFile(CachedPath());
		m_lstErrors.clear();
		Serve(hostile);
		EXPECT_EQ(cachedText, Fetch(Url()));
		EXPECT_EQ(std::vector<std::string>{kMsgDownloadedFileWasCorrupt}, m_lstErrors);
		EXPECT_EQ(seeded, ReadTextFile(CachedPath()));
		EXPECT_FALSE(PathExists(TempPath()));

		// The same package as the cache, with the server gone: the error
		// names the member and its size.
		WriteTextFile(CachedPath(), ReadTextFile(hostile));
		EXPECT_EQ(std::string(kMsgCtrlMemberTooLarge) + c.szMember +
		              " is too large (1073741824 bytes, at most " + std::to_string(c.uLimit) + ")",
		          FetchError(UnreachableUrl()));
	}
	EXPECT_LT(PeakMemory() - uPeakBefore, 100u * 1024 * 1024);
}

TEST_F(CtrlFetchTest, FailedDownloadsLeaveNoTemporaryPackage)
{
	const std::string text = FullText();
	SeedCache(text);
	const std::string seeded = ReadTextFile(CachedPath());

	// Each reply is refused or cut off after some bytes reached temp.pk3.
	TestHttpReply oversize;
	oversize.Then("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n");
	oversize.Then(std::string(17 * 1024 * 1024, 'x'));
	const TestHttpReply replies[] = {TestHttpReply::Truncated(seeded, seeded.size() / 2),
	                                 TestHttpReply::NoLength(std::string(17 * 1024 * 1024, 'x')), oversize,
	                                 TestHttpReply::Fixed("not a zip archive at all"),
	                                 TestHttpReply::NotFound()};
	for (const auto &reply : replies)
	{
		m_lstErrors.clear();
		m_server.QueueReply(reply);
		EXPECT_EQ(text, Fetch(Url()));
		EXPECT_EQ(1u, m_lstErrors.size());
		EXPECT_FALSE(PathExists(TempPath())) << m_lstErrors.front();
		EXPECT_EQ(seeded, ReadTextFile(CachedPath()));
	}

	// A 304 reply, and a failure with no usable package at all.
	Serve(m_maker.Make(text), "", "\"v9\"");
	ASSERT_EQ(text, Fetch(Url()));
	ASSERT_EQ(text, Fetch(Url()));
	ASSERT_EQ("\"v9\"", m_server.GetRequests().back().GetHeader("If-None-Match"));
	EXPECT_FALSE(PathExists(TempPath()));
	WriteTextFile(CachedPath(), "damaged");
	m_lstErrors.clear();
	EXPECT_EQ(kMsgDownloadedFileIsCorrupt + CachedPath(), FetchError(UnreachableUrl()));
	EXPECT_EQ(std::vector<std::string>{WorkerMessage::kConnectionFailed}, m_lstErrors);
	EXPECT_FALSE(PathExists(TempPath()));
}

} // namespace
