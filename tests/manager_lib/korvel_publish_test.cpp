// Tests of the korvel-publish tool, run as the update server's operator runs it.

#include "CtrlFile.h"
#include "PublishTool.h"
#include "kiv_numstr.h"
#include "kiv_zip.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <ctime>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// The smallest control text the tool accepts: dev and stable channels, each with an empty manager
// object. With "--issued keep", unpacked output is compared to it byte for byte.
const char kMinimalText[] = "{\"v1\":{\"dev\":{\"manager\":{}},\"stable\":{\"manager\":{}}}}";
// The hash the tool is expected to print for a file holding the three bytes "abc". Both the hash
// and entry tests compare against it.
const char kAbcSha512[] = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Each test gets its own temporary folder. It serves both as the tool's working folder and as the
// home of every file the test writes.
class KorvelPublishTest : public ::testing::Test
{
protected:
	// Stops each test at once when the tool binary is missing, printing the path looked for.
	void SetUp() override { ASSERT_TRUE(PathExists(PublishToolPath())) << PublishToolPath(); }

	// The tool's exit code, stdout and stderr come back together in ToolRun.
	ToolRun Run(const std::vector<std::string> &args) { return RunPublishTool(args, m_dir.path()); }

	/// Runs and expects `exitCode` with `fragment` in the error output.
	void ExpectFailure(const std::vector<std::string> &args, int exitCode, const std::string &fragment)
	{
		// The arguments are joined only to label a failed expectation with the command that
		// produced it.
		const ToolRun run = Run(args);
		std::string joined;
		for (const auto &a : args)
			joined += a + " ";
		EXPECT_EQ(exitCode, run.iExitCode) << joined;
		// Only a substring of stderr is checked, so the wording around the fragment may change.
		EXPECT_NE(std::string::npos, run.strErr.find(fragment)) << joined << "\n" << run.strErr;
	}

	// Writes content to name inside the fixture folder and returns the full path, so a file can be
	// made inline as an argument.
	std::string File(const std::string &name, const std::string &content)
	{
		WriteTextFile(m_dir.file(name), content);
		return m_dir.file(name);
	}

	TempDir m_dir;
};

