/*
 * Reads and writes a drive manifest, a JSON object whose "version" member holds major, minor and
 * build numbers. The factory parses text, or copies an IVersion, into a Manifest that owns a
 * Version. ToText writes back the same shape that CreateFromText reads. Each parse error is thrown
 * as std::runtime_error with a message naming the missing or bad member.
 */
#include "Manifest.h"

#include "Version.h"
#include "kiv_json.h"

#include <limits>
#include <stdexcept>

namespace
{
const char kMsgParseFailed[] = "JSON parse failed";
const char kMsgVersionMissing[] = "'version' object is missing from manifest and is required";

const wchar_t kKeyVersion[] = L"version";
const wchar_t kKeyMajor[] = L"major";
const wchar_t kKeyMinor[] = L"minor";
const wchar_t kKeyBuild[] = L"build";

// Given "minor" it gives "'minor' object is missing from 'version' object and is required".
std::string MemberMissingMessage(const char *szName)
{
	return std::string("'") + szName + "' object is missing from 'version' object and is required";
}

// Reads a version number. Numbers beyond 32 bits are refused rather than cut
// to their low bits, which could make an unrelated version look equal.
int32_t ReadNumber(const kiv_json_ptr &pNode, const char *szName)
{
	// For example, a major of 4294967296 is above 2147483647 and throws "'major' value is out of
	// range". Casting it would have given 0.
	const int64_t value = AsInt(pNode)->GetValue();
	if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
		throw std::runtime_error(std::string("'") + szName + "' value is out of range");
	return static_cast<int32_t>(value);
}
} // namespace

// The shared owner keeps the Version alive for the manifest's lifetime. The raw pointer returned
// by GetVersion is valid that long.
Manifest::Manifest(std::shared_ptr<Version> pVersion)
    : m_pVersionOwner(std::move(pVersion)), m_pVersion(m_pVersionOwner.get())
{
}

IVersion *Manifest::GetVersion() const
{
	return m_pVersion;
}

std::string Manifest::ToText() const
{
	// Members are written in the order major, minor, build.
	std::shared_ptr<kiv_json_object> pVersion = kiv_json_object::Create();
	pVersion->GetMembers().emplace_back(kKeyMajor, kiv_json_int::Create(m_pVersion->GetMajor()));
	pVersion->GetMembers().emplace_back(kKeyMinor, kiv_json_int::Create(m_pVersion->GetMinor()));
	pVersion->GetMembers().emplace_back(kKeyBuild, kiv_json_int::Create(m_pVersion->GetBuild()));

	std::shared_ptr<kiv_json_object> pRoot = kiv_json_object::Create();
	pRoot->GetMembers().emplace_back(kKeyVersion, pVersion);

	kiv_json_doc doc;
	return doc.Serialize(pRoot);
}

std::shared_ptr<IManifest> ManifestFactory::CreateFromText(const std::string &strText)
{
	kiv_json_doc doc;
	kiv_json_ptr pRoot = doc.Parse(strText);
	if (!pRoot) throw std::runtime_error(kMsgParseFailed);

	kiv_json_map mapRoot = AsObject(pRoot)->GetMap();
	kiv_json_ptr pVersionNode = mapRoot[kKeyVersion];
	if (!pVersionNode) throw std::runtime_error(kMsgVersionMissing);

	kiv_json_map mapVersion = AsObject(pVersionNode)->GetMap();
	// All three members are checked for presence before any number is read, so a missing member is
	// reported ahead of an out-of-range one.
	kiv_json_ptr pMajor = mapVersion[kKeyMajor];
	if (!pMajor) throw std::runtime_error(MemberMissingMessage("major"));
	kiv_json_ptr pMinor = mapVersion[kKeyMinor];
	if (!pMinor) throw std::runtime_error(MemberMissingMessage("minor"));
	kiv_json_ptr pBuild = mapVersion[kKeyBuild];
	if (!pBuild) throw std::runtime_error(MemberMissingMessage("build"));

	const int32_t major = ReadNumber(pMajor, "major");
	const int32_t minor = ReadNumber(pMinor, "minor");
	const int32_t build = ReadNumber(pBuild, "build");
	return KivMakeShared<Manifest>(CreateVersion(major, minor, build));
}

std::shared_ptr<IManifest> ManifestFactory::CreateFromVersion(const IVersion &version)
{
	// The three numbers are copied into a new Version, so the manifest does not depend on the
	// caller's object afterwards.
	return KivMakeShared<Manifest>(CreateVersion(version.GetMajor(), version.GetMinor(), version.GetBuild()));
}

std::shared_ptr<ManifestFactory> CreateManifestFactory()
{
	return KivMakeShared<ManifestFactory>();
}
