#include "CtrlFile.h"

#include "IConfig.h"
#include "KorvelPublicKey.h"
#include "MessageText.h"
#include "OpenSslHandles.h"
#include "kiv_json.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"
#include "kiv_zip.h"

#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <vector>

const unsigned char kCtrlDigestInfoDer[kCtrlDigestInfoPrefixLength] = {
    0x30, 0x4d, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x40};
const unsigned char kCtrlDigestInfoShort[kCtrlDigestInfoPrefixLength] = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

const unsigned char *GetCtrlPublicKey()
{
	return kKorvelPublicKey;
}

namespace
{

constexpr size_t kSha512Length = 64;

/// An RSA public key from the 257-byte stored form; empty when it cannot be made.
RsaPtr MakePublicKey(const unsigned char *pPublicKey)
{
	RsaPtr rsa(RSA_new());
	BnPtr n(BN_bin2bn(pPublicKey, static_cast<int>(kCtrlModulusLength), nullptr));
	BnPtr e(BN_bin2bn(pPublicKey + kCtrlModulusLength, 1, nullptr));
	if (!rsa || !n || !e) return RsaPtr();
	if (RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) return RsaPtr();
	n.release();
	e.release();
	return rsa;
}

/// Checks the signature over `digest`. The signature's DigestInfo names SHA-1
/// but carries the 64-byte SHA-512 digest; packages exist with the well-formed
/// DER prefix and with the prefix OpenSSL 3 writes (SHA-1's length bytes), so
/// both are accepted. The decrypted block is compared in constant time.
bool VerifySignature(RSA *rsa, const unsigned char *digest, const KivBuffer &signature)
{
	const size_t stModulus = static_cast<size_t>(RSA_size(rsa));
	if (signature.Length() != stModulus) return false;
	std::vector<unsigned char> block(stModulus);
	const int iLength = RSA_public_decrypt(static_cast<int>(signature.Length()), signature.Data(),
	                                       block.data(), rsa, RSA_PKCS1_PADDING);
	if (iLength != static_cast<int>(kCtrlDigestInfoPrefixLength + kSha512Length)) return false;

	const bool bDigestOk =
	    CRYPTO_memcmp(block.data() + kCtrlDigestInfoPrefixLength, digest, kSha512Length) == 0;
	const bool bDer = CRYPTO_memcmp(block.data(), kCtrlDigestInfoDer, kCtrlDigestInfoPrefixLength) == 0;
	const bool bShort = CRYPTO_memcmp(block.data(), kCtrlDigestInfoShort, kCtrlDigestInfoPrefixLength) == 0;
	return bDigestOk && (bDer || bShort);
}

} // namespace

bool DecodeCtrlPackage(const KivBuffer &key, const KivBuffer &body, const KivBuffer &signature,
                       KivBuffer &text, std::string &message)
{
	return DecodeCtrlPackage(GetCtrlPublicKey(), key, body, signature, text, message);
}