TEST_F(KorvelPublishTest, KeygenWritesAKeyPairInTheEmbeddedFormAndNeverOverwrites)
{
	// Runs once for each exponent the tool allows. Every pass uses its own file names (k17.pem,
	// k3.pem), so the no-overwrite checks below never meet the other pass's files.
	for (const char *szExponent : {"17", "3"})
	{
		SCOPED_TRACE(szExponent);
		const std::string priv = m_dir.file(std::string("k") + szExponent + ".pem");
		const std::string pub = m_dir.file(std::string("k") + szExponent + ".pub");
		const ToolRun run = Run({"keygen", priv, pub, "--exponent", szExponent});
		ASSERT_EQ(0, run.iExitCode) << run.strErr;

		const std::string key = ReadTextFile(pub);
		ASSERT_EQ(kCtrlPublicKeyLength, key.size());
		// The public file is the modulus followed by the exponent as a single byte, so the byte
		// after the 256 modulus bytes holds 17 or 3.
		EXPECT_EQ(std::stoi(szExponent), static_cast<unsigned char>(key[256]));
		EXPECT_NE(0, static_cast<unsigned char>(key[0]) & 0x80) << "modulus must use all 2048 bits";
		struct stat st;
		ASSERT_EQ(0, stat(priv.c_str(), &st));
		// The private key file must be readable and writable by its owner only.
		EXPECT_EQ(0600u, st.st_mode & 0777u);

		// What it packs with the private half unpacks with the public half,
		// and not with another key.
		const std::string text = m_dir.file("control.txt");
		WriteTextFile(text, kMinimalText);
		const std::string package = m_dir.file(std::string("control.json.") + szExponent + ".pk3");
		// "--issued keep" packs the text unchanged, so the unpacked text can equal kMinimalText
		// exactly.
		ASSERT_EQ(0, Run({"pack", "--key", priv, text, package, "--name", "control.json", "--issued", "keep"})
		                 .iExitCode);
		const ToolRun unpacked = Run({"unpack", package, "--public", pub, "--name", "control.json"});
		EXPECT_EQ(0, unpacked.iExitCode) << unpacked.strErr;
		EXPECT_EQ(kMinimalText, unpacked.strOut);
		// The demo public key belongs to another pair, so decrypting the package key must fail
		// with exit code 1.
		ExpectFailure({"unpack", package, "--public", DemoPublicKeyPath(), "--name", "control.json"}, 1,
		              kMsgKeyDecryptionFailed);

		// Read before the refused keygen calls, to prove they leave the existing private key byte
		// for byte.
		const std::string before = ReadTextFile(priv);
		// If either half already exists the whole call is refused. The second case must also leave
		// no new private half behind.
		ExpectFailure({"keygen", priv, m_dir.file("other.pub")}, 1, "already exists");
		ExpectFailure({"keygen", m_dir.file("other.pem"), pub}, 1, "already exists");
		EXPECT_EQ(before, ReadTextFile(priv));
		EXPECT_FALSE(PathExists(m_dir.file("other.pem")));
	}
	// Exit code 2 marks argument errors and 1 marks runtime failures. Only 3 or 17 pass as an
	// exponent, so 65537 is refused too.
	ExpectFailure({"keygen", m_dir.file("a.pem"), m_dir.file("a.pub"), "--exponent", "65537"}, 2,
	              "--exponent");
	ExpectFailure({"keygen", m_dir.file("a.pem"), m_dir.file("a.pub"), "--exponent", "5"}, 2, "3 or 17");
	ExpectFailure({"keygen", m_dir.file("a.pem")}, 2, "keygen takes 2");
}

TEST_F(KorvelPublishTest, PackNamesTheMembersAfterThePackage)
{
	const std::string text = File("control.txt", kMinimalText);
	const std::string package = m_dir.file("control.json.pk3");
	// The time read before packing is the lower bound for the issued stamp, and the time read
	// after unpacking is the upper bound.
	const int64_t iBefore = static_cast<int64_t>(std::time(nullptr));
	// With no --name, member names come from the package file name without ".pk3", so
	// control.json.pk3 gives the three members checked below.
	ASSERT_EQ(0, Run({"pack", "--key", DemoPrivateKeyPath(), text, package}).iExitCode);

	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(package));
	KivBuffer buffer;
	// Only the presence of each member is checked. The buffer is reused and its content ignored.
	for (const char *szMember : {"control.json.key", "control.json.bf", "control.json.sig"})
		EXPECT_TRUE(ZipExtractToBuffer(zip.Get(), szMember, buffer)) << szMember;

	// The packed text is stamped with the time it was packed, or the given
	// time; "keep" packs the text as it is.
	const ToolRun unpacked = Run({"unpack", package, "--public", DemoPublicKeyPath()});
	EXPECT_EQ(0, unpacked.iExitCode) << unpacked.strErr;
	const int64_t iIssued = ReadCtrlIssued(unpacked.strOut);
	EXPECT_LE(iBefore, iIssued);
	EXPECT_GE(static_cast<int64_t>(std::time(nullptr)), iIssued);

	ASSERT_EQ(
	    0, Run({"pack", "--key", DemoPrivateKeyPath(), text, package, "--issued", "1796000000"}).iExitCode);
	// A given whole number is stored as the issued stamp as it stands. This unpack passes no
	// --public and still reads a package packed with the demo key.
	EXPECT_EQ(1796000000, ReadCtrlIssued(Run({"unpack", package}).strOut));
	ASSERT_EQ(0, Run({"pack", "--key", DemoPrivateKeyPath(), text, package, "--issued", "keep"}).iExitCode);
	EXPECT_EQ(kMinimalText, Run({"unpack", package}).strOut);
	// Anything other than a whole number or "keep" is an argument error.
	ExpectFailure({"pack", "--key", DemoPrivateKeyPath(), text, package, "--issued", "yesterday"}, 2,
	              "--issued");
}

/// A 1024-bit RSA key in PEM form, to be refused.
std::string SmallKeyPem()
{
	// A fresh key is made in memory on each call with exponent 17, an exponent the tool allows, so
	// only its size can cause the refusal.
	std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
	std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
	BN_set_word(e.get(), 17);
	RSA_generate_key_ex(rsa.get(), 1024, e.get(), nullptr);
	std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
	PEM_write_bio_RSAPrivateKey(bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
	char *p = nullptr;
	// p points into the BIO's own buffer, so the text is copied into the returned string before
	// bio is freed.
	const long n = BIO_get_mem_data(bio.get(), &p);
	return std::string(p, static_cast<size_t>(n));
}

TEST_F(KorvelPublishTest, PackRefusesBadInputAndKeepsTheOldPackage)
{
	const std::string good = File("good.txt", kMinimalText);
	const std::string package = m_dir.file("control.json.pk3");
	// Placeholder content at the package path. The final check proves that no refused pack
	// replaced or truncated it.
	WriteTextFile(package, "old package");
	const std::string key = DemoPrivateKeyPath();

	// The message names the first missing member as a path. Here it is v1/dev, since v1 is empty.
	ExpectFailure({"pack", "--key", key, File("bad.txt", "{\"v1\":{}}"), package}, 1,
	              std::string("not a control text the manager accepts: ") + kMsgCtrlFileMissingMember +
	                  "v1/dev");
	ExpectFailure({"pack", "--key", key, File("notjson.txt", "hello"), package}, 1, kMsgCtrlFileParseFailed);
	ExpectFailure({"pack", "--key", key, m_dir.file("missing.txt"), package}, 1, "cannot read");
	// A public key file given where a private key is expected.
	ExpectFailure({"pack", "--key", DemoPublicKeyPath(), good, package}, 1,
	              "not an unencrypted PEM private key");
	ExpectFailure({"pack", "--key", File("small.pem", SmallKeyPem()), good, package}, 1,
	              "not a 2048-bit RSA key");
	ExpectFailure({"pack", good, package}, 2, "needs --key");
	// With no --name, a package path shaped unlike control.json.pk3 is an argument error that
	// points at --name, and so is a --name holding a slash.
	ExpectFailure({"pack", "--key", key, good, m_dir.file("control.zip")}, 2, "--name");
	ExpectFailure({"pack", "--key", key, good, package, "--name", "a/b"}, 2, "--name");
	ExpectFailure({"pack", "--key", key, good, package, "--payload-version", "x"}, 2, "whole number");
	ExpectFailure({"pack", "--key", key, good, package, "--frobnicate"}, 2, "unknown option");
	// A missing output folder is a runtime failure, exit code 1, not an argument error.
	ExpectFailure({"pack", "--key", key, good, m_dir.file("no-such-folder/control.json.pk3")}, 1, "cannot");
	EXPECT_EQ("old package", ReadTextFile(package));

	ExpectFailure({"unpack", File("junk.pk3", "junk")}, 1, "not a readable zip archive");
	// A text file given as the public key is refused, and the error names 257, the size expected
	// of a public key file.
	ExpectFailure({"unpack", package, "--public", good}, 1, "257");
	ExpectFailure({"frobnicate"}, 2, "unknown command");
}

TEST_F(KorvelPublishTest, ZipPacksAFolderThatExtractsToTheSameFiles)
{
	const std::string src = m_dir.file("src");
	ASSERT_EQ(0, mkdir(src.c_str(), 0755));
	ASSERT_EQ(0, mkdir((src + "/korvel").c_str(), 0755));
	ASSERT_EQ(0, mkdir((src + "/korvel/empty dir").c_str(), 0755));
	std::string binary;
	// Deterministic non-text bytes. For example, i=8 gives 63352>>3 = 7919, stored as its low byte
	// 0xEF.
	for (uint32_t i = 0; i < 300000; ++i)
		binary += static_cast<char>((i * 7919u) >> 3);
	WriteTextFile(src + "/update.sh", "#!/bin/bash\necho hi\n");
	WriteTextFile(src + "/korvel/manifest.json.txt", "{}");
	WriteTextFile(src + "/korvel/blob.bin", binary);
	WriteTextFile(src + "/korvel/zero", "");

	const std::string package = m_dir.file("drive.pk3");
	const ToolRun run = Run({"zip", src, package});
	ASSERT_EQ(0, run.iExitCode) << run.strErr;

	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(package));
	EXPECT_TRUE(ZipTest(zip.Get()));
	const std::string out = m_dir.file("out");
	std::string error;
	ASSERT_TRUE(ZipExtractAll(zip.Get(), out, error)) << error;
	EXPECT_EQ("#!/bin/bash\necho hi\n", ReadTextFile(out + "/update.sh"));
	EXPECT_EQ("{}", ReadTextFile(out + "/korvel/manifest.json.txt"));
	EXPECT_EQ(binary, ReadTextFile(out + "/korvel/blob.bin"));
	EXPECT_EQ("", ReadTextFile(out + "/korvel/zero"));
	EXPECT_TRUE(PathExists(out + "/korvel/empty dir"));
	// Members are stored relative to the given folder, so no top-level "src" folder appears after
	// extraction.
	EXPECT_FALSE(PathExists(out + "/src"));

	// The same folder gives the same package hash twice over (sorted, stable).
	const std::string again = m_dir.file("again.pk3");
	ASSERT_EQ(0, Run({"zip", src, again}).iExitCode);
	// Equal hash output for two runs shows that the tool writes identical bytes for an unchanged
	// folder.
	EXPECT_EQ(Run({"hash", package}).strOut, Run({"hash", again}).strOut);

	// A package written inside the source folder would be packed into itself, so it is refused.
	ExpectFailure({"zip", src, src + "/korvel/inside.pk3"}, 1, "must not lie inside");
	ExpectFailure({"zip", m_dir.file("nothing"), m_dir.file("x.pk3")}, 1, "is not a folder");
	// A symbolic link anywhere in the tree refuses the whole folder, and no package file is left
	// behind.
	ASSERT_EQ(0, symlink("/etc/passwd", (src + "/link").c_str()));
	ExpectFailure({"zip", src, m_dir.file("y.pk3")}, 1, "symbolic link");
	EXPECT_FALSE(PathExists(m_dir.file("y.pk3")));
}