bool DecodeCtrlPackage(const unsigned char *pPublicKey, const KivBuffer &key, const KivBuffer &body,
                       const KivBuffer &signature, KivBuffer &text, std::string &message)
{
	// The payload key. The output buffer is one RSA block, whatever the blob's
	// length, so a short blob cannot make the decryption write past its end.
	RsaPtr rsa = MakePublicKey(pPublicKey);
	if (!rsa || key.Length() != static_cast<uint32_t>(RSA_size(rsa.get())))
	{
		message = kMsgKeyDecryptionFailed;
		return false;
	}
	std::vector<unsigned char> payloadKey(static_cast<size_t>(RSA_size(rsa.get())), 0);
	const int iKeyLength = RSA_public_decrypt(static_cast<int>(key.Length()), key.Data(), payloadKey.data(),
	                                          rsa.get(), RSA_PKCS1_PADDING);
	if (iKeyLength != static_cast<int>(kCtrlPayloadKeyLength))
	{
		OPENSSL_cleanse(payloadKey.data(), payloadKey.size());
		message = kMsgKeyDecryptionFailed;
		return false;
	}

	// The payload: Blowfish CFB-64, IV of zero bytes, feedback position 0.
	std::vector<unsigned char> payload;
	try
	{
		payload.resize(body.Length());
	}
	catch (const std::bad_alloc &)
	{
		message = kMsgMemoryAllocationFailed;
		return false;
	}
	if (!payload.empty())
	{
		BF_KEY bfKey;
		BF_set_key(&bfKey, static_cast<int>(kCtrlPayloadKeyLength), payloadKey.data());
		unsigned char iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
		int iNum = 0;
		BF_cfb64_encrypt(body.Data(), payload.data(), static_cast<long>(payload.size()), &bfKey, iv, &iNum,
		                 BF_DECRYPT);
		OPENSSL_cleanse(&bfKey, sizeof(bfKey));
	}
	OPENSSL_cleanse(payloadKey.data(), payloadKey.size());

	if (payload.empty() || payload[0] != kCtrlPayloadVersion)
	{
		message = kMsgVersionHeaderMismatch;
		return false;
	}
	if (payload.size() < 5)
	{
		message = kMsgDecompressionFailed;
		return false;
	}

	// The declared length comes before the signature is checked, so it is
	// bounded: a damaged or forged package must not make us allocate gigabytes.
	const uint32_t uDeclared = ReadBE32(payload.data() + 1);
	const uint32_t uOutLength = std::max(uDeclared, body.Length());
	std::vector<unsigned char> output;
	try
	{
		if (uOutLength > kCtrlMaxTextLength) throw std::bad_alloc();
		output.resize(uOutLength);
	}
	catch (const std::bad_alloc &)
	{
		message = kMsgOutputAllocationFailed;
		return false;
	}

	uLongf uTextLength = static_cast<uLongf>(output.size());
	if (uncompress(output.data(), &uTextLength, payload.data() + 5, static_cast<uLong>(payload.size() - 5)) !=
	    Z_OK)
	{
		message = kMsgDecompressionFailed;
		return false;
	}

	unsigned char digest[kSha512Length];
	unsigned int uDigestLength = 0;
	if (EVP_Digest(output.data(), uTextLength, digest, &uDigestLength, EVP_sha512(), nullptr) != 1 ||
	    uDigestLength != kSha512Length || !VerifySignature(rsa.get(), digest, signature))
	{
		message = kMsgSignatureVerificationFailed;
		return false;
	}

	text.Assign(output.data(), static_cast<uint32_t>(uTextLength));
	return true;
}

// ---- CreateCtrlFile ----

namespace
{

/// Looks up a required member; a missing one fails the parse with its path.
kiv_json_ptr Require(const kiv_json_map &map, const wchar_t *szName, const std::string &strPath)
{
	auto it = map.find(szName);
	if (it == map.end() || !it->second)
		throw std::runtime_error(std::string(kMsgCtrlFileMissingMember) + strPath);
	return it->second;
}

std::string Child(const std::string &strPath, const wchar_t *szName)
{
	return strPath + "/" + WStrToUtf8(szName);
}

void ReadEntry(const kiv_json_ptr &node, const std::string &strPath, CtrlEntry &entry)
{
	const kiv_json_map map = AsObject(node)->GetMap();
	const kiv_json_ptr ver = Require(map, L"ver", Child(strPath, L"ver"));
	const kiv_json_ptr sha = Require(map, L"sha512", Child(strPath, L"sha512"));
	const kiv_json_ptr length = Require(map, L"length", Child(strPath, L"length"));
	const kiv_json_ptr url = Require(map, L"url", Child(strPath, L"url"));

	entry.sha512 = WStrToUtf8(AsString(sha)->GetValue());
	entry.url = WStrToUtf8(AsString(url)->GetValue());
	entry.length = AsInt(length)->GetValue();

	const std::string strVer = Child(strPath, L"ver");
	const kiv_json_map verMap = AsObject(ver)->GetMap();
	entry.major = AsInt(Require(verMap, L"major", Child(strVer, L"major")))->GetValue();
	entry.minor = AsInt(Require(verMap, L"minor", Child(strVer, L"minor")))->GetValue();
	entry.build = AsInt(Require(verMap, L"build", Child(strVer, L"build")))->GetValue();
}

void ReadChannel(const kiv_json_ptr &node, const std::string &strPath, CtrlFile &file, int channel)
{
	const kiv_json_map map = AsObject(node)->GetMap();
	const std::string strManager = Child(strPath, L"manager");
	const kiv_json_map manager = AsObject(Require(map, L"manager", strManager))->GetMap();

	static const struct
	{
		const wchar_t *szName;
		int platform;
	} kPlatforms[] = {{L"linux_x86", CTRL_PLATFORM_LINUX_X86},
	                  {L"mac_osx", CTRL_PLATFORM_MAC_OSX},
	                  {L"win32", CTRL_PLATFORM_WIN32}};
	for (const auto &platform : kPlatforms)
	{
		auto it = manager.find(platform.szName);
		if (it != manager.end())
			ReadEntry(it->second, Child(strManager, platform.szName),
			          file.ManagerEntry(channel, platform.platform));
	}

	auto launcher = map.find(L"launcher");
	if (launcher != map.end())
	{
		const std::string strLauncher = Child(strPath, L"launcher");
		const kiv_json_map launcherMap = AsObject(launcher->second)->GetMap();
		ReadEntry(Require(launcherMap, L"pi", Child(strLauncher, L"pi")), Child(strLauncher, L"pi"),
		          file.LauncherEntry(channel));
	}
}

/// The optional "issued" member of "v1"; 0 when absent.
int64_t ReadIssued(const kiv_json_map &v1)
{
	auto it = v1.find(L"issued");
	if (it == v1.end() || !it->second) return 0;
	const int64_t iIssued = AsInt(it->second)->GetValue();
	if (iIssued <= 0) throw std::runtime_error(kMsgCtrlBadIssued);
	return iIssued;
}

} // namespace

int64_t ReadCtrlIssued(const std::string &strText)
{
	kiv_json_doc doc;
	const kiv_json_ptr root = doc.Parse(strText);
	if (!root) throw std::runtime_error(kMsgCtrlFileParseFailed);
	const kiv_json_map rootMap = AsObject(root)->GetMap();
	return ReadIssued(AsObject(Require(rootMap, L"v1", "v1"))->GetMap());
}

std::string FormatUtcTime(int64_t iSeconds)
{
	const time_t t = static_cast<time_t>(iSeconds);
	struct tm parts;
	char szText[64];
	if (!gmtime_r(&t, &parts) || strftime(szText, sizeof(szText), "%Y-%m-%d %H:%M UTC", &parts) == 0)
		return IToStr(iSeconds) + " s after 1970";
	return szText;
}

std::string CtrlRefusalMessage(const std::string &strSource, int64_t iIssued, int64_t iAccepted)
{
	std::string text = kMsgCtrlRefusedPrefix + strSource;
	if (iIssued > 0)
		text += kMsgCtrlRefusedOlder + FormatUtcTime(iIssued) + kMsgCtrlRefusedOlderThan;
	else
		text += kMsgCtrlRefusedUndated;
	return text + FormatUtcTime(iAccepted) + kMsgCtrlRefusedSuffix;
}

std::string CtrlAgeLine(int64_t iIssued, int64_t iNow)
{
	if (iIssued <= 0 || iNow - iIssued <= kCtrlStaleAfterSeconds) return std::string();
	const int64_t iDays = (iNow - iIssued) / (24 * 60 * 60);
	return kMsgCtrlAgePrefix + IToStr(iDays) + kMsgCtrlAgeMiddle + FormatUtcTime(iIssued) + kMsgCtrlAgeSuffix;
}