TEST_F(KorvelPublishTest, AManagerBuildAlwaysGoesOutWithItsUpdateScript)
{
	// An installed manager folder: the program and its images, no update.sh.
	const std::string build = m_dir.file("stage/lib/korvel-manager");
	ASSERT_EQ(0, system(("mkdir -p '" + build + "/manager_pics'").c_str()));
	WriteTextFile(build + "/korvel-manager", "program");
	WriteTextFile(build + "/manager_pics/usb.png", "png");
	// Sets the executable bit, as on an installed program.
	ASSERT_EQ(0, chmod((build + "/korvel-manager").c_str(), 0755));

	const std::string package = m_dir.file("manager-1.0.21.pk3");
	const ToolRun run = Run({"zip", build, package});
	ASSERT_EQ(0, run.iExitCode) << run.strErr;
	// The tool reports on stdout that it added update.sh.
	EXPECT_NE(std::string::npos,
	          run.strOut.find("holds the manager program but no update.sh: added the project's own"))
	    << run.strOut;
	KivZipArchive zip;
	ASSERT_TRUE(zip.Open(package));
	const std::string out = m_dir.file("out");
	std::string error;
	ASSERT_TRUE(ZipExtractAll(zip.Get(), out, error)) << error;
	// The added script is the project's packaging/update.sh, read from the source tree.
	EXPECT_EQ(ReadTextFile(KORVEL_SOURCE_DIR "/packaging/update.sh"), ReadTextFile(out + "/update.sh"));
	EXPECT_EQ("program", ReadTextFile(out + "/korvel-manager"));
	// The same build gives the same package.
	const std::string again = m_dir.file("again.pk3");
	ASSERT_EQ(0, Run({"zip", build, again}).iExitCode);
	EXPECT_EQ(Run({"hash", package}).strOut, Run({"hash", again}).strOut);

	// A script of the build's own is kept as it is.
	WriteTextFile(build + "/update.sh", "#!/bin/bash\n# our own\n");
	const ToolRun own = Run({"zip", build, m_dir.file("own.pk3")});
	ASSERT_EQ(0, own.iExitCode) << own.strErr;
	// No "added" note is printed when the build brings its own script.
	EXPECT_EQ(std::string::npos, own.strOut.find("added")) << own.strOut;
	KivZipArchive ownZip;
	ASSERT_TRUE(ownZip.Open(m_dir.file("own.pk3")));
	ASSERT_TRUE(ZipExtractAll(ownZip.Get(), m_dir.file("own"), error)) << error;
	EXPECT_EQ("#!/bin/bash\n# our own\n", ReadTextFile(m_dir.file("own/update.sh")));

	// The install prefix instead of the program's folder: the package would
	// unpack the program into a sub-folder, where no update finds it.
	ExpectFailure({"zip", m_dir.file("stage"), m_dir.file("prefix.pk3")}, 1,
	              "the manager program lies in a sub-folder (lib/korvel-manager/korvel-manager)");
	EXPECT_FALSE(PathExists(m_dir.file("prefix.pk3")));
}