std::shared_ptr<ICtrlFile> CreateCtrlFile(const std::string &strText)
{
	std::shared_ptr<CtrlFile> file = KivMakeShared<CtrlFile>();

	kiv_json_doc doc;
	const kiv_json_ptr root = doc.Parse(strText);
	if (!root) throw std::runtime_error(kMsgCtrlFileParseFailed);

	const kiv_json_map rootMap = AsObject(root)->GetMap();
	const kiv_json_map v1 = AsObject(Require(rootMap, L"v1", "v1"))->GetMap();
	file->SetIssued(ReadIssued(v1));
	ReadChannel(Require(v1, L"dev", "v1/dev"), "v1/dev", *file, CTRL_CHANNEL_DEV);
	ReadChannel(Require(v1, L"stable", "v1/stable"), "v1/stable", *file, CTRL_CHANNEL_STABLE);
	return file;
}

// ---- FetchCtrlFile ----

namespace
{

/// Reads and decodes one package file; throws the message of the first failure.
std::string DecodePackageFile(const std::wstring &path, const std::string &strName)
{
	std::string strPath;
	if (!TryWStrToUtf8(path, strPath)) strPath = WStrToStr(path);

	KivZipArchive zip;
	if (!zip.Open(strPath)) throw std::runtime_error(kMsgDownloadedFileIsCorrupt + strPath);

	// Every member's recorded size is checked before any member is read, so
	// nothing is inflated from a package that holds an oversized member.
	const struct
	{
		std::string strMember;
		uint64_t uMaxSize;
	} members[] = {{strName + kCtrlKeySuffix, kCtrlModulusLength},
	               {strName + kCtrlBodySuffix, kCtrlMaxPayloadLength},
	               {strName + kCtrlSigSuffix, kCtrlModulusLength}};
	for (const auto &member : members)
	{
		uint64_t uSize = 0;
		if (!ZipGetEntrySize(zip.Get(), member.strMember, uSize))
			throw std::runtime_error(kMsgFileCannotBeRead);
		if (uSize > member.uMaxSize)
			throw std::runtime_error(std::string(kMsgCtrlMemberTooLarge) + member.strMember +
			                         " is too large (" + UToStr(uSize) + " bytes, at most " +
			                         UToStr(member.uMaxSize) + ")");
	}

	KivBuffer key, body, signature;
	if (!ZipExtractToBuffer(zip.Get(), members[0].strMember, key, members[0].uMaxSize) ||
	    !ZipExtractToBuffer(zip.Get(), members[1].strMember, body, members[1].uMaxSize) ||
	    !ZipExtractToBuffer(zip.Get(), members[2].strMember, signature, members[2].uMaxSize))
		throw std::runtime_error(kMsgFileCannotBeRead);

	KivBuffer text;
	std::string strMessage;
	if (!DecodeCtrlPackage(key, body, signature, text, strMessage)) throw std::runtime_error(strMessage);
	zip.Close();
	return std::string(reinterpret_cast<const char *>(text.Data()), text.Length());
}

} // namespace

std::string GetCtrlUrl(IConfig &config)
{
	return config.GetUpdateServerUrl() + kCtrlUrlPath;
}