TEST_F(KorvelPublishTest, HashPrintsSha512AndLength)
{
	const ToolRun run = Run({"hash", File("abc", "abc")});
	EXPECT_EQ(0, run.iExitCode);
	// The output format is the hex hash, two spaces, the byte count and a newline.
	EXPECT_EQ(std::string(kAbcSha512) + "  3\n", run.strOut);
	ExpectFailure({"hash", m_dir.file("missing")}, 1, "is not a file");
}

TEST_F(KorvelPublishTest, EntryWritesWhatTheManagerReads)
{
	const std::string text = m_dir.file("control.txt");
	const std::string abc = File("abc.pk3", "abc");
	const std::string pi = File("pi.pk3", std::string(1000, 'p'));

	// control.txt does not exist yet, so this first entry call creates the text.
	ASSERT_EQ(0, Run({"entry", text, abc, "--channel", "stable", "--platform", "mac_osx", "--version",
	                  "1.0.21", "--url", "http://127.0.0.1:8080/mac-1.0.21.pk3"})
	                 .iExitCode);
	ASSERT_EQ(0, Run({"entry", text, pi, "--channel", "dev", "--platform", "launcher", "--version", "3.2.1",
	                  "--url", "http://127.0.0.1:8080/pi.pk3"})
	                 .iExitCode);
	// Replacing an entry keeps the others.
	ASSERT_EQ(0, Run({"entry", text, abc, "--channel", "stable", "--platform", "mac_osx", "--version",
	                  "1.0.22", "--url", "http://127.0.0.1:8080/mac-1.0.22.pk3"})
	                 .iExitCode);

	const std::shared_ptr<ICtrlFile> file = CreateCtrlFile(ReadTextFile(text));
	// "1.0.22" is stored split into major, minor and build.
	const CtrlEntry &mac = file->GetManagerEntry(CTRL_CHANNEL_STABLE, CTRL_PLATFORM_MAC_OSX);
	EXPECT_EQ(1, mac.major);
	EXPECT_EQ(0, mac.minor);
	EXPECT_EQ(22, mac.build);
	EXPECT_EQ(kAbcSha512, mac.sha512);
	// length is the package file's size: 3 bytes for abc.pk3 here and 1000 for pi.pk3 below.
	EXPECT_EQ(3, mac.length);
	EXPECT_EQ("http://127.0.0.1:8080/mac-1.0.22.pk3", mac.url);
	const CtrlEntry &launcher = file->GetLauncherEntry(CTRL_CHANNEL_DEV);
	EXPECT_EQ(3, launcher.major);
	EXPECT_EQ(2, launcher.minor);
	EXPECT_EQ(1, launcher.build);
	EXPECT_EQ(1000, launcher.length);
	EXPECT_EQ("http://127.0.0.1:8080/pi.pk3", launcher.url);
	// Slots never written read back with a zero version and an empty URL.
	EXPECT_EQ(0, file->GetLauncherEntry(CTRL_CHANNEL_STABLE).major);
	EXPECT_EQ("", file->GetManagerEntry(CTRL_CHANNEL_DEV, CTRL_PLATFORM_MAC_OSX).url);

	// The text it wrote packs without complaint.
	EXPECT_EQ(0,
	          Run({"pack", "--key", DemoPrivateKeyPath(), text, m_dir.file("control.json.pk3")}).iExitCode);
}

TEST_F(KorvelPublishTest, EntryRefusesBadInputAndLeavesTheTextAlone)
{
	const std::string abc = File("abc.pk3", "abc");
	const std::string text = File("control.txt", kMinimalText);
	// Builds a full entry command in which only the four values under test vary.
	auto args = [&](const std::string &channel, const std::string &platform, const std::string &version,
	                const std::string &url)
	{
		return std::vector<std::string>{"entry",  text,        abc,     "--channel", channel, "--platform",
		                                platform, "--version", version, "--url",     url};
	};
	const std::string url = "http://127.0.0.1/x.pk3";
	ExpectFailure(args("beta", "mac_osx", "1.0.0", url), 2, "--channel");
	ExpectFailure(args("stable", "amiga", "1.0.0", url), 2, "--platform");
	// The version needs exactly three dot-separated parts, and each must be a whole number that is
	// not negative.
	ExpectFailure(args("stable", "mac_osx", "1.0", url), 2, "MAJOR.MINOR.BUILD");
	ExpectFailure(args("stable", "mac_osx", "1.0.0.0", url), 2, "MAJOR.MINOR.BUILD");
	ExpectFailure(args("stable", "mac_osx", "1.-1.0", url), 2, "whole number");
	ExpectFailure(args("stable", "mac_osx", "1.0.0", "https://127.0.0.1/x.pk3"), 2, "http://");
	ExpectFailure(args("stable", "mac_osx", "1.0.0", "http://127.0.0.1/a b.pk3"), 2, "http://");
	ExpectFailure({"entry", text, m_dir.file("missing.pk3"), "--channel", "stable", "--platform", "mac_osx",
	               "--version", "1.0.0", "--url", url},
	              1, "is not a file");
	ExpectFailure({"entry", text, abc, "--channel", "stable"}, 2, "entry needs --platform");
	// After all the refused calls the text file is unchanged.
	EXPECT_EQ(kMinimalText, ReadTextFile(text));

	// Unparseable text, a top level that is not an object, a v1 that is not an object, and a
	// platform entry that is not an object. Each must end with exit code 1 and leave the file as
	// it was.
	for (const char *szBroken :
	     {"not json", "[1]", "{\"v1\":[]}", "{\"v1\":{\"dev\":{\"manager\":{\"win32\":1}}}}"})
	{
		WriteTextFile(text, szBroken);
		const ToolRun run = Run(args("stable", "mac_osx", "1.0.0", url));
		EXPECT_EQ(1, run.iExitCode) << szBroken;
		EXPECT_EQ(szBroken, ReadTextFile(text));
	}
}

} // namespace