std::string FetchCtrlFile(IConfig &config, const std::wstring &cacheFolder, const std::string &strUrl,
                          const CtrlHttpGet &httpGet, const CtrlErrorSink &addError)
{
	const std::string strName = StripDirectory(strUrl);
	const std::string strPackageUrl = strUrl + kCtrlPackageExtension;
	const std::wstring cached = cacheFolder + L"/" + StrToWStr(StripDirectory(strPackageUrl));
	const std::wstring temp = cacheFolder + L"/" + StrToWStr(kCtrlTempPackageName);

	// Ask conditionally only when there is a cached package to fall back on.
	std::string strLastModified, strETag;
	if (FileExists(cached))
	{
		strLastModified = config.GetCtrlLastModified();
		strETag = config.GetCtrlETag();
	}

	// The temporary package is only kept by moving it over the cached one; a
	// failed, cut-off, oversize, not-modified or undecodable download is
	// removed on every way out (up to 16 MiB that nothing would use again).
	struct TempRemover
	{
		const std::wstring &path;
		/// Set while this fetch owns a temporary package at `path`.
		bool bArmed;
		~TempRemover()
		{
			if (bArmed) DeleteFile(path);
		}
	} tempRemover{temp, false};

	bool bFresh = false;
	// Why no fresh package came, naming the server asked.
	std::string strFetchProblem;
	{
		std::shared_ptr<IBlockingStream> stream = OpenFileStream(temp, KIV_OPEN_WRITE);
		tempRemover.bArmed = stream != nullptr;
		if (!stream)
		{
			std::string strTemp;
			if (!TryWStrToUtf8(temp, strTemp)) strTemp = WStrToStr(temp);
			strFetchProblem = kMsgCtrlTempFileFailed + strTemp;
		}
		else
		{
			try
			{
				// 304: the cached package is current; it is decoded below.
				bFresh = httpGet(strPackageUrl, *stream, strLastModified, strETag) != 304;
			}
			catch (const std::exception &e)
			{
				strFetchProblem = NameTarget(e.what(), strPackageUrl);
			}
		}
	}
	if (!strFetchProblem.empty())
	{
		// Nothing received and nothing cached (a first start without the
		// server): the failed fetch is the whole story, there is no package
		// that could be called corrupt.
		if (!FileExists(cached)) throw std::runtime_error(strFetchProblem);
		addError(strFetchProblem);
	}

	// Never go back: a package issued before the newest one accepted (or an
	// undated one once a dated one was accepted) is refused like a corrupt
	// one, so a replayed old package cannot hold the user back or downgrade.
	const int64_t iAccepted = config.GetCtrlIssued();
	std::string strText;
	int64_t iIssued = 0;
	for (;;)
	{
		std::string strRefusal;
		try
		{
			strText = DecodePackageFile(bFresh ? temp : cached, strName);
			bool bReadable = true;
			try
			{
				iIssued = ReadCtrlIssued(strText);
			}
			catch (const std::exception &)
			{
				// A signed text that does not parse is reported by CreateCtrlFile.
				bReadable = false;
				iIssued = 0;
			}
			if (bReadable && iAccepted > 0 && iIssued < iAccepted)
			{
				std::string strCached;
				if (!TryWStrToUtf8(cached, strCached)) strCached = WStrToStr(cached);
				strRefusal = CtrlRefusalMessage(bFresh ? strPackageUrl : strCached, iIssued, iAccepted);
			}
		}
		catch (const std::exception &e)
		{
			if (!bFresh)
			{
				// The cached package is no good: make the next start download
				// a fresh one instead of asking whether this one changed.
				config.SetCtrlLastModified("");
				config.SetCtrlETag("");
				throw;
			}
			addError(kMsgDownloadedFileWasCorrupt);
			bFresh = false;
			continue;
		}
		if (strRefusal.empty()) break;
		if (!bFresh)
		{
			config.SetCtrlLastModified("");
			config.SetCtrlETag("");
			throw std::runtime_error(strRefusal);
		}
		addError(strRefusal);
		bFresh = false;
	}
	if (iIssued > iAccepted) config.SetCtrlIssued(iIssued);

	if (bFresh)
	{
		DeleteFile(cached);
		if (RenameFile(cached, temp))
		{
			tempRemover.bArmed = false;
			config.SetCtrlLastModified(strLastModified);
			config.SetCtrlETag(strETag);
		}
		else
		{
			// The cache does not hold this package, so its validators must not
			// be used for the next conditional request.
			config.SetCtrlLastModified("");
			config.SetCtrlETag("");
			addError(kMsgRenameCtrlFileFailed);
		}
	}
	return strText;
}

std::shared_ptr<ICtrlFile> LoadCtrlFile(IConfig &config, const std::wstring &cacheFolder,
                                        const CtrlHttpGet &httpGet, const CtrlErrorSink &addError)
{
	return CreateCtrlFile(FetchCtrlFile(config, cacheFolder, GetCtrlUrl(config), httpGet, addError));
}
